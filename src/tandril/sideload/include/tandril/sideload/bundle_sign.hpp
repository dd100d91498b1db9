// Signs an unpacked app bundle in place, with every bundle nested in it:
// Info.plist rewritten, provisioning profile installed, libraries and the
// main executable signed, and _CodeSignature/CodeResources written. Work is
// spread over the process-wide oneTBB pool; results are collected in list
// order, so the output does not depend on scheduling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sealtide/macho.hpp"
#include "vz/plist.hpp"

namespace tandril::sideload {

namespace fs = std::filesystem;

// Read-only while signing; shared by every thread of one signing.
struct SigningContext {
  std::string team_id;
  vz::PlistDict entitlements;                               // the main executable's
  std::map<std::string, vz::PlistDict> bundle_entitlements;  // by CFBundleIdentifier
  sealtide::signature::CmsSignFn cms_signer;                // usually CmsSigner::as_fn()
  std::optional<std::string> profile;                       // the main app's profile bytes
  std::map<std::string, std::string> bundle_profiles;       // by CFBundleIdentifier
  uint64_t signature_reservation = 16384;
};

struct BundleInfo {
  fs::path directory;
  vz::PlistDict info;
};

struct ResourceEntry {
  std::string path;     // relative to the bundle that records it, "/"-joined
  std::string sha256;   // 32 bytes
  std::string sha1;     // 20 bytes
  bool optional = false;
};

struct CodeResourcesBuilder {
  vz::PlistDict files;
  vz::PlistDict files2;
  std::vector<ResourceEntry> entries;
  // Where each path sits in `files` and `files2`, so that adding thousands of
  // entries stays linear; kept by add_code_resources_entry.
  std::unordered_map<std::string, size_t> files_index;
  std::unordered_map<std::string, size_t> files2_index;
};

struct NestedBundleResult {
  fs::path directory;
  std::string relative_path;
  std::string executable;
  CodeResourcesBuilder resources;
  // The signed executable and the CodeResources as the parent records them,
  // hashed on the nested bundle's own worker.
  std::optional<ResourceEntry> executable_entry;
  std::optional<ResourceEntry> code_resources_entry;
};

struct BundleFiles {
  std::vector<fs::path> resources;
  std::vector<fs::path> libraries;
};

// Bundles nest deeper than this in no real app (an app, its watch app, the
// watch app's extension, a framework of that: four levels).
inline constexpr int kMaxBundleDepth = 16;

// The largest Info.plist the signer reads or writes back: an app whose
// Info.plist is larger, or would be once written, is refused.
inline constexpr uint64_t kMaxInfoPlistSize = uint64_t{8} << 20;

// Refuses an app folder that holds a link that cannot reach the phone as a
// sealed file: one that leads to a folder, to nothing, or out of `root`.
// sign_bundle turns every other link into a copy of its file first.
vz::Status check_bundle_links(const fs::path& root);

// Everything about the shape of the app folder `root` that makes sign_bundle
// refuse it, checked without writing anything: each bundle's Info.plist, its
// identifier and executable name, folders of nested bundles that are links,
// bundles nested deeper than kMaxBundleDepth (found before any deeper folder
// is walked), file names that are not UTF-8 and links that stand for no file
// of the app. sign_bundle runs it first; callers run it before they change
// anything at Apple for the app.
vz::Status check_bundle_shape(const fs::path& root);

vz::Result<BundleInfo> load_info_plist(const fs::path& directory);
vz::Result<CodeResourcesBuilder> sign_bundle(const BundleInfo& bundle, const SigningContext& context, bool is_main);
vz::Result<std::string> required_info_string(const BundleInfo& bundle, std::string_view key);
vz::Result<BundleFiles> walk_bundle_files(const fs::path& root, const std::string& executable,
                                          const std::vector<fs::path>& nested);
vz::Result<std::string> bundle_relative_path(const fs::path& root, const fs::path& file);
vz::Result<ResourceEntry> hash_resource_file(const fs::path& root, const fs::path& file);
vz::Result<NestedBundleResult> sign_nested_bundle(const fs::path& parent, const fs::path& directory,
                                                  const SigningContext& context);
vz::Status sign_library(const fs::path& file, const SigningContext& context);
vz::Status add_nested_bundle_entries(CodeResourcesBuilder& builder, const fs::path& parent_root,
                                     const NestedBundleResult& nested);
void add_code_resources_entry(CodeResourcesBuilder& builder, ResourceEntry entry);
vz::Result<std::string> build_code_resources(const CodeResourcesBuilder& builder);

}  // namespace tandril::sideload
