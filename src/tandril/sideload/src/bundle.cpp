// Loading the bundle tree of an app folder or package; Info.plist accessors.
#include "tandril/sideload/bundle.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tandril/error.hpp"
#include "vz/fs.hpp"
#include "vz/utf8.hpp"

namespace tandril::sideload {

namespace {

vz::Error os_error(int err, const fs::path& p) { return vz::Error(vz::FsError::Io, vz::errno_text(err) + " (" + p.string() + ")"); }
vz::Error os_error(const std::error_code& ec, const fs::path& p) { return os_error(ec.value(), p); }

// An InvalidBundle report over the failure underneath.
vz::Error invalid_bundle_over(const vz::Error& cause, std::string text) {
  vz::Error own = invalid_bundle(std::move(text));
  std::any detail = own.detail();
  return vz::Error(SideloadError::InvalidBundle, own.message(), cause).with_detail(std::move(detail));
}

struct Listing {
  std::vector<fs::path> entries;
  std::error_code ec;
};

Listing list_dir(const fs::path& dir) {
  Listing out;
  fs::directory_iterator it(dir, out.ec);
  if (out.ec) return out;
  for (; it != fs::directory_iterator(); it.increment(out.ec)) {
    if (out.ec) return out;
    out.entries.push_back(it->path());
  }
  return out;
}

bool lstat_ok(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return lstat_ok(p, st) && S_ISDIR(st.st_mode);
}

// Reads a file without following a final link.
vz::Result<std::string> read_nofollow(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno, p);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err, p);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

vz::Status find_libraries(const fs::path& dir, const fs::path& root, std::vector<std::string>& out) {
  Listing l = list_dir(dir);
  if (l.ec) return invalid_bundle_over(os_error(l.ec, dir), fmt::format("Failed to read directory {}", dir.string()));
  for (const fs::path& entry : l.entries) {
    struct stat st {};
    if (!lstat_ok(entry, st)) return invalid_bundle_over(os_error(errno, entry), "Failed to get file type");
    if (S_ISDIR(st.st_mode)) {
      VZ_TRY_STATUS(find_libraries(entry, root, out));
      continue;
    }
    // A link counts when it leads to a file; a link to a folder is not entered.
    if (S_ISLNK(st.st_mode) && ::stat(entry.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    std::string name = entry.filename().native();
    if (name.size() <= 5 || !vz::is_valid_utf8(name) || !name.ends_with(".dylib")) continue;
    fs::path rel = entry.lexically_relative(root);
    if (rel.empty() || *rel.begin() == ".." || !vz::is_valid_utf8(rel.native())) continue;
    out.push_back(rel.native());
  }
  return vz::ok();
}

// The bundles of one folder of a bundle; a bundle that fails to load is left
// out without a report.
vz::Status load_nested(const fs::path& bundle_dir, std::string_view folder, std::vector<Bundle>& out) {
  fs::path dir = bundle_dir / folder;
  if (!is_real_dir(dir)) return vz::ok();
  Listing l = list_dir(dir);
  if (l.ec) return invalid_bundle_over(os_error(l.ec, dir), fmt::format("Failed to read {} directory", folder));
  for (const fs::path& entry : l.entries) {
    if (!has_info_plist(entry)) continue;
    auto nested = Bundle::load(entry);
    if (nested) out.push_back(std::move(*nested));
  }
  return vz::ok();
}

template <class B, class Out>
void collect_extensions(B& bundle, Out& out) {
  for (auto& e : bundle.app_extensions) {
    out.push_back(&e);
    collect_extensions(e, out);
  }
}

}  // namespace

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return fs::path(t);
  return "/tmp";
}

bool has_info_plist(const fs::path& path) {
  struct stat st {};
  return is_real_dir(path) && lstat_ok(path / "Info.plist", st);
}

std::vector<fs::path> find_app_directory(const std::vector<fs::path>& listing) {
  std::vector<fs::path> out;
  for (const fs::path& p : listing) {
    if (p.extension() != ".app") continue;
    if (is_real_dir(p)) out.push_back(p);
  }
  return out;
}

vz::Result<Bundle> Bundle::load(const fs::path& directory) {
  Bundle b;
  b.path = directory;
  const std::string& text = directory.native();
  if (!text.empty() && vz::is_valid_utf8(text) && (text.back() == '/' || text.back() == '\\'))
    b.path = fs::path(text.substr(0, text.size() - 1));
  fs::path info_path = b.path / "Info.plist";
  struct stat st {};
  if (!lstat_ok(info_path, st)) return invalid_bundle(fmt::format("No Info.plist here: {}", info_path.string()));
  auto bytes = read_nofollow(info_path);
  if (!bytes) return invalid_bundle_over(bytes.error(), "Failed to read Info.plist");
  auto parsed = vz::parse_plist(*bytes);
  if (!parsed) return invalid_bundle_over(parsed.error(), "Failed to parse Info.plist");
  if (!parsed->is_dict())
    return invalid_bundle_over(vz::Error(vz::PlistError::Type, "the top-level value is not a dictionary"),
                               "Failed to parse Info.plist");
  b.info = std::move(*parsed->as_dict());
  for (std::string_view folder : kExtensionFolders) VZ_TRY_STATUS(load_nested(b.path, folder, b.app_extensions));
  VZ_TRY_STATUS(load_nested(b.path, "Frameworks", b.frameworks));
  VZ_TRY_STATUS(find_libraries(b.path, b.path, b.libraries));
  return b;
}

std::optional<std::string> Bundle::bundle_name() const {
  const vz::Plist* v = info.find("CFBundleName");
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

std::optional<std::string> Bundle::bundle_identifier() const {
  const vz::Plist* v = info.find("CFBundleIdentifier");
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

void Bundle::set_bundle_identifier(const std::string& identifier) {
  std::optional<std::string> old = bundle_identifier();
  vz::Plist* tasks = info.find("BGTaskSchedulerPermittedIdentifiers");
  if (old && !old->empty() && tasks && tasks->as_array()) {
    for (vz::Plist& element : *tasks->as_array()) {
      const std::string* s = element.as_string();
      if (!s || s->find(*old) == std::string::npos) continue;
      std::string replaced;
      size_t pos = 0;
      while (true) {
        size_t at = s->find(*old, pos);
        if (at == std::string::npos) break;
        replaced.append(*s, pos, at - pos);
        replaced += identifier;
        pos = at + old->size();
      }
      replaced.append(*s, pos);
      element = vz::Plist(std::move(replaced));
    }
  }
  info.set("CFBundleIdentifier", identifier);
}

vz::Status Bundle::write_info() const {
  fs::path p = path / "Info.plist";
  std::string bytes = vz::plist_to_binary(vz::Plist(info));
  if (bytes.empty())
    return invalid_bundle_over(vz::Error(vz::PlistError::Type, "could not encode the dictionary"),
                               "Failed to create Info.plist writer");
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return invalid_bundle_over(os_error(errno, p), "Failed to write Info.plist");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return invalid_bundle_over(os_error(err, p), "Failed to create Info.plist writer");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return invalid_bundle_over(os_error(err, p), "Failed to sync Info.plist");
  }
  ::close(fd);
  return vz::ok();
}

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
    if (extracted.error().is(vz::zip::ZipError::Open)) return wrap(extracted.error(), "Failed to open application archive");
    return wrap(extracted.error(), "Failed to extract application archive");
  }
  fs::path payload = dir / "Payload";
  if (is_real_dir(payload)) {
    Listing l = list_dir(payload);
    if (l.ec) return wrap(os_error(l.ec, payload), "Failed to read Payload directory");
    std::vector<fs::path> apps = find_app_directory(l.entries);
    if (apps.empty()) return invalid_bundle("No .app directory found in Payload");
    if (apps.size() > 1) return invalid_bundle("Multiple .app directories found in Payload");
    return Bundle::load(apps.front());
  }
  Listing l = list_dir(dir);
  if (l.ec) return wrap(os_error(l.ec, dir), "Failed to read temporary directory for error reporting");
  std::string found;
  for (const fs::path& entry : l.entries) found += vz::lossy_utf8(entry.native()) + "\n";
  return invalid_bundle("No Payload directory found in the application archive, instead: " + found);
}

}  // namespace

vz::Result<Application> Application::load(const fs::path& path, const vz::zip::ExtractLimits& limits) {
  struct stat st {};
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
  fs::path dir = temp_dir() / (path.filename().native() + "_extracted");
  // A leftover folder (or anything planted under its name) goes first; the
  // new one is made by this call alone and only its owner may enter it.
  std::error_code ec;
  if (::lstat(dir.c_str(), &st) == 0) {
    fs::remove_all(dir, ec);
    if (ec) return wrap(os_error(ec, dir), "Failed to remove existing temporary directory");
  }
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return wrap(os_error(ec, dir.parent_path()), "Failed to create temporary directory");
  if (::mkdir(dir.c_str(), 0700) != 0) return wrap(os_error(errno, dir), "Failed to create temporary directory");
  auto bundle = unpack_and_load(path, dir, limits);
  if (!bundle) {
    // Nothing of a failed unpacking is kept.
    fs::remove_all(dir, ec);
    return std::move(bundle).error();
  }
  app.bundle = std::move(*bundle);
  app.unpack_dir = dir;
  return app;
}

}  // namespace tandril::sideload
