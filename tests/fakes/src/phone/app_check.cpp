// The simulated phone's checks of a staged app, and the sealing of test apps
// that pass them.
#include "fakes/phone/app_check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/sha.h>

#include "fakes/phone/identity.hpp"
#include "vz/plist.hpp"

namespace fakes::phone {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSuperBlob = 0xfade0cc0;
constexpr uint32_t kCodeDirectory = 0xfade0c02;
constexpr uint32_t kLcCodeSignature = 0x1d;
// The special slots of a CodeDirectory that the seal ties in.
constexpr uint32_t kInfoSlot = 1, kResourcesSlot = 3;
// Folders whose bundles are nested bundles; those of all but Frameworks are
// app extensions, which carry a profile of their own.
constexpr const char* kNestedFolders[] = {"Frameworks", "PlugIns", "Extensions", "Watch", "AppClips"};

constexpr const char* kNoSignature = "0xe800801c (No code signature found.)";
constexpr const char* kSealBroken = "0xe8008017 (A signed resource has been added, modified, or deleted.)";
constexpr const char* kNoProfile = "0xe8008015 (A valid provisioning profile for this executable was not found.)";

// The content of the regular file `p` (not through a link), read in one go
// into a string sized from the file (a FIFO or device is not opened for
// reading and waited on, only refused).
std::optional<std::string> read_whole(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  // Whatever the file grew by since fstat, in large chunks.
  char more[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(more, static_cast<size_t>(n));
  }
  return out;
}

void write_whole(const fs::path& p, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  fs::remove(p, ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint32_t le32(std::string_view b, size_t o) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + o);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t be32(std::string_view b, size_t o) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + o);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void put_le32(std::string& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = char(v >> (8 * i));
}
void put_be32(std::string& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = char(v >> (24 - 8 * i));
}

std::string sha1(std::string_view d) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(d.data()), d.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}
std::string sha256(std::string_view d) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// One CodeDirectory's digest kind and its special slots.
struct CodeDirectory {
  uint8_t hash_type = 0;
  std::vector<std::string> special;  // slot 1 first
};

// The CodeDirectories of every slice, or nothing when a slice has no
// embedded signature the phone can read.
std::optional<std::vector<CodeDirectory>> code_directories(std::string_view file) {
  std::vector<std::string_view> slices;
  if (file.size() >= 8 && be32(file, 0) == 0xcafebabe) {
    const uint32_t n = be32(file, 4);
    if (n == 0 || n > 32 || file.size() < 8 + 20ull * n) return std::nullopt;
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t off = be32(file, 8 + 20 * i + 8), size = be32(file, 8 + 20 * i + 12);
      if (off + size > file.size()) return std::nullopt;
      slices.push_back(file.substr(off, size));
    }
  } else {
    slices.push_back(file);
  }
  std::vector<CodeDirectory> out;
  for (std::string_view s : slices) {
    if (s.size() < 28) return std::nullopt;
    const uint32_t magic = le32(s, 0);
    if (magic != 0xfeedface && magic != 0xfeedfacf) return std::nullopt;
    uint64_t off = magic == 0xfeedfacf ? 32 : 28;
    const uint32_t ncmds = le32(s, 16);
    std::optional<std::string_view> blob;
    for (uint32_t i = 0; i < ncmds && off + 8 <= s.size(); ++i) {
      const uint32_t cmd = le32(s, off), size = le32(s, off + 4);
      if (size < 8) return std::nullopt;
      if (cmd == kLcCodeSignature && off + 16 <= s.size()) {
        uint64_t at = le32(s, off + 8), len = le32(s, off + 12);
        if (at + len > s.size()) return std::nullopt;
        blob = s.substr(at, len);
      }
      off += size;
    }
    if (!blob || blob->size() < 12 || be32(*blob, 0) != kSuperBlob) return std::nullopt;
    const uint32_t count = be32(*blob, 8);
    if (blob->size() < 12 + 8ull * count) return std::nullopt;
    size_t found = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = be32(*blob, 12 + 8 * i + 4);
      if (at + 40 > blob->size() || be32(*blob, at) != kCodeDirectory) continue;
      std::string_view cd = blob->substr(at, std::min<uint64_t>(be32(*blob, at + 4), blob->size() - at));
      if (cd.size() < 40) return std::nullopt;
      CodeDirectory d;
      const uint32_t hash_offset = be32(cd, 16), special = be32(cd, 24);
      const uint8_t hash_size = uint8_t(cd[36]);
      d.hash_type = uint8_t(cd[37]);
      if (hash_size == 0 || uint64_t(special) * hash_size > hash_offset || hash_offset > cd.size()) return std::nullopt;
      for (uint32_t k = 1; k <= special; ++k) d.special.emplace_back(cd.substr(hash_offset - k * hash_size, hash_size));
      out.push_back(std::move(d));
      ++found;
    }
    if (found == 0) return std::nullopt;
  }
  return out;
}

// The digest of `bytes` in a CodeDirectory's kind, cut to its slot size.
std::optional<std::string> digest_for(const CodeDirectory& cd, std::string_view bytes, size_t size) {
  std::string d;
  if (cd.hash_type == 1) d = sha1(bytes);
  else if (cd.hash_type == 2 || cd.hash_type == 3) d = sha256(bytes);
  else return std::nullopt;
  if (size > d.size()) return std::nullopt;
  return d.substr(0, size);
}

std::optional<vz::PlistDict> read_plist_dict(const fs::path& p) {
  auto bytes = read_whole(p);
  if (!bytes) return std::nullopt;
  auto parsed = vz::parse_plist(*bytes);
  if (!parsed || !parsed->as_dict()) return std::nullopt;
  return std::move(*parsed->as_dict());
}

const std::string* text(const vz::PlistDict& d, const char* key) {
  const vz::Plist* v = d.find(key);
  return v ? v->as_string() : nullptr;
}

// The content of a profile's CMS envelope.
std::optional<vz::PlistDict> profile_content(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  if (!cms) return std::nullopt;
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> hold(cms, CMS_ContentInfo_free);
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (!content || !*content) return std::nullopt;
  auto parsed = vz::parse_plist(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                                                 static_cast<size_t>(ASN1_STRING_length(*content))));
  if (!parsed || !parsed->as_dict()) return std::nullopt;
  return std::move(*parsed->as_dict());
}

bool profile_fits(const fs::path& bundle, const std::string& bundle_id, const AppCheck& check) {
  auto der = read_whole(bundle / "embedded.mobileprovision");
  if (!der) return false;
  auto profile = profile_content(*der);
  if (!profile) return false;
  const vz::Plist* expires = profile->find("ExpirationDate");
  if (!expires || !expires->as_date() || *expires->as_date() <= check.now) return false;
  bool device = false;
  if (const vz::Plist* all = profile->find("ProvisionsAllDevices"); all && all->as_bool().value_or(false)) device = true;
  if (const vz::Plist* list = profile->find("ProvisionedDevices"); list && list->as_array()) {
    for (const vz::Plist& d : *list->as_array()) device = device || (d.as_string() && *d.as_string() == check.udid);
  }
  if (!device) return false;
  const vz::Plist* teams = profile->find("TeamIdentifier");
  if (!teams || !teams->as_array() || teams->as_array()->empty() || !teams->as_array()->front().as_string())
    return false;
  const std::string& team = *teams->as_array()->front().as_string();
  const vz::Plist* ent = profile->find("Entitlements");
  const vz::PlistDict* entitlements = ent ? ent->as_dict() : nullptr;
  const std::string* app_id = entitlements ? text(*entitlements, "application-identifier") : nullptr;
  if (!app_id || !app_id->starts_with(team + ".")) return false;
  // The rest names the bundle, or ends in a "*" that covers it.
  std::string_view pattern = std::string_view(*app_id).substr(team.size() + 1);
  if (pattern.ends_with('*')) return std::string_view(bundle_id).starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == bundle_id;
}

// Files a seal leaves out by its rules.
bool omitted(const std::string& rel) {
  auto ends = [&](std::string_view t) { return std::string_view(rel).ends_with(t); };
  return rel == "Info.plist" || rel == "PkgInfo" || rel == ".DS_Store" || ends("/.DS_Store") ||
         ends(".lproj/locversion.plist") || rel.starts_with("_CodeSignature/");
}

std::vector<fs::path> nested_bundles(const fs::path& bundle) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const char* folder : kNestedFolders) {
    fs::path dir = bundle / folder;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (fs::is_directory(e.symlink_status(ec)) && fs::is_regular_file(fs::symlink_status(e.path() / "Info.plist", ec)))
        out.push_back(e.path());
    }
  }
  return out;
}

// Regular files of `bundle` outside its nested bundles, relative to it.
std::vector<std::string> own_files(const fs::path& bundle, const std::vector<fs::path>& nested) {
  std::vector<std::string> out;
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      auto st = e.symlink_status(ec);
      if (fs::is_directory(st)) {
        if (std::find(nested.begin(), nested.end(), e.path()) == nested.end()) walk(e.path());
      } else {
        // A phone's staged folder holds no links (AFC makes none); anything
        // that is not a folder counts as a file to seal.
        out.push_back(e.path().lexically_relative(bundle).generic_string());
      }
    }
  };
  walk(bundle);
  return out;
}

AppRefusal refusal(const std::string& what, const char* why) {
  return {"ApplicationVerificationFailed", "Failed to verify code signature of " + what + " : " + why};
}

std::optional<AppRefusal> check_bundle(const fs::path& bundle, const std::string& shown, bool needs_profile,
                                       const AppCheck& check) {
  auto info = read_plist_dict(bundle / "Info.plist");
  const std::string* id = info ? text(*info, "CFBundleIdentifier") : nullptr;
  const std::string* exe = info ? text(*info, "CFBundleExecutable") : nullptr;
  if (!id || !exe || exe->empty() || exe->find('/') != std::string::npos)
    return AppRefusal{"PackageInspectionFailed", "Failed to get the bundle information of " + shown};
  const std::string what = shown + "/" + *exe;
  auto binary = read_whole(bundle / *exe);
  if (!binary) return AppRefusal{"PackageInspectionFailed", "Failed to find the executable " + what};
  auto directories = code_directories(*binary);
  if (!directories) return refusal(what, kNoSignature);

  // The seal: CodeResources, tied to the signature, listing every file.
  auto resources_bytes = read_whole(bundle / "_CodeSignature/CodeResources");
  auto info_bytes = read_whole(bundle / "Info.plist");
  if (!resources_bytes) return refusal(what, kNoSignature);
  for (const CodeDirectory& cd : *directories) {
    if (cd.special.size() < kResourcesSlot) return refusal(what, kSealBroken);
    const std::string& slot = cd.special[kResourcesSlot - 1];
    if (digest_for(cd, *resources_bytes, slot.size()) != slot) return refusal(what, kSealBroken);
    const std::string& info_slot = cd.special[kInfoSlot - 1];
    if (info_slot != std::string(info_slot.size(), '\0') &&
        (!info_bytes || digest_for(cd, *info_bytes, info_slot.size()) != info_slot))
      return refusal(what, kSealBroken);
  }
  auto parsed = vz::parse_plist(*resources_bytes);
  const vz::PlistDict* seal = parsed && parsed->as_dict() && parsed->get("files2") ? parsed->get("files2")->as_dict()
                                                                                   : nullptr;
  if (!seal) return refusal(what, kSealBroken);
  const std::vector<fs::path> nested = nested_bundles(bundle);
  for (const std::string& rel : own_files(bundle, nested)) {
    if (rel == *exe || omitted(rel)) continue;
    if (!seal->find(rel)) return refusal(what, kSealBroken);
  }
  for (const auto& [rel, entry] : *seal) {
    const vz::PlistDict* e = entry.as_dict();
    const vz::Plist* hash2 = e ? e->find("hash2") : nullptr;
    const vz::Plist* hash = e ? e->find("hash") : &entry;
    if (!(hash2 && hash2->as_data()) && !(hash && hash->as_data())) continue;  // nested code, links
    auto content = read_whole(bundle / rel);
    if (!content) {
      const vz::Plist* optional = e ? e->find("optional") : nullptr;
      if (optional && optional->as_bool().value_or(false)) continue;
      return refusal(what, kSealBroken);
    }
    const bool matches = (hash2 && hash2->as_data()) ? *hash2->as_data() == sha256(*content)
                                                     : *hash->as_data() == sha1(*content);
    if (!matches) return refusal(what, kSealBroken);
  }
  if (needs_profile && !profile_fits(bundle, *id, check)) return refusal(what, kNoProfile);
  for (const fs::path& n : nested) {
    const bool extension = n.parent_path().filename() != "Frameworks";
    if (auto r = check_bundle(n, shown + "/" + n.lexically_relative(bundle).generic_string(), extension, check))
      return r;
  }
  return std::nullopt;
}

// The key and certificate that sign the test profiles, made once.
const std::pair<Key, Cert>& profile_signer() {
  static const std::pair<Key, Cert> signer = [] {
    Key key = generate_rsa_key();
    Cert cert = make_certificate(key.get(), key.get(), "Test Profile Signer");
    return std::pair<Key, Cert>(std::move(key), std::move(cert));
  }();
  return signer;
}

std::string signed_profile(const vz::PlistDict& content) {
  const std::string xml = vz::plist_to_xml(vz::Plist(content));
  const auto& [key, cert] = profile_signer();
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(xml.data(), static_cast<int>(xml.size())), BIO_free);
  CMS_ContentInfo* cms = CMS_sign(cert.get(), key.get(), nullptr, in.get(), CMS_BINARY);
  if (!cms) return {};
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> hold(cms, CMS_ContentInfo_free);
  unsigned char* der = nullptr;
  int len = i2d_CMS_ContentInfo(cms, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// A small arm64 executable whose embedded signature holds one SHA-256
// CodeDirectory with the Info.plist and CodeResources digests in their
// special slots and one page of code.
std::string signed_executable(const std::string& identifier, std::string_view info, std::string_view resources) {
  constexpr uint32_t kPage = 4096, kSpecial = 5, kHash = 32;
  const uint32_t ident_offset = 44;
  const uint32_t hash_offset = ident_offset + uint32_t(identifier.size()) + 1 + kSpecial * kHash;
  const uint32_t cd_size = hash_offset + kHash;  // one code slot
  const uint32_t sig_size = 20 + cd_size;
  std::string file(kPage + sig_size, '\0');
  put_le32(file, 0, 0xfeedfacf);
  put_le32(file, 4, 0x0100000c);
  put_le32(file, 12, 2);  // executable
  put_le32(file, 16, 3);
  put_le32(file, 20, 72 + 72 + 16);
  auto segment = [&](size_t o, const char* name, uint32_t fileoff, uint32_t filesize) {
    put_le32(file, o, 0x19);
    put_le32(file, o + 4, 72);
    std::memcpy(&file[o + 8], name, std::strlen(name));
    put_le32(file, o + 40, fileoff);
    put_le32(file, o + 48, filesize);
  };
  segment(32, "__TEXT", 0, kPage);
  segment(104, "__LINKEDIT", kPage, sig_size);
  put_le32(file, 176, kLcCodeSignature);
  put_le32(file, 180, 16);
  put_le32(file, 184, kPage);
  put_le32(file, 188, sig_size);
  std::string sig(sig_size, '\0');
  put_be32(sig, 0, kSuperBlob);
  put_be32(sig, 4, sig_size);
  put_be32(sig, 8, 1);
  put_be32(sig, 12, 0);
  put_be32(sig, 16, 20);
  std::string cd(cd_size, '\0');
  put_be32(cd, 0, kCodeDirectory);
  put_be32(cd, 4, cd_size);
  put_be32(cd, 8, 0x20001);
  put_be32(cd, 16, hash_offset);
  put_be32(cd, 20, ident_offset);
  put_be32(cd, 24, kSpecial);
  put_be32(cd, 28, 1);
  put_be32(cd, 32, kPage);
  cd[36] = char(kHash);
  cd[37] = 2;  // SHA-256
  cd[39] = 12;  // 4096-byte pages
  cd.replace(ident_offset, identifier.size(), identifier);
  cd.replace(hash_offset - kInfoSlot * kHash, kHash, sha256(info));
  cd.replace(hash_offset - kResourcesSlot * kHash, kHash, sha256(resources));
  cd.replace(hash_offset, kHash, sha256(std::string_view(file).substr(0, kPage)));
  sig.replace(20, cd_size, cd);
  file.replace(kPage, sig_size, sig);
  return file;
}

void seal_bundle(const fs::path& bundle, bool needs_profile, const AppSeal& seal) {
  const std::vector<fs::path> nested = nested_bundles(bundle);
  for (const fs::path& n : nested) seal_bundle(n, n.parent_path().filename() != "Frameworks", seal);
  auto info = read_plist_dict(bundle / "Info.plist");
  const std::string* id = info ? text(*info, "CFBundleIdentifier") : nullptr;
  const std::string* exe = info ? text(*info, "CFBundleExecutable") : nullptr;
  if (!id || !exe) return;
  if (needs_profile && seal.profile) {
    vz::PlistDict entitlements;
    entitlements.set("application-identifier", seal.team + "." + (seal.app_id.empty() ? *id : seal.app_id));
    entitlements.set("com.apple.developer.team-identifier", seal.team);
    vz::PlistDict profile;
    profile.set("ApplicationIdentifierPrefix", vz::PlistArray{seal.team});
    profile.set("Entitlements", entitlements);
    profile.set("ExpirationDate", vz::PlistDate{std::chrono::time_point_cast<std::chrono::nanoseconds>(seal.expires)});
    if (seal.all_devices) profile.set("ProvisionsAllDevices", true);
    else profile.set("ProvisionedDevices", vz::PlistArray{seal.udid});
    profile.set("TeamIdentifier", vz::PlistArray{seal.team});
    write_whole(bundle / "embedded.mobileprovision", signed_profile(profile));
  }
  write_whole(bundle / *exe, "");  // sealed apart, by the signature
  vz::PlistDict files, files2;
  std::error_code ec;
  const fs::path root = fs::canonical(bundle, ec);
  for (const std::string& rel : own_files(bundle, nested)) {
    if (rel == *exe || rel.starts_with("_CodeSignature/")) continue;
    // What reaches the phone: a link to a file of the app arrives as that
    // file; other links do not arrive at all.
    fs::path file = bundle / rel;
    if (fs::is_symlink(fs::symlink_status(file, ec))) {
      fs::path target = fs::canonical(file, ec);
      if (ec || !fs::is_regular_file(target, ec)) continue;
      fs::path inner = target.lexically_relative(root);
      if (inner.empty() || *inner.begin() == "..") continue;
      file = target;
    }
    auto content = read_whole(file);
    if (!content) continue;
    files.set(rel, vz::Plist::data(sha1(*content)));
    vz::PlistDict entry;
    entry.set("hash", vz::Plist::data(sha1(*content)));
    entry.set("hash2", vz::Plist::data(sha256(*content)));
    files2.set(rel, entry);
  }
  vz::PlistDict resources;
  resources.set("files", files);
  resources.set("files2", files2);
  const std::string resources_xml = vz::plist_to_xml(vz::Plist(resources));
  write_whole(bundle / "_CodeSignature/CodeResources", resources_xml);
  write_whole(bundle / *exe, signed_executable(*id, *read_whole(bundle / "Info.plist"), resources_xml));
}

}  // namespace

std::optional<AppRefusal> check_app(const fs::path& app, const AppCheck& check) {
  return check_bundle(app, app.filename().string(), true, check);
}

void seal_app_for_phone(const fs::path& app, const AppSeal& seal) { seal_bundle(app, true, seal); }

}  // namespace fakes::phone
