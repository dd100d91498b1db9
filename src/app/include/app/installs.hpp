// installs.json: one record for each app the companion put on a phone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vz/result.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

struct AppState;

struct InstallRecord {
  std::string bundleId;
  std::string signedBundleId;
  std::string appName;
  std::string udid;
  std::string deviceName;
  vz::UtcTime installedAt{};
  vz::UtcTime expiresAt{};
  std::string ipaUrl;
  std::string ipaPath;
  std::optional<vz::UtcTime> absentAt;

  bool operator==(const InstallRecord&) const = default;
};

enum class InstallsError { InvalidPath, Io };

vz::Result<std::string> install_records_text(const std::vector<InstallRecord>& records);
// Nothing when the text is not a valid install list.
std::optional<std::vector<InstallRecord>> parse_install_records(std::string_view text);
// Reads installs.json at start; a damaged file is kept aside and gives an
// empty list; a file that cannot be read answers the cause and stays.
vz::Result<std::vector<InstallRecord>> read_install_records(const std::filesystem::path& data_dir);
// The same; a file that cannot be read is logged and gives an empty list.
std::vector<InstallRecord> load_install_records(const std::filesystem::path& data_dir);

vz::Status save_install_records(const std::filesystem::path& data_dir,
                                const std::vector<InstallRecord>& records);
// Saves the state's list, unless installs.json could not be read at start:
// the file is then never written over in this run.
vz::Status save_install_records(AppState& state, const std::vector<InstallRecord>& records);
std::optional<InstallRecord> find_install_record(AppState& state, const std::string& bundle_id,
                                                 const std::string& udid);
void upsert_install_record(AppState& state, InstallRecord record);

// The saved package of a record, only when it resolves inside the data
// folder's `ipas` folder: a path from the file is never read or deleted elsewhere.
std::optional<std::filesystem::path> ipa_path_inside_ipas(const std::filesystem::path& data_dir,
                                                          const std::string& ipa_path);

}  // namespace velto_zozevadir_lib
