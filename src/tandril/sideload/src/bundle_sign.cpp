#include "tandril/sideload/bundle_sign.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include <fmt/format.h>

#include "sealtide/fileio.hpp"
#include "sealtide/parallel.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"
#include "vz/parallel.hpp"
#include "vz/utf8.hpp"

namespace tandril::sideload {

namespace {

namespace err = sealtide::error;
constexpr std::string_view kLog = "tandril::sideload::sign";
constexpr size_t kParallelDigestFrom = 1048576;

// Examines a path without following a final symbolic link.
bool lexists(const fs::path& p, struct stat* out = nullptr) {
  struct stat st {};
  bool ok = ::lstat(p.c_str(), &st) == 0;
  if (ok && out) *out = st;
  return ok;
}

bool is_real_directory(const fs::path& p) {
  struct stat st {};
  return lexists(p, &st) && S_ISDIR(st.st_mode);
}

vz::Error fs_error(const fs::path& p, const std::error_code& ec) { return err::io_error(p, ec); }

bool ends_with(std::string_view s, std::string_view t) {
  return s.size() >= t.size() && s.substr(s.size() - t.size()) == t;
}

// The main executable is one file directly inside its bundle.
vz::Status check_executable_name(const fs::path& bundle, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return err::invalid_bundle_path(bundle / name);
  return vz::ok();
}

// Every link below `root`, with the file it stands for; a link that stands
// for no file of the app refuses the app. Paths in `skipped` (sorted) are
// passed over with all they hold; with `check_names`, every plain file and
// link must have a name the seal can list.
vz::Result<std::vector<std::pair<fs::path, fs::path>>> links_to_files(const fs::path& root,
                                                                      const std::vector<fs::path>& skipped = {},
                                                                      bool check_names = false) {
  std::vector<std::pair<fs::path, fs::path>> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;  // never enters a folder link
  if (ec) return fs_error(root, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return fs_error(root, ec);
    if (std::binary_search(skipped.begin(), skipped.end(), it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    auto st = it->symlink_status(ec);
    if (ec) return fs_error(it->path(), ec);
    if (st.type() == fs::file_type::regular) {
      if (check_names) VZ_TRY_STATUS(bundle_relative_path(root, it->path()));
      continue;
    }
    if (st.type() != fs::file_type::symlink) continue;
    std::optional<fs::path> target = vz::linked_file_inside(root, it->path());
    if (!target) {
      auto rel = bundle_relative_path(root, it->path());
      return err::unsealable_link(rel ? *rel : vz::lossy_utf8(it->path().native()));
    }
    if (check_names) VZ_TRY_STATUS(bundle_relative_path(root, it->path()));
    out.emplace_back(it->path(), std::move(*target));
  }
  if (ec) return fs_error(root, ec);
  return out;
}

vz::Result<std::vector<fs::path>> find_nested_bundles(const fs::path& root) {
  std::vector<fs::path> out;
  // App extensions of every kind are nested bundles like those of PlugIns.
  for (const char* sub : {"Frameworks", "PlugIns", "Extensions", "Watch", "AppClips"}) {
    fs::path dir = root / sub;
    // Skipped, a link would leave its bundles unsigned and unrecorded: an
    // app that the phone refuses to start, though signing said it worked.
    struct stat st {};
    if (lexists(dir, &st) && S_ISLNK(st.st_mode)) return err::linked_bundle_folder(dir);
    if (!is_real_directory(dir)) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fs_error(dir, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fs_error(dir, ec);
      auto st = it->symlink_status(ec);
      if (ec) return fs_error(it->path(), ec);
      if (st.type() == fs::file_type::directory && lexists(it->path() / "Info.plist")) out.push_back(it->path());
    }
    if (ec) return fs_error(dir, ec);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

vz::Result<BundleInfo> load_info_plist(const fs::path& directory) {
  fs::path p = directory / "Info.plist";
  struct stat st {};
  if (!lexists(p, &st)) return err::missing_info_plist(p);
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxInfoPlistSize)
    return err::plist_error(vz::Error(
        vz::PlistError::Parse, fmt::format("{} bytes, more than the {} an Info.plist may take", st.st_size, kMaxInfoPlistSize)));
  VZ_TRY(std::string bytes, sealtide::read_file_nofollow(p));
  auto parsed = vz::parse_plist(bytes);
  if (!parsed) return err::plist_error(std::move(parsed).error());
  if (!parsed->is_dict()) return err::macho_error(p, "Info.plist is not a dictionary");
  return BundleInfo{directory, std::move(*parsed->as_dict())};
}

vz::Result<std::string> required_info_string(const BundleInfo& bundle, std::string_view key) {
  const vz::Plist* v = bundle.info.find(key);
  if (!v || !v->as_string()) return err::missing_info_string(key);
  return *v->as_string();
}

vz::Result<std::string> bundle_relative_path(const fs::path& root, const fs::path& file) {
  auto r = root.begin(), f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
    if (f == file.end() || *r != *f) return err::invalid_bundle_path(file);
  }
  std::string out;
  for (; f != file.end(); ++f) {
    if (f->empty()) continue;
    std::string part = f->native();
    if (!out.empty()) out += '/';
    out += part;
  }
  if (!vz::is_valid_utf8(out)) return err::invalid_bundle_path(out);
  return out;
}

vz::Result<ResourceEntry> hash_resource_file(const fs::path& root, const fs::path& file) {
  ResourceEntry e;
  VZ_TRY(e.path, bundle_relative_path(root, file));
  // Small files are read: thousands of short-lived maps cost more than the
  // copy (see FileView).
  VZ_TRY(sealtide::FileView view, sealtide::FileView::open(file, kParallelDigestFrom));
  std::string_view data = view.data();
  e.sha1.resize(20);
  e.sha256.resize(32);
  using sealtide::signature::HashKind;
  auto h1 = [&] {
    sealtide::signature::digest_into(HashKind::Sha1, data.data(), data.size(),
                                     reinterpret_cast<unsigned char*>(e.sha1.data()));
  };
  auto h256 = [&] {
    sealtide::signature::digest_into(HashKind::Sha256, data.data(), data.size(),
                                     reinterpret_cast<unsigned char*>(e.sha256.data()));
  };
  if (data.size() >= kParallelDigestFrom) {
    vz::parallel_invoke(h1, h256);
  } else {
    h1();
    h256();
  }
  e.optional = e.path.find(".lproj") != std::string::npos;
  return e;
}

vz::Result<BundleFiles> walk_bundle_files(const fs::path& root, const std::string& executable,
                                          const std::vector<fs::path>& nested) {
  BundleFiles out;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fs_error(dir, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fs_error(dir, ec);
      const fs::path& p = it->path();
      auto st = it->symlink_status(ec);
      if (ec) return fs_error(p, ec);
      if (st.type() == fs::file_type::directory) {
        if (std::find(nested.begin(), nested.end(), p) == nested.end()) stack.push_back(p);
        continue;
      }
      if (st.type() != fs::file_type::regular) continue;  // links, devices, sockets
      VZ_TRY(std::string rel, bundle_relative_path(root, p));
      if (p.extension() == ".dylib") out.libraries.push_back(p);
      auto nested_deeper = [&](std::string_view prefix) {
        return rel.rfind(prefix, 0) == 0 && rel.find('/', prefix.size()) != std::string::npos;
      };
      if (rel == executable || rel.rfind("SC_Info", 0) == 0 || nested_deeper("Frameworks/") ||
          nested_deeper("PlugIns/") || nested_deeper("Extensions/") || nested_deeper("Watch/") ||
          nested_deeper("AppClips/"))
        continue;
      out.resources.push_back(p);
    }
    if (ec) return fs_error(dir, ec);
  }
  std::sort(out.resources.begin(), out.resources.end());
  std::sort(out.libraries.begin(), out.libraries.end());
  return out;
}

vz::Status sign_library(const fs::path& file, const SigningContext& context) {
  std::string name = file.filename().native();
  if (name.empty() || !vz::is_valid_utf8(name)) return err::invalid_bundle_path(file);
  sealtide::macho::MachoSignRequest req;
  req.identifier = name;
  req.team_id = context.team_id;
  req.cms_signer = context.cms_signer;
  req.signature_reservation = context.signature_reservation;
  return sealtide::macho::sign_macho_file(file, req);
}

vz::Status check_bundle_links(const fs::path& root) {
  VZ_TRY(auto links, links_to_files(root));
  (void)links;
  return vz::ok();
}

namespace {

// The checks of one bundle that sign_bundle_at makes before it writes, then
// those of its nested bundles; no level below the limit is entered.
vz::Status check_bundle_level(const fs::path& dir, int depth) {
  VZ_TRY(BundleInfo info, load_info_plist(dir));
  VZ_TRY(std::string identifier, required_info_string(info, "CFBundleIdentifier"));
  VZ_TRY(std::string executable, required_info_string(info, "CFBundleExecutable"));
  VZ_TRY_STATUS(check_executable_name(dir, executable));
  VZ_TRY(std::vector<fs::path> nested, find_nested_bundles(dir));
  if (!nested.empty() && depth >= kMaxBundleDepth) return err::bundles_nested_too_deep(nested.front(), kMaxBundleDepth);
  for (const fs::path& n : nested) VZ_TRY_STATUS(check_bundle_level(n, depth + 1));
  return vz::ok();
}

}  // namespace

vz::Status check_bundle_shape(const fs::path& root) {
  VZ_TRY_STATUS(check_bundle_level(root, 0));
  // What signing removes or replaces in the app's own folder before it looks
  // at the links (the profile is written over the app's).
  std::vector<fs::path> skipped{root / "SC_Info", root / "_CodeSignature" / "CodeResources",
                                root / "embedded.mobileprovision"};
  if (struct stat st {}; lexists(root / "_CodeSignature", &st) && S_ISLNK(st.st_mode))
    skipped.push_back(root / "_CodeSignature");
  std::sort(skipped.begin(), skipped.end());
  // One walk over every file: the names that the seal lists and the links.
  VZ_TRY(auto links, links_to_files(root, skipped, true));
  (void)links;
  return vz::ok();
}

namespace {

vz::Result<CodeResourcesBuilder> sign_bundle_at(const BundleInfo& bundle, const SigningContext& context, bool is_main,
                                                int depth);

vz::Result<NestedBundleResult> sign_nested_bundle_at(const fs::path& parent, const fs::path& directory,
                                                     const SigningContext& context, int depth) {
  VZ_TRY(BundleInfo info, load_info_plist(directory));
  NestedBundleResult out;
  VZ_TRY(out.resources, sign_bundle_at(info, context, false, depth));
  out.directory = directory;
  VZ_TRY(out.relative_path, bundle_relative_path(parent, directory));
  VZ_TRY(out.executable, required_info_string(info, "CFBundleExecutable"));
  VZ_TRY(out.executable_entry, hash_resource_file(parent, directory / out.executable));
  VZ_TRY(out.code_resources_entry, hash_resource_file(parent, directory / "_CodeSignature" / "CodeResources"));
  return out;
}

}  // namespace

vz::Result<NestedBundleResult> sign_nested_bundle(const fs::path& parent, const fs::path& directory,
                                                  const SigningContext& context) {
  return sign_nested_bundle_at(parent, directory, context, 1);
}

namespace {

// PlistDict::set through a key index: a path seen before keeps its place and
// takes the new value.
void set_indexed(vz::PlistDict& dict, std::unordered_map<std::string, size_t>& index, const std::string& key,
                 vz::Plist value) {
  if (index.size() != dict.items.size()) {  // filled by someone else: index it first
    index.clear();
    for (size_t i = 0; i < dict.items.size(); ++i) index.try_emplace(dict.items[i].first, i);
  }
  auto [it, added] = index.try_emplace(key, dict.items.size());
  if (added) dict.items.emplace_back(key, std::move(value));
  else dict.items[it->second].second = std::move(value);
}

}  // namespace

void add_code_resources_entry(CodeResourcesBuilder& builder, ResourceEntry entry) {
  const std::string path = entry.path;
  builder.entries.push_back(entry);
  if (ends_with(path, ".lproj/locversion.plist")) return;
  if (entry.optional) {
    vz::PlistDict d;
    d.set("hash", vz::Plist::data(entry.sha1));
    d.set("optional", true);
    set_indexed(builder.files, builder.files_index, path, std::move(d));
  } else {
    set_indexed(builder.files, builder.files_index, path, vz::Plist::data(entry.sha1));
  }
  if (path == "PkgInfo" || path == ".DS_Store" || path == "Info.plist" || ends_with(path, "/.DS_Store")) return;
  vz::PlistDict d2;
  d2.set("hash", vz::Plist::data(std::move(entry.sha1)));
  d2.set("hash2", vz::Plist::data(std::move(entry.sha256)));
  if (entry.optional) d2.set("optional", true);
  set_indexed(builder.files2, builder.files2_index, path, std::move(d2));
}

vz::Status add_nested_bundle_entries(CodeResourcesBuilder& builder, const fs::path& parent_root,
                                     const NestedBundleResult& nested) {
  for (const ResourceEntry& e : nested.resources.entries) {
    ResourceEntry copy = e;
    if (nested.relative_path.empty()) copy.path = e.path;
    else if (e.path.empty()) copy.path = nested.relative_path;
    else copy.path = nested.relative_path + "/" + e.path;
    add_code_resources_entry(builder, std::move(copy));
  }
  for (auto [entry, file] : {std::pair{&nested.executable_entry, nested.directory / nested.executable},
                             std::pair{&nested.code_resources_entry, nested.directory / "_CodeSignature" / "CodeResources"}}) {
    if (*entry) {
      add_code_resources_entry(builder, **entry);
      continue;
    }
    VZ_TRY(ResourceEntry e, hash_resource_file(parent_root, file));
    add_code_resources_entry(builder, std::move(e));
  }
  return vz::ok();
}

vz::Result<std::string> build_code_resources(const CodeResourcesBuilder& builder) {
  auto weighted = [](std::initializer_list<std::pair<const char*, vz::Plist>> items) {
    vz::PlistDict d;
    for (auto& [k, v] : items) d.set(k, v);
    return vz::Plist(std::move(d));
  };
  vz::PlistDict rules;
  rules.set("^.*", true);
  rules.set("^.*\\.lproj/", weighted({{"optional", true}, {"weight", 1000.0}}));
  rules.set("^.*\\.lproj/locversion.plist$", weighted({{"omit", true}, {"weight", 1100.0}}));
  rules.set("^Base\\.lproj/", weighted({{"weight", 1010.0}}));
  rules.set("^version.plist$", true);
  vz::PlistDict rules2;
  rules2.set(".*\\.dSYM($|/)", weighted({{"weight", 11.0}}));
  rules2.set("^(.*/)?\\.DS_Store$", weighted({{"omit", true}, {"weight", 2000.0}}));
  rules2.set("^.*", true);
  rules2.set("^.*\\.lproj/", weighted({{"optional", true}, {"weight", 1000.0}}));
  rules2.set("^.*\\.lproj/locversion.plist$", weighted({{"omit", true}, {"weight", 1100.0}}));
  rules2.set("^Base\\.lproj/", weighted({{"weight", 1010.0}}));
  rules2.set("^Info\\.plist$", weighted({{"omit", true}, {"weight", 20.0}}));
  rules2.set("^PkgInfo$", weighted({{"omit", true}, {"weight", 20.0}}));
  rules2.set("^embedded\\.provisionprofile$", weighted({{"weight", 20.0}}));
  rules2.set("^version\\.plist$", weighted({{"weight", 20.0}}));
  vz::PlistDict root;
  root.set("files", builder.files);
  root.set("files2", builder.files2);
  root.set("rules", std::move(rules));
  root.set("rules2", std::move(rules2));
  auto xml = vz::plist_to_xml(vz::Plist(std::move(root)));
  if (!xml) return err::plist_error(std::move(xml).error());
  return std::move(xml).value();
}

vz::Result<CodeResourcesBuilder> sign_bundle(const BundleInfo& bundle, const SigningContext& context, bool is_main) {
  // The whole app's shape first: nothing is written to an app that will be
  // refused, and the nesting limit holds before any deep folder is walked.
  VZ_TRY_STATUS(check_bundle_shape(bundle.directory));
  return sign_bundle_at(bundle, context, is_main, 0);
}

namespace {

vz::Result<CodeResourcesBuilder> sign_bundle_at(const BundleInfo& bundle, const SigningContext& context, bool is_main,
                                                int depth) {
  const fs::path& root = bundle.directory;
  std::error_code ec;

  // 1. Old encryption info goes.
  fs::path sc_info = root / "SC_Info";
  if (lexists(sc_info)) {
    fs::remove_all(sc_info, ec);
    if (ec) return fs_error(sc_info, ec);
  }
  // 2. Identity of the bundle.
  VZ_TRY(std::string identifier, required_info_string(bundle, "CFBundleIdentifier"));
  VZ_TRY(std::string executable, required_info_string(bundle, "CFBundleExecutable"));
  VZ_TRY_STATUS(check_executable_name(root, executable));
  // 3. Nested bundles, sorted by path.
  VZ_TRY(std::vector<fs::path> nested, find_nested_bundles(root));
  if (!nested.empty() && depth >= kMaxBundleDepth) return err::bundles_nested_too_deep(nested.front(), kMaxBundleDepth);
  // 4-5. A real _CodeSignature folder without an old CodeResources; a link
  // planted in its place is removed, never written through.
  fs::path sig_dir = root / "_CodeSignature";
  struct stat st {};
  if (lexists(sig_dir, &st) && S_ISLNK(st.st_mode)) {
    fs::remove(sig_dir, ec);
    if (ec) return fs_error(sig_dir, ec);
  }
  fs::create_directories(sig_dir, ec);
  if (ec) return fs_error(sig_dir, ec);
  fs::path cr_path = sig_dir / "CodeResources";
  if (lexists(cr_path)) {
    fs::remove(cr_path, ec);
    if (ec) return fs_error(cr_path, ec);
  }
  // 6. Info.plist, unchanged, in binary form, within its bound.
  auto written_info = vz::plist_to_binary(bundle.info, kMaxInfoPlistSize);
  if (!written_info) return err::plist_error(std::move(written_info).error());
  std::string info_bytes = std::move(written_info).value();
  VZ_TRY_STATUS(sealtide::replace_file(root / "Info.plist", info_bytes, 0666));
  // 7. Provisioning profile.
  const std::string* profile = nullptr;
  if (auto it = context.bundle_profiles.find(identifier); it != context.bundle_profiles.end()) profile = &it->second;
  else if (is_main && context.profile) profile = &*context.profile;
  if (profile) VZ_TRY_STATUS(sealtide::replace_file(root / "embedded.mobileprovision", *profile, 0666));
  // 7b. What is sealed is what the phone gets. The upload sends a link to a
  // file of the app as a plain file with that file's content, so each such
  // link becomes that file here, before anything is signed, and is sealed
  // under its own path like any file; any other link refuses the app. A
  // copy rather than a digest of the target: the target may be signed later.
  VZ_TRY(auto links, links_to_files(root));
  for (const auto& [link, target] : links) {
    struct stat target_st {};
    if (::stat(target.c_str(), &target_st) != 0) return err::io_errno(target, errno);
    VZ_TRY(std::string content, sealtide::read_file_nofollow(target));
    VZ_TRY_STATUS(sealtide::replace_file(link, content, target_st.st_mode & 0777));
  }

  // 8. Nested bundles and the walk, side by side.
  std::optional<vz::Result<std::vector<NestedBundleResult>>> nested_results;
  std::optional<vz::Result<BundleFiles>> walked;
  vz::parallel_invoke(
      [&] {
        nested_results.emplace(sealtide::parallel_try_map<NestedBundleResult>(
            nested.size(), [&](size_t i) { return sign_nested_bundle_at(root, nested[i], context, depth + 1); }));
      },
      [&] { walked.emplace(walk_bundle_files(root, executable, nested)); });
  if (!*nested_results) return std::move(*nested_results).error();
  if (!*walked) return std::move(*walked).error();
  const BundleFiles& files = walked->value();

  // 9. Libraries before their digests are taken.
  VZ_TRY_STATUS(sealtide::parallel_try_for(files.libraries.size(),
                                           [&](size_t i) { return sign_library(files.libraries[i], context); }));
  // 10-12 beside the start of 13: the main executable's code pages depend on
  // neither the digests nor the CodeResources, and nothing touches the
  // executable any more, so its pages are hashed and its new file written
  // while the resources are hashed. Failures keep the order of the steps.
  sealtide::macho::MachoSignRequest req;
  req.identifier = identifier;
  req.team_id = context.team_id;
  if (auto it = context.bundle_entitlements.find(identifier); it != context.bundle_entitlements.end())
    req.entitlements = it->second;
  else if (is_main) req.entitlements = context.entitlements;
  req.cms_signer = context.cms_signer;
  req.signature_reservation = context.signature_reservation;
  std::optional<vz::Result<sealtide::macho::PendingMachoSign>> executable_signing;
  std::optional<vz::Result<std::vector<ResourceEntry>>> digests;
  vz::parallel_invoke(
      [&] { executable_signing.emplace(sealtide::macho::begin_sign_macho_file(root / executable, req)); },
      [&] {
        digests.emplace(sealtide::parallel_try_map<ResourceEntry>(
            files.resources.size(), [&](size_t i) { return hash_resource_file(root, files.resources[i]); }));
      });
  // 10. Resource digests.
  if (!*digests) return std::move(*digests).error();
  std::vector<ResourceEntry>& entries = digests->value();
  // 11-12. CodeResources.
  CodeResourcesBuilder builder;
  for (const NestedBundleResult& n : nested_results->value()) VZ_TRY_STATUS(add_nested_bundle_entries(builder, root, n));
  for (ResourceEntry& e : entries) add_code_resources_entry(builder, std::move(e));
  VZ_TRY(std::string code_resources, build_code_resources(builder));
  VZ_TRY_STATUS(sealtide::replace_file(cr_path, code_resources, 0666));

  // 13. The main executable.
  if (!*executable_signing) return std::move(*executable_signing).error();
  VZ_TRY_STATUS((*executable_signing)->finish(std::move(info_bytes), std::move(code_resources)));
  vz::log::debug(kLog, "signed bundle {} ({} files, {} nested)", identifier, builder.entries.size(), nested.size());
  return builder;
}

}  // namespace

}  // namespace tandril::sideload
