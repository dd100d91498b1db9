// The app being signed as the sign pipeline sees it: an app folder, or an
// app package unpacked into a private folder, and its tree of bundles (the
// app, its app extensions and its frameworks) with their Info.plist
// dictionaries, changed in memory and written back on request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vz/plist.hpp"
#include "vz/result.hpp"
#include "vz/zip.hpp"

namespace tandril::sideload {

namespace fs = std::filesystem;

// The sideloading apps that get their signing material put into the bundle.
enum class SpecialApp { SideStore, SideStoreLiveContainer, LiveContainer, AltStore, StikStore };

// The folders of a bundle whose bundles are its app extensions: signed as
// nested bundles and registered with an App ID and a profile of their own.
inline constexpr std::string_view kExtensionFolders[] = {"PlugIns", "Extensions", "Watch", "AppClips"};

struct Bundle {
  vz::PlistDict info;
  fs::path path;
  // The bundles of the extension folders, folder by folder in the order of
  // kExtensionFolders, each in listing order.
  std::vector<Bundle> app_extensions;
  std::vector<Bundle> frameworks;  // the bundles in "Frameworks", in listing order
  // Every ".dylib" below the bundle, relative to it, in walk order.
  std::vector<std::string> libraries;

  // Loads the bundle tree of a folder. Links to folders are never entered:
  // a bundle, an extension folder or a folder of libraries that is a link
  // is left out.
  static vz::Result<Bundle> load(const fs::path& directory);

  std::optional<std::string> bundle_name() const;
  std::optional<std::string> bundle_identifier() const;
  // Sets CFBundleIdentifier, rewriting the old identifier inside the
  // BGTaskSchedulerPermittedIdentifiers strings.
  void set_bundle_identifier(const std::string& identifier);
  // `info` as write_info writes it: a binary property list, or an error once
  // it would pass kMaxInfoPlistSize.
  vz::Result<std::string> info_bytes() const;
  // Writes info_bytes() to Info.plist (never through a link) and syncs it;
  // one that would be too large leaves the file as it was.
  vz::Status write_info() const;

  // The app extensions at every depth (an extension's own extensions after
  // it), the bundles that get an identifier, an App ID and a profile of the
  // team.
  std::vector<Bundle*> all_app_extensions();
  std::vector<const Bundle*> all_app_extensions() const;
};

// The app: its main bundle and, for a package, the folder it was unpacked
// into. Removing that folder (which holds the signed app) is the caller's.
struct Application {
  Bundle bundle;
  std::optional<fs::path> unpack_dir;
  std::optional<SpecialApp> special_app;

  // An app folder is loaded in place; a package is unpacked first into the
  // temporary folder, in "<package file name>_extracted", made fresh and
  // private to this user.
  static vz::Result<Application> load(const fs::path& path, const vz::zip::ExtractLimits& limits = {});
};

// Whether `path` is a real folder (not a link) holding an Info.plist.
bool has_info_plist(const fs::path& path);
// The real folders with the extension "app" among `listing`, in order.
std::vector<fs::path> find_app_directory(const std::vector<fs::path>& listing);
// The temporary folder: TMPDIR, else "/tmp".
fs::path temp_dir();

}  // namespace tandril::sideload
