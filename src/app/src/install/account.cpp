// The unpacking of packages into the job's work folder.
#include "app/install/account.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/errors.hpp"
#include "app/service/velto.hpp"
#include "tandril/sideload/bundle_sign.hpp"
#include "tandril/util/vfs.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"
#include "vz/plist.hpp"
#include "vz/zip.hpp"

namespace velto_zozevadir_lib {

namespace fs = std::filesystem;

// The error kind tells the two sorts of failure apart: FsError for a file that is absent, not
// regular or has no readable size, PlistError for one that is too large or has no dictionary at
// the top.
vz::Result<vz::PlistDict> info_plist_at(const fs::path& file, uint64_t max_size) {
  std::error_code ec;
  // symlink_status does not follow a link, so an Info.plist that is itself a symbolic link is
  // refused as "no file".
  auto st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) return vz::Error(vz::FsError::Io, "no file");
  const uint64_t size = fs::file_size(file, ec);
  if (ec) return vz::Error(vz::FsError::Io, ec.message());
  // Checked before the read, so an oversized file is never loaded into memory. A file of exactly
  // max_size bytes passes.
  if (size > max_size)
    return vz::Error(vz::PlistError::Parse, fmt::format("{} bytes, more than the {} it may take", size, max_size));
  VZ_TRY(std::string bytes, tandril::util::vfs_read(file));
  VZ_TRY(vz::Plist plist, vz::parse_plist(bytes));
  if (!plist.as_dict()) return vz::Error(vz::PlistError::Type, "the top-level value is not a dictionary");
  return std::move(*plist.as_dict());
}

// For callers to whom a missing, oversized or broken list is all the same: the reason is dropped.
std::optional<vz::PlistDict> read_info_plist(const fs::path& file, uint64_t max_size) {
  auto dict = info_plist_at(file, max_size);
  if (!dict) return std::nullopt;
  return std::move(*dict);
}

namespace {

// Whether a key or a text anywhere in `d` holds U+0000.
bool holds_nul(const vz::PlistDict& d);
// Descends through arrays and dictionaries, as deep as the list is nested. Values that are neither
// text nor container cannot hold the character and give false.
bool holds_nul(const vz::Plist& p) {
  if (const std::string* s = p.as_string()) return s->find('\0') != std::string::npos;
  if (const vz::PlistArray* a = p.as_array())
    return std::any_of(a->begin(), a->end(), [](const vz::Plist& item) { return holds_nul(item); });
  if (const vz::PlistDict* d = p.as_dict()) return holds_nul(*d);
  return false;
}
bool holds_nul(const vz::PlistDict& d) {
  return std::any_of(d.begin(), d.end(), [](const auto& kv) {
    return kv.first.find('\0') != std::string::npos || holds_nul(kv.second);
  });
}

// Whether the file at `file` is a binary property list.
bool is_binary_file(const fs::path& file) {
  // A file that is missing, unreadable or a symbolic link gives false, so info_plist_bytes falls
  // back to XML for it.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char head[6];
  ssize_t n;
  do n = ::read(fd, head, sizeof head);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  // A file shorter than the six bytes fails the length test and counts as not binary.
  return n == static_cast<ssize_t>(sizeof head) && std::string_view(head, sizeof head) == "bplist";
}

}  // namespace

// Keeps the form the file on disk already has, so `file` must still hold its old content when this
// is called.
vz::Result<std::string> info_plist_bytes(const fs::path& file, const vz::PlistDict& dict) {
  // The writers stop once the text passes the bound: the XML form's
  // indentation alone can make a list nested deep hundreds of times its size.
  return is_binary_file(file) ? vz::plist_to_binary(dict, kMaxInfoPlistSize) : vz::plist_to_xml(dict, kMaxInfoPlistSize);
}

vz::Status write_info_plist(const fs::path& file, const vz::PlistDict& dict) {
  // The bytes are made before the open below, because O_TRUNC empties the file: its old header
  // decides the form, and a list that passes the size bound must fail while the old content is
  // still there.
  VZ_TRY(std::string bytes, info_plist_bytes(file, dict));
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return vz::Error(vz::FsError::Io, vz::errno_text(errno));
  size_t off = 0;
  // write may take fewer bytes than asked, so `off` moves by what was taken. An interrupted call
  // is repeated, and a write of zero bytes ends as an error instead of looping forever.
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // errno is saved first, since close may overwrite it.
      int e = errno;
      ::close(fd);
      return vz::Error(vz::FsError::Io, vz::errno_text(e));
    }
    off += static_cast<size_t>(w);
  }
  // Some disk errors surface when the data is flushed, so success is reported after fsync and not
  // after the last write.
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (rc != 0) return vz::Error(vz::FsError::Io, vz::errno_text(e));
  return vz::ok();
}

namespace {

// Unlike the check in info_plist_at, this follows symbolic links. An error counts as no directory.
bool is_dir_following(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// Gives the bundles inside `bundle` ids that begin with the new id; the id of `bundle` itself is
// left to the caller. With old "com.a.app" and new "com.b.app", "com.a.app.widget" becomes
// "com.b.app.widget", while "com.a.apple" stays, because the character after the old id must be a
// dot.
vz::Status rewrite_nested_bundle_ids(const fs::path& bundle, const std::string& old_id, const std::string& new_id,
                                     int depth) {
  // Called with depth 0, this handles four levels of nesting and leaves deeper ones unchanged
  // without an error.
  if (depth >= 4) return vz::ok();
  for (const char* sub : {"PlugIns", "Extensions", "Watch", "AppClips"}) {
    std::error_code ec;
    fs::directory_iterator it(bundle / sub, ec), end;
    // An app need not have these folders, so one that cannot be opened is skipped.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      fs::path entry = it->path();
      if (!is_dir_following(entry)) continue;
      fs::path info = entry / "Info.plist";
      if (auto dict = read_info_plist(info)) {
        const vz::Plist* id = dict->find("CFBundleIdentifier");
        if (id && id->as_string() && id->as_string()->size() > old_id.size() &&
            id->as_string()->starts_with(old_id) && (*id->as_string())[old_id.size()] == '.') {
          // The size and dot tests above guarantee that the kept tail starts with the dot, so the
          // parts join correctly.
          std::string changed = new_id + id->as_string()->substr(old_id.size());
          dict->set("CFBundleIdentifier", vz::Plist(changed));
          auto w = write_info_plist(info, *dict);
          if (!w) return user_error(plist_write_failure("could not update the app's Info.plist", w.error().message()));
        }
      }
      // Runs even when the entry has no readable Info.plist or another id, since bundles deeper
      // inside may still carry the old one.
      VZ_TRY_STATUS(rewrite_nested_bundle_ids(entry, old_id, new_id, depth + 1));
    }
  }
  return vz::ok();
}

// The detailed reason goes to the log, and the user gets one general sentence.
vz::Status check_app_shape(const fs::path& app_dir) {
  vz::Status shape = tandril::sideload::check_bundle_shape(app_dir);
  if (shape) return shape;
  vz::log::warn(kInstallTarget, "the app cannot be signed as it is: {}", shape.error().chain_text());
  return user_error(Sentence::IncompleteApp);
}

namespace {

// The sentence for a package that is no app, with why in the log.
vz::Error not_an_app(const fs::path& ipa, std::string_view why) {
  vz::log::warn(kInstallTarget, "the package {} is not an app: {}", ipa.filename().string(), why);
  return user_error(kNotAnApp);
}

}  // namespace

// Empties and fills `work`, finds the single app in it and settles its bundle id. The app_dir in
// the result lies inside `work`, so that folder has to outlive its use. Without a requested id, or
// with one equal to the package's own, no Info.plist is rewritten.
vz::Result<UnpackedApp> unpack_ipa(const fs::path& ipa, const fs::path& work,
                                   const std::optional<std::string>& requested_bundle_id, const UnpackLimits& limits) {
  std::error_code ec;
  // The link itself is examined, so even a dangling symbolic link at `work` counts as existing and
  // goes to the removal.
  if (fs::exists(fs::symlink_status(work, ec))) (void)tandril::util::vfs_remove_dir_all(work);
  auto made = vz::create_private_dir(work);
  if (!made) return user_error(disk_write_failure("could not create the work folder", made.error().message()));

  vz::zip::ExtractLimits zl;
  zl.max_entries = limits.max_entries;
  uint64_t total = limits.max_total;
  struct statvfs sv;
  // The budget is the smaller of the caller's limit and the space free to ordinary users: a 4 GB
  // limit with 1 GB free gives 1 GB. If statvfs fails, the limit stands alone.
  if (::statvfs(work.c_str(), &sv) == 0) total = std::min<uint64_t>(total, uint64_t(sv.f_bavail) * sv.f_frsize);
  zl.max_total_size = total;
  // A single entry may use up the whole budget, so the total is what really bounds the size.
  zl.max_entry_size = total;
  auto extracted = vz::zip::extract_archive(ipa, work, zl);
  if (!extracted) {
    // A damaged download and a hostile one read alike to the user; the log tells them apart.
    vz::log::warn(kInstallTarget, "the package could not be unpacked: {}", extracted.error().chain_text());
    return user_error(kNotAnApp);
  }

  fs::path payload = work / "Payload";
  if (!is_dir_following(payload)) return not_an_app(ipa, "no Payload folder");
  std::vector<fs::path> apps;
  fs::directory_iterator it(payload, ec), end;
  if (ec) return not_an_app(ipa, "its Payload folder cannot be listed");
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".app" && is_dir_following(it->path())) apps.push_back(it->path());
  }
  // With none there is nothing to install, and with several there is no rule for choosing, so both
  // are refused.
  if (apps.size() != 1) return not_an_app(ipa, fmt::format("{} apps in its Payload folder", apps.size()));
  const fs::path& app = apps.front();
  fs::path info_path = app / "Info.plist";
  auto info = info_plist_at(info_path, limits.max_info_plist);
  if (!info) return not_an_app(ipa, "Info.plist: " + info.error().chain_text());
  // XML cannot hold U+0000, and the iPhone answers whether the app is there
  // with its Info.plist in XML as a rule: a binary one holding it is no
  // more an app than an XML one that names it.
  if (holds_nul(*info)) return not_an_app(ipa, "Info.plist: holds U+0000, which XML cannot hold");
  const vz::Plist* id = info->find("CFBundleIdentifier");
  if (!id || !id->as_string()) return not_an_app(ipa, "Info.plist: no CFBundleIdentifier text");
  std::string own = *id->as_string();

  UnpackedApp out;
  out.app_dir = app;
  out.package_bundle_id = own;
  const vz::Plist* name = info->find("CFBundleDisplayName");
  // The fallback depends on the key being absent. A CFBundleDisplayName that is present but not
  // text leads to "App", not to CFBundleName.
  if (!name) name = info->find("CFBundleName");
  out.display_name = name && name->as_string() ? *name->as_string() : "App";
  if (const vz::Plist* b = info->find("CFBundleVersion"); b && b->as_string()) out.build = *b->as_string();

  if (!requested_bundle_id || *requested_bundle_id == own) {
    auto valid = is_valid_bundle_id(own);
    if (!valid) return not_an_app(ipa, "Info.plist: its CFBundleIdentifier is no bundle id");
    // This is the id with surrounding white space trimmed, while package_bundle_id keeps the
    // package's text as it was.
    out.bundle_id = *valid;
    return out;
  }
  // A requested id names files and App IDs later: it must be a bundle id too.
  auto requested = is_valid_bundle_id(*requested_bundle_id);
  // The comparison refuses a requested id that was valid only after trimming, so the text written
  // below is exactly what was asked for.
  if (!requested || *requested != *requested_bundle_id) return not_an_app(ipa, "the requested bundle id is no bundle id");
  info->set("CFBundleIdentifier", vz::Plist(*requested));
  auto w = write_info_plist(info_path, *info);
  if (!w) return user_error(plist_write_failure("could not update the app's Info.plist", w.error().message()));
  // The nested ids are matched against the package's original id, which is why `own` was copied
  // before the dictionary was changed.
  VZ_TRY_STATUS(rewrite_nested_bundle_ids(app, own, *requested, 0));
  out.bundle_id = *requested;
  return out;
}

}  // namespace velto_zozevadir_lib
