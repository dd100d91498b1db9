// settings.json: the user's few lasting choices. Every reader loads the file
// afresh; what was read is kept only for as long as the file stays the same.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vz/result.hpp"

namespace velto_zozevadir_lib {

struct Settings {
  std::optional<std::string> rememberedEmail;
  std::optional<std::string> anisetteUrl;
  std::optional<std::string> anisetteLastGood;
  std::optional<std::string> veltoAccount;
  std::optional<bool> autoUpdate;
  std::optional<bool> startWithComputer;
  std::optional<bool> amfiTrustSigner;
  // The labels of the account link under the link id of their device token
  // (link_id): the current link's, and while a link is being stored also the
  // new one's, so whichever token the keychain holds after a crash, its own
  // label is known. Written only when there is one.
  std::map<std::string, std::string> veltoLinks;
  // The link id of a link being forgotten, recorded (with its label already
  // cleared) before the service is told; cleared once its token is gone from
  // the keychain. A start that finds it finishes the forget. Written only
  // when there is one.
  std::optional<std::string> veltoForgetting;

  bool operator==(const Settings&) const = default;

  // Missing or damaged file: every field absent. A damaged file is first kept
  // aside as "settings.json.bad-<time>" so nothing is lost. A file that is
  // there but cannot be read answers the cause (logged once) and stays.
  static vz::Result<Settings> read(const std::filesystem::path& data_dir);
  // The same for readers: a file that cannot be read gives every field absent.
  static Settings load(const std::filesystem::path& data_dir);
  static vz::Status save(const std::filesystem::path& data_dir, const Settings& s);

  // Read-modify-write of one change under one process-wide lock, so two
  // changes from different threads never lose one. A file that cannot be
  // read is not written over: the change fails with the read's cause.
  static vz::Status change(const std::filesystem::path& data_dir,
                           const std::function<void(Settings&)>& edit);
  // The same, but the file is written only when `edit` says it changed
  // something.
  static vz::Status change_if(const std::filesystem::path& data_dir,
                              const std::function<bool(Settings&)>& edit);
};

std::string settings_text(const Settings& s);
// Decodes the file's text; nothing when it is not a valid settings file (not
// a JSON object, or a field given twice). A field of the wrong type is left
// out and its key added to `dropped`.
std::optional<Settings> parse_settings(std::string_view text, std::vector<std::string>* dropped = nullptr);

// Whether the label is the one of the link with this id: the ids say so, or
// there are none (a label stored by an older build).
bool label_is_of_link(const Settings& s, const std::string& id);
// The account label the window shows and whose token may be sent: none while
// a forget's mark names the link it belongs to (the mark wins).
std::optional<std::string> shown_link_label(const Settings& s);

}  // namespace velto_zozevadir_lib
