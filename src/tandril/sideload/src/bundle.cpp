// Loading the bundle tree of an app folder or package; Info.plist accessors.
#include "tandril/sideload/bundle.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sealtide/error.hpp"
#include "tandril/error.hpp"
#include "tandril/sideload/bundle_sign.hpp"
#include "tandril/util/vfs.hpp"
#include "vz/fs.hpp"
#include "vz/utf8.hpp"

namespace tandril::sideload {

namespace {

namespace vfs = util;

vz::Error os_error(int err, const fs::path& p) { return vz::Error(vz::FsError::Io, vz::errno_text(err) + " (" + p.string() + ")"); }

// An InvalidBundle report over the failure underneath.
vz::Error invalid_bundle_over(const vz::Error& cause, std::string text) {
  vz::Error own = invalid_bundle(std::move(text));
  // The error with a cause is built anew from code and text, so the detail of the plain report has
  // to be carried over separately.
  std::any detail = own.detail();
  return vz::Error(SideloadError::InvalidBundle, own.message(), cause).with_detail(std::move(detail));
}

// A path whose metadata can't be read counts as no folder, so callers can't tell a missing folder
// from an unreadable one.
bool is_real_dir(const fs::path& p) {
  auto m = vfs::vfs_metadata(p);
  return m && m->is_dir;
}

// Links are never followed: the layer leaves them out of every listing, so a
// link to a folder is never entered and a link to a file is not counted.
vz::Status find_libraries(const fs::path& dir, const fs::path& root, std::vector<std::string>& out) {
  auto listing = vfs::vfs_read_dir(dir);
  if (!listing) return invalid_bundle_over(listing.error(), fmt::format("Failed to read directory {}", dir.string()));
  for (const fs::path& entry : *listing) {
    auto meta = vfs::vfs_metadata(entry);
    if (!meta) return invalid_bundle_over(meta.error(), "Failed to get file type");
    if (meta->is_dir) {
      // The root stays the same all the way down, so paths remain relative to the bundle being
      // loaded. Nested bundles are entered too: a library inside a framework appears in the
      // parent's list as well as in the framework's own.
      VZ_TRY_STATUS(find_libraries(entry, root, out));
      continue;
    }
    if (!meta->is_file) continue;
    std::string name = vfs::path_file_name(entry);
    if (name.size() <= 5 || !vz::is_valid_utf8(name) || !name.ends_with(".dylib")) continue;
    // With the root "/tmp/Demo.app", the file "/tmp/Demo.app/Frameworks/A.dylib" is recorded as
    // "Frameworks/A.dylib". A path that would leave the root or is not valid UTF-8 is dropped
    // without an error.
    fs::path rel = entry.lexically_relative(root);
    if (rel.empty() || *rel.begin() == ".." || !vz::is_valid_utf8(rel.native())) continue;
    out.push_back(rel.native());
  }
  return vz::ok();
}

// One load of a bundle tree: bundles nested deeper than any real app nests
// them refuse the whole app, though any other nested bundle that fails to
// load is only left out.
struct TreeLoad {
  // Shared by the whole recursion; once set, each level returns it instead of carrying on.
  std::optional<vz::Error> too_deep;
};

// Declared ahead because load_bundle and load_nested call each other.
vz::Result<Bundle> load_bundle(const fs::path& directory, int depth, TreeLoad& tree);

// The bundles of one folder of a bundle; a bundle that fails to load is left
// out without a report.
vz::Status load_nested(const fs::path& bundle_dir, std::string_view folder, std::vector<Bundle>& out, int depth,
                       TreeLoad& tree) {
  fs::path dir = bundle_dir / folder;
  if (!is_real_dir(dir)) return vz::ok();  // missing, or a link: never entered
  auto listing = vfs::vfs_read_dir(dir);
  if (!listing) return invalid_bundle_over(listing.error(), fmt::format("Failed to read {} directory", folder));
  for (const fs::path& entry : *listing) {
    if (!has_info_plist(entry)) continue;
    // `depth` is that of the bundle holding the folder, with the app itself at 0. A bundle at
    // depth kMaxBundleDepth may therefore exist but may hold no further bundle, and the test comes
    // before the deeper one is read.
    if (depth >= kMaxBundleDepth)
      tree.too_deep = invalid_bundle(sealtide::error::bundles_nested_too_deep(entry, kMaxBundleDepth).message());
    if (tree.too_deep) return *tree.too_deep;
    auto nested = load_bundle(entry, depth + 1, tree);
    // Has to be asked before looking at `nested`: the depth refusal also arrives as a failed load,
    // and would otherwise be dropped like any broken nested bundle.
    if (tree.too_deep) return *tree.too_deep;
    if (nested) out.push_back(std::move(*nested));
  }
  return vz::ok();
}

// One template serves the const and the mutable tree. Each extension is added before its own
// extensions, and frameworks are not searched for any.
template <class B, class Out>
void collect_extensions(B& bundle, Out& out) {
  for (auto& e : bundle.app_extensions) {
    out.push_back(&e);
    collect_extensions(e, out);
  }
}

}  // namespace

fs::path temp_dir() { return vfs::vfs_temp_dir(); }

// Only asks that the entry exists; whether it can be read and parsed shows when the bundle is
// loaded.
bool has_info_plist(const fs::path& path) { return is_real_dir(path) && vfs::vfs_metadata(path / "Info.plist"); }

// The extension must be exactly ".app" in lower case, and a plain file of that name does not
// count. The order of the listing is kept, and choosing among several is left to the caller.
std::vector<fs::path> find_app_directory(const std::vector<fs::path>& listing) {
  std::vector<fs::path> out;
  for (const fs::path& p : listing) {
    if (p.extension() != ".app") continue;
    if (is_real_dir(p)) out.push_back(p);
  }
  return out;
}

vz::Result<Bundle> Bundle::load(const fs::path& directory) {
  TreeLoad tree;
  return load_bundle(directory, 0, tree);
}

namespace {

// Fails for the bundle's own Info.plist, for a folder that can't be listed and for nesting that is
// too deep. The Info.plist is read first, so a folder that is no bundle is turned away before its
// contents are walked.
vz::Result<Bundle> load_bundle(const fs::path& directory, int depth, TreeLoad& tree) {
  Bundle b;
  b.path = directory;
  const std::string& text = directory.native();
  // Drops one trailing separator, so "/apps/Demo.app/" becomes "/apps/Demo.app"; otherwise the
  // path's file name would be empty.
  if (!text.empty() && vz::is_valid_utf8(text) && (text.back() == '/' || text.back() == '\\'))
    b.path = fs::path(text.substr(0, text.size() - 1));
  fs::path info_path = b.path / "Info.plist";
  if (!vfs::vfs_metadata(info_path)) return invalid_bundle(fmt::format("No Info.plist here: {}", info_path.string()));
  auto bytes = vfs::vfs_read(info_path);
  if (!bytes) return invalid_bundle_over(bytes.error(), "Failed to read Info.plist");
  auto parsed = vz::parse_plist(*bytes);
  if (!parsed) return invalid_bundle_over(parsed.error(), "Failed to parse Info.plist");
  if (!parsed->is_dict())
    return invalid_bundle_over(vz::Error(vz::PlistError::Type, "the top-level value is not a dictionary"),
                               "Failed to parse Info.plist");
  b.info = std::move(*parsed->as_dict());
  // The extensions of all these folders end up in one list, so later code does not see which
  // folder an extension came from except through its path.
  for (std::string_view folder : kExtensionFolders)
    VZ_TRY_STATUS(load_nested(b.path, folder, b.app_extensions, depth, tree));
  VZ_TRY_STATUS(load_nested(b.path, "Frameworks", b.frameworks, depth, tree));
  VZ_TRY_STATUS(find_libraries(b.path, b.path, b.libraries));
  return b;
}

}  // namespace

std::optional<std::string> Bundle::bundle_name() const {
  const vz::Plist* v = info.find("CFBundleName");
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

// A value that is present but not a string is treated like a missing one.
std::optional<std::string> Bundle::bundle_identifier() const {
  const vz::Plist* v = info.find("CFBundleIdentifier");
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

// Changes only the dictionary in memory; write_info puts it on disk. Background task identifiers
// built on the old identifier move along with it: going from "com.a" to "com.a.T1", the task
// "com.a.refresh" becomes "com.a.T1.refresh". The old value must be read before it is overwritten
// at the end.
void Bundle::set_bundle_identifier(const std::string& identifier) {
  std::optional<std::string> old = bundle_identifier();
  vz::Plist* tasks = info.find("BGTaskSchedulerPermittedIdentifiers");
  // An empty old identifier would match at every position without moving forward, so the loop
  // below would not end.
  if (old && !old->empty() && tasks && tasks->as_array()) {
    for (vz::Plist& element : *tasks->as_array()) {
      const std::string* s = element.as_string();
      if (!s || s->find(*old) == std::string::npos) continue;
      std::string replaced;
      size_t pos = 0;
      while (true) {
        // Searches the original string, not the one being built, so a new identifier that contains
        // the old one is not replaced a second time.
        size_t at = s->find(*old, pos);
        if (at == std::string::npos) break;
        replaced.append(*s, pos, at - pos);
        replaced += identifier;
        pos = at + old->size();
      }
      replaced.append(*s, pos);
      // This ends the life of the string that `s` points to, so the remaining tail has to be
      // copied before it.
      element = vz::Plist(std::move(replaced));
    }
  }
  info.set("CFBundleIdentifier", identifier);
}

vz::Result<std::string> Bundle::info_bytes() const {
  auto bytes = vz::plist_to_binary(info, kMaxInfoPlistSize);
  if (!bytes) return invalid_bundle_over(bytes.error(), "Failed to create Info.plist writer");
  return bytes;
}

vz::Status Bundle::write_info() const {
  // The bytes are made before the file is opened, because opening truncates it: an Info.plist over
  // the size bound fails here and leaves the old file whole.
  VZ_TRY(std::string bytes, info_bytes());
  auto file = vfs::vfs_open(path / "Info.plist", {.write = true, .create = true, .truncate = true});
  if (!file) return invalid_bundle_over(file.error(), "Failed to write Info.plist");
  vz::Status written = file->write_all(bytes);
  if (!written) return invalid_bundle_over(written.error(), "Failed to create Info.plist writer");
  vz::Status synced = file->sync_all();
  if (!synced) return invalid_bundle_over(synced.error(), "Failed to sync Info.plist");
  return vz::ok();
}

// The bundle itself is not included. The pointers lead into the tree's own vectors and hold only
// as long as no bundle is added, removed or moved.
std::vector<Bundle*> Bundle::all_app_extensions() {
  std::vector<Bundle*> out;
  collect_extensions(*this, out);
  return out;
}

std::vector<const Bundle*> Bundle::all_app_extensions() const {
  std::vector<const Bundle*> out;
  collect_extensions(*this, out);
  return out;
}

namespace {

vz::Result<Bundle> unpack_and_load(const fs::path& path, const fs::path& dir, const vz::zip::ExtractLimits& limits) {
  vz::Status extracted = vz::zip::extract_archive(path, dir, limits);
  if (!extracted) {
    // Tells a file that can't be opened as an archive from one that fails while its contents are
    // being unpacked.
    if (extracted.error().is(vz::zip::ZipError::Open)) return wrap(extracted.error(), "Failed to open application archive");
    return wrap(extracted.error(), "Failed to extract application archive");
  }
  fs::path payload = dir / "Payload";
  if (is_real_dir(payload)) {
    auto listing = vfs::vfs_read_dir(payload);
    if (!listing) return wrap(listing.error(), "Failed to read Payload directory");
    std::vector<fs::path> apps = find_app_directory(*listing);
    if (apps.empty()) return invalid_bundle("No .app directory found in Payload");
    // Exactly one app is accepted, since nothing here could decide which of several is meant.
    if (apps.size() > 1) return invalid_bundle("Multiple .app directories found in Payload");
    return Bundle::load(apps.front());
  }
  // Every entry, links included.
  std::error_code ec;
  std::string found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) found += vz::lossy_utf8(it->path().native()) + "\n";
  // An error also ends the loop above, so it is checked afterwards to keep a partial listing from
  // being reported as the whole.
  if (ec) return wrap(os_error(ec.value(), dir), "Failed to read temporary directory for error reporting");
  return invalid_bundle("No Payload directory found in the application archive, instead: " + found);
}

}  // namespace

// A folder is loaded where it lies, so later changes go to the caller's own copy; a package is
// unpacked into a temporary folder first. Only the second case sets `unpack_dir`, which tells the
// caller that there is a folder to remove.
vz::Result<Application> Application::load(const fs::path& path, const vz::zip::ExtractLimits& limits) {
  struct stat st {};
  // Follows links, so a link to a package is treated as the package itself.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return message("Application path does not exist");
    return wrap(os_error(errno, path), "Application path does not exist");
  }
  Application app;
  if (!S_ISREG(st.st_mode)) {
    VZ_TRY(app.bundle, Bundle::load(path));
    return app;
  }

  if (!path.has_filename()) return message("Application path has no file name");
  // "Demo.ipa" goes to "Demo.ipa_extracted" in the temporary folder. The name depends on the file
  // name alone, so a package of the same name from another folder takes the same place.
  fs::path dir = temp_dir() / (path.filename().native() + "_extracted");
  // A leftover folder (or anything planted under its name) goes first; the
  // new one is made by this call alone and only its owner may enter it.
  if (::lstat(dir.c_str(), &st) == 0) {
    vz::Status removed = vfs::vfs_remove_dir_all(dir);
    if (!removed) return wrap(removed.error(), "Failed to remove existing temporary directory");
  }
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return wrap(os_error(ec.value(), dir.parent_path()), "Failed to create temporary directory");
  // Unlike create_directories, mkdir fails when the name already exists, so a folder that turned
  // up since the removal is not used.
  if (::mkdir(dir.c_str(), 0700) != 0) return wrap(os_error(errno, dir), "Failed to create temporary directory");
  auto bundle = unpack_and_load(path, dir, limits);
  if (!bundle) {
    // Nothing of a failed unpacking is kept.
    (void)vfs::vfs_remove_dir_all(dir);
    return std::move(bundle).error();
  }
  app.bundle = std::move(*bundle);
  app.unpack_dir = dir;
  return app;
}

}  // namespace tandril::sideload
