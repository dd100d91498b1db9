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
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>

#include "fakes/phone/identity.hpp"
#include "vz/plist.hpp"

namespace fakes::phone {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSuperBlob = 0xfade0cc0;
constexpr uint32_t kCodeDirectory = 0xfade0c02;
constexpr uint32_t kCmsBlob = 0xfade0b01;
// Where a superblob's index puts the primary CodeDirectory and the CMS
// signature.
constexpr uint32_t kCodeDirectorySlot = 0, kSignatureSlot = 0x10000;
constexpr uint32_t kLcCodeSignature = 0x1d;
// The special slots of a CodeDirectory that the seal ties in.
constexpr uint32_t kInfoSlot = 1, kResourcesSlot = 3;
// Folders whose bundles are nested bundles; those of all but Frameworks are
// app extensions, which carry a profile of their own.
constexpr const char* kNestedFolders[] = {"Frameworks", "PlugIns", "Extensions", "Watch", "AppClips"};

constexpr const char* kNoSignature = "0xe800801c (No code signature found.)";
constexpr const char* kSealBroken = "0xe8008017 (A signed resource has been added, modified, or deleted.)";
constexpr const char* kBadSignature = "0xe8008014 (The executable contains an invalid signature.)";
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

// One CodeDirectory: its digest kind, special slots and code slots.
struct CodeDirectory {
  std::string_view bytes;  // the whole blob, as the CMS signature covers it
  uint8_t hash_type = 0;
  std::vector<std::string> special;       // slot 1 first
  std::vector<std::string_view> pages;    // code slots, page 0 first
  uint64_t code_limit = 0;
  uint64_t page_size = 0;  // 0: one page up to the code limit
};

// One slice's embedded signature and the code it covers.
struct SliceSignature {
  std::string_view code;  // the slice up to where its signature starts
  std::vector<CodeDirectory> directories;
  std::optional<std::string_view> primary;  // the CodeDirectory in slot 0
  std::optional<std::string_view> cms;      // the CMS signature's DER
};

// A CodeDirectory blob read, or nothing when its fields do not fit it.
std::optional<CodeDirectory> read_code_directory(std::string_view blob) {
  if (blob.size() < 44) return std::nullopt;
  const uint32_t length = be32(blob, 4);
  if (length < 44 || length > blob.size()) return std::nullopt;
  std::string_view cd = blob.substr(0, length);
  CodeDirectory d;
  d.bytes = cd;
  const uint32_t version = be32(cd, 8), hash_offset = be32(cd, 16), special = be32(cd, 24), slots = be32(cd, 28);
  const uint8_t hash_size = uint8_t(cd[36]), page_shift = uint8_t(cd[39]);
  d.hash_type = uint8_t(cd[37]);
  d.code_limit = be32(cd, 32);
  if (d.code_limit == 0 && version >= 0x20300 && cd.size() >= 64) {
    for (int i = 0; i < 8; ++i) d.code_limit = d.code_limit << 8 | uint8_t(cd[56 + i]);
  }
  if (hash_size == 0 || page_shift >= 32 || uint64_t(special) * hash_size > hash_offset ||
      hash_offset + uint64_t(slots) * hash_size > cd.size())
    return std::nullopt;
  d.page_size = page_shift ? uint64_t(1) << page_shift : 0;
  for (uint32_t k = 1; k <= special; ++k) d.special.emplace_back(cd.substr(hash_offset - k * hash_size, hash_size));
  for (uint32_t k = 0; k < slots; ++k) d.pages.push_back(cd.substr(hash_offset + uint64_t(k) * hash_size, hash_size));
  return d;
}

// The embedded signature of every slice, or nothing when a slice has no
// embedded signature the phone can read.
std::optional<std::vector<SliceSignature>> slice_signatures(std::string_view file) {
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
  std::vector<SliceSignature> out;
  for (std::string_view s : slices) {
    if (s.size() < 28) return std::nullopt;
    const uint32_t magic = le32(s, 0);
    if (magic != 0xfeedface && magic != 0xfeedfacf) return std::nullopt;
    uint64_t off = magic == 0xfeedfacf ? 32 : 28;
    const uint32_t ncmds = le32(s, 16);
    std::optional<std::string_view> blob;
    SliceSignature sig;
    for (uint32_t i = 0; i < ncmds && off + 8 <= s.size(); ++i) {
      const uint32_t cmd = le32(s, off), size = le32(s, off + 4);
      if (size < 8) return std::nullopt;
      if (cmd == kLcCodeSignature && off + 16 <= s.size()) {
        uint64_t at = le32(s, off + 8), len = le32(s, off + 12);
        if (at + len > s.size()) return std::nullopt;
        blob = s.substr(at, len);
        sig.code = s.substr(0, at);
      }
      off += size;
    }
    if (!blob || blob->size() < 12 || be32(*blob, 0) != kSuperBlob) return std::nullopt;
    const uint32_t count = be32(*blob, 8);
    if (blob->size() < 12 + 8ull * count) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t type = be32(*blob, 12 + 8 * i);
      const uint64_t at = be32(*blob, 12 + 8 * i + 4);
      if (at + 8 > blob->size()) continue;
      if (be32(*blob, at) == kCodeDirectory) {
        auto cd = read_code_directory(blob->substr(at));
        if (!cd) return std::nullopt;
        if (type == kCodeDirectorySlot) sig.primary = cd->bytes;
        sig.directories.push_back(std::move(*cd));
      } else if (type == kSignatureSlot && be32(*blob, at) == kCmsBlob) {
        const uint64_t length = be32(*blob, at + 4);
        if (length >= 8 && at + length <= blob->size()) sig.cms = blob->substr(at + 8, length - 8);
      }
    }
    if (sig.directories.empty()) return std::nullopt;
    out.push_back(std::move(sig));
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

// Whether each CodeDirectory covers the slice's code up to its signature,
// page by page, with the digests of what the pages hold now.
bool pages_match(const SliceSignature& sig) {
  for (const CodeDirectory& cd : sig.directories) {
    if (cd.code_limit != sig.code.size()) return false;
    const uint64_t page = cd.page_size ? cd.page_size : std::max<uint64_t>(cd.code_limit, 1);
    const uint64_t pages = (cd.code_limit + page - 1) / page;
    if (cd.pages.size() != pages) return false;
    for (uint64_t i = 0; i < pages; ++i) {
      const std::string_view slot = cd.pages[i];
      if (digest_for(cd, sig.code.substr(i * page, page), slot.size()) != slot) return false;
    }
  }
  return true;
}

// Leaves no OpenSSL error of a refused signature behind for the thread's
// next TLS call to trip over.
struct ClearOpensslErrors {
  ~ClearOpensslErrors() { ERR_clear_error(); }
};

using CmsPtr = vz::OpensslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;

CmsPtr read_cms(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return CmsPtr(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
}

// The certificate (DER) whose CMS signature `cms` holds over `content`, or
// nothing when the signature does not hold or names no one signer.
std::optional<std::string> signer_of(std::string_view cms_der, std::string_view content) {
  ClearOpensslErrors clear;
  CmsPtr cms = read_cms(cms_der);
  if (!cms) return std::nullopt;
  vz::OpensslPtr<BIO, BIO_free_all> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // Whom the signer is trusted for is the profile's to say.
  if (!in || CMS_verify(cms.get(), nullptr, nullptr, in.get(), nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
    return std::nullopt;
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  std::optional<std::string> out;
  if (signers && sk_X509_num(signers) == 1) out = cert_der(sk_X509_value(signers, 0));
  sk_X509_free(signers);
  return out;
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

// The content of a profile's CMS envelope, when its signature holds and its
// signer's certificate comes from the developer root. Only the profile's own
// ExpirationDate says how long it holds.
std::optional<vz::PlistDict> profile_content(const std::string& der) {
  ClearOpensslErrors clear;
  CmsPtr cms = read_cms(der);
  if (!cms) return std::nullopt;
  vz::OpensslPtr<X509_STORE, X509_STORE_free> roots(X509_STORE_new());
  vz::OpensslPtr<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
  if (!roots || !out || X509_STORE_add_cert(roots.get(), developer_root().cert.get()) != 1) return std::nullopt;
  X509_STORE_set_flags(roots.get(), X509_V_FLAG_NO_CHECK_TIME);
  if (CMS_verify(cms.get(), nullptr, roots.get(), nullptr, out.get(), CMS_BINARY) != 1) return std::nullopt;
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  auto parsed = vz::parse_plist(std::string_view(data, n > 0 ? static_cast<size_t>(n) : 0));
  if (!parsed || !parsed->as_dict()) return std::nullopt;
  return std::move(*parsed->as_dict());
}

// Whether a profile's content is current, lists this phone and covers
// `bundle_id`.
bool profile_fits(const vz::PlistDict& content, const std::string& bundle_id, const AppCheck& check) {
  const vz::PlistDict* profile = &content;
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

// The development certificates (DER) that the bundle's profile lists, when
// that profile is signed under the developer root, current, for this phone
// and for `bundle_id`; nothing otherwise.
std::optional<std::vector<std::string>> profile_certificates(const fs::path& bundle, const std::string& bundle_id,
                                                             const AppCheck& check) {
  auto der = read_whole(bundle / "embedded.mobileprovision");
  auto profile = der ? profile_content(*der) : std::nullopt;
  if (!profile || !profile_fits(*profile, bundle_id, check)) return std::nullopt;
  std::vector<std::string> out;
  if (const vz::Plist* list = profile->find("DeveloperCertificates"); list && list->as_array()) {
    for (const vz::Plist& c : *list->as_array())
      if (c.as_data()) out.push_back(*c.as_data());
  }
  return out;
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

// `signers`: the certificates that the enclosing bundle's profile lists, for
// a bundle that carries no profile of its own.
std::optional<AppRefusal> check_bundle(const fs::path& bundle, const std::string& shown, bool needs_profile,
                                       const AppCheck& check, const std::vector<std::string>& signers) {
  auto info = read_plist_dict(bundle / "Info.plist");
  const std::string* id = info ? text(*info, "CFBundleIdentifier") : nullptr;
  const std::string* exe = info ? text(*info, "CFBundleExecutable") : nullptr;
  if (!id || !exe || exe->empty() || exe->find('/') != std::string::npos)
    return AppRefusal{"PackageInspectionFailed", "Failed to get the bundle information of " + shown};
  const std::string what = shown + "/" + *exe;
  auto binary = read_whole(bundle / *exe);
  if (!binary) return AppRefusal{"PackageInspectionFailed", "Failed to find the executable " + what};
  auto signatures = slice_signatures(*binary);
  if (!signatures) return refusal(what, kNoSignature);

  // The code as it is now, and who signed its CodeDirectories.
  std::vector<std::string> signed_by;
  for (const SliceSignature& sig : *signatures) {
    if (!pages_match(sig) || !sig.primary || !sig.cms) return refusal(what, kBadSignature);
    auto signer = signer_of(*sig.cms, *sig.primary);
    if (!signer) return refusal(what, kBadSignature);
    signed_by.push_back(std::move(*signer));
  }

  // The seal: CodeResources, tied to the signature, listing every file.
  auto resources_bytes = read_whole(bundle / "_CodeSignature/CodeResources");
  auto info_bytes = read_whole(bundle / "Info.plist");
  if (!resources_bytes) return refusal(what, kNoSignature);
  for (const SliceSignature& sig : *signatures) {
    for (const CodeDirectory& cd : sig.directories) {
      if (cd.special.size() < kResourcesSlot) return refusal(what, kSealBroken);
      const std::string& slot = cd.special[kResourcesSlot - 1];
      if (digest_for(cd, *resources_bytes, slot.size()) != slot) return refusal(what, kSealBroken);
      const std::string& info_slot = cd.special[kInfoSlot - 1];
      if (info_slot != std::string(info_slot.size(), '\0') &&
          (!info_bytes || digest_for(cd, *info_bytes, info_slot.size()) != info_slot))
        return refusal(what, kSealBroken);
    }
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

  // The profile, and a signer it lists.
  std::vector<std::string> listed = signers;
  if (needs_profile) {
    auto certificates = profile_certificates(bundle, *id, check);
    if (!certificates) return refusal(what, kNoProfile);
    listed = std::move(*certificates);
  }
  for (const std::string& signer : signed_by) {
    if (std::find(listed.begin(), listed.end(), signer) == listed.end()) return refusal(what, kNoProfile);
  }
  for (const fs::path& n : nested) {
    const bool extension = n.parent_path().filename() != "Frameworks";
    if (auto r = check_bundle(n, shown + "/" + n.lexically_relative(bundle).generic_string(), extension, check, listed))
      return r;
  }
  return std::nullopt;
}

// The identities that seal test apps, made once: a profile signer under the
// developer root and one under a root the phone does not trust, a
// development certificate that the profiles list and one they do not.
struct SealIdentities {
  Key key;
  Cert profile_signer, untrusted_profile_signer, developer, stranger;
};
const SealIdentities& seal_identities() {
  static const SealIdentities ids = [] {
    SealIdentities out;
    out.key = generate_rsa_key();
    const Authority& root = developer_root();
    out.profile_signer = issue_leaf_certificate(out.key.get(), root.cert.get(), root.key.get(), "Test Profile Signer");
    Key other_key = generate_rsa_key();
    Cert other_root = make_certificate(other_key.get(), other_key.get(), "Test Untrusted Root");
    out.untrusted_profile_signer =
        issue_leaf_certificate(out.key.get(), other_root.get(), other_key.get(), "Test Untrusted Profile Signer");
    out.developer = issue_leaf_certificate(out.key.get(), root.cert.get(), root.key.get(), "Apple Development: Test");
    out.stranger = issue_leaf_certificate(out.key.get(), root.cert.get(), root.key.get(), "Apple Development: Other");
    return out;
  }();
  return ids;
}

// The DER of a CMS signature by `cert` over `content`: detached when asked,
// else with the content inside.
std::string cms_signature(X509* cert, std::string_view content, bool detached) {
  const SealIdentities& ids = seal_identities();
  vz::OpensslPtr<BIO, BIO_free_all> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  CmsPtr cms(CMS_sign(cert, ids.key.get(), nullptr, in.get(), CMS_BINARY | (detached ? CMS_DETACHED : 0)));
  if (!cms) return {};
  unsigned char* der = nullptr;
  const int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// A small arm64 executable whose embedded signature holds one SHA-256
// CodeDirectory with the Info.plist and CodeResources digests in their
// special slots and one page of code, and a CMS signature of it by `signer`.
std::string signed_executable(const std::string& identifier, std::string_view info, std::string_view resources,
                              X509* signer) {
  constexpr uint32_t kPage = 4096, kSpecial = 5, kHash = 32, kCmsRoom = 8192;
  const uint32_t ident_offset = 44;
  const uint32_t hash_offset = ident_offset + uint32_t(identifier.size()) + 1 + kSpecial * kHash;
  const uint32_t cd_size = hash_offset + kHash;  // one code slot
  const uint32_t cms_at = 28 + cd_size;
  const uint32_t sig_size = cms_at + kCmsRoom;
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
  const std::string cms = cms_signature(signer, cd, true);
  if (cms.empty() || cms.size() + 8 > kCmsRoom) return {};
  std::string sig(sig_size, '\0');
  put_be32(sig, 0, kSuperBlob);
  put_be32(sig, 4, cms_at + 8 + uint32_t(cms.size()));
  put_be32(sig, 8, 2);
  put_be32(sig, 12, kCodeDirectorySlot);
  put_be32(sig, 16, 28);
  put_be32(sig, 20, kSignatureSlot);
  put_be32(sig, 24, cms_at);
  sig.replace(28, cd_size, cd);
  put_be32(sig, cms_at, kCmsBlob);
  put_be32(sig, cms_at + 4, 8 + uint32_t(cms.size()));
  sig.replace(cms_at + 8, cms.size(), cms);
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
  const SealIdentities& ids = seal_identities();
  if (needs_profile && seal.profile) {
    vz::PlistDict entitlements;
    entitlements.set("application-identifier", seal.team + "." + (seal.app_id.empty() ? *id : seal.app_id));
    entitlements.set("com.apple.developer.team-identifier", seal.team);
    vz::PlistDict profile;
    profile.set("ApplicationIdentifierPrefix", vz::PlistArray{seal.team});
    profile.set("DeveloperCertificates", vz::PlistArray{vz::Plist::data(cert_der(ids.developer.get()))});
    profile.set("Entitlements", entitlements);
    profile.set("ExpirationDate", vz::PlistDate{std::chrono::time_point_cast<std::chrono::nanoseconds>(seal.expires)});
    if (seal.all_devices) profile.set("ProvisionsAllDevices", true);
    else profile.set("ProvisionedDevices", vz::PlistArray{seal.udid});
    profile.set("TeamIdentifier", vz::PlistArray{seal.team});
    X509* profile_signer = seal.trusted_profile ? ids.profile_signer.get() : ids.untrusted_profile_signer.get();
    write_whole(bundle / "embedded.mobileprovision",
                cms_signature(profile_signer, vz::plist_to_xml(vz::Plist(profile)), false));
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
  write_whole(bundle / *exe, signed_executable(*id, *read_whole(bundle / "Info.plist"), resources_xml,
                                               seal.listed_certificate ? ids.developer.get() : ids.stranger.get()));
}

}  // namespace

std::optional<AppRefusal> check_app(const fs::path& app, const AppCheck& check) {
  return check_bundle(app, app.filename().string(), true, check, {});
}

void seal_app_for_phone(const fs::path& app, const AppSeal& seal) { seal_bundle(app, true, seal); }

}  // namespace fakes::phone
