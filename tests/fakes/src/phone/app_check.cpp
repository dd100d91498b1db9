// The simulated phone's checks of a staged app, and the sealing of test apps
// that pass them.
#include "fakes/phone/app_check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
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
constexpr uint32_t kRequirementsBlob = 0xfade0c01;
constexpr uint32_t kEntitlementsBlob = 0xfade7171;
constexpr uint32_t kDerEntitlementsBlob = 0xfade7172;
// Where a superblob's index puts the primary CodeDirectory, the second one
// and the CMS signature.
constexpr uint32_t kCodeDirectorySlot = 0, kAlternateDirectorySlot = 0x1000, kSignatureSlot = 0x10000;
constexpr uint32_t kLcCodeSignature = 0x1d;
// The special slots of a CodeDirectory that the seal ties in.
constexpr uint32_t kInfoSlot = 1, kResourcesSlot = 3;
// The blobs of the signature itself that special slots tie in: the slot is
// the blob's index type.
constexpr uint32_t kRequirementsSlot = 2, kEntitlementsSlot = 5, kDerEntitlementsSlot = 7;
struct SpecialBlob {
  uint32_t slot, magic;
};
constexpr SpecialBlob kSpecialBlobs[] = {{kRequirementsSlot, kRequirementsBlob},
                                         {kEntitlementsSlot, kEntitlementsBlob},
                                         {kDerEntitlementsSlot, kDerEntitlementsBlob}};
// The signed attributes of the CMS signature that name the hash of every
// CodeDirectory: a property list of their first 20 bytes, and each whole
// digest with its algorithm.
constexpr const char* kCdHashesOid = "1.2.840.113635.100.9.1";
constexpr const char* kCdHashDigestsOid = "1.2.840.113635.100.9.2";
constexpr std::string_view kSha1Oid = "\x2b\x0e\x03\x02\x1a";
constexpr std::string_view kSha256Oid = "\x60\x86\x48\x01\x65\x03\x04\x02\x01";
// Folders whose bundles are nested bundles; those of all but Frameworks are
// app extensions, which carry a profile of their own.
constexpr const char* kNestedFolders[] = {"Frameworks", "PlugIns", "Extensions", "Watch", "AppClips"};

constexpr const char* kNoSignature = "0xe800801c (No code signature found.)";
constexpr const char* kSealBroken = "0xe8008017 (A signed resource has been added, modified, or deleted.)";
constexpr const char* kBadSignature = "0xe8008014 (The executable contains an invalid signature.)";
constexpr const char* kNoProfile = "0xe8008015 (A valid provisioning profile for this executable was not found.)";
constexpr const char* kBadEntitlements = "0xe8008016 (The executable was signed with invalid entitlements.)";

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

// One CodeDirectory: its digest kind, team, special slots and code slots.
struct CodeDirectory {
  std::string_view bytes;  // the whole blob, as the CMS signature covers it
  uint8_t hash_type = 0;
  std::string team;                       // empty: none named
  std::vector<std::string> special;       // slot 1 first
  std::vector<std::string_view> pages;    // code slots, page 0 first
  uint64_t code_limit = 0;
  uint64_t page_size = 0;  // 0: one page up to the code limit
};

// One slice's embedded signature and the code it covers.
struct SliceSignature {
  std::string_view code;  // the slice up to where its signature starts
  std::vector<CodeDirectory> directories;  // in the order of the index
  std::optional<std::string_view> primary;  // the CodeDirectory in slot 0
  std::optional<std::string_view> cms;      // the CMS signature's DER
  // The requirements and entitlement blobs, whole, by their slot.
  std::map<uint32_t, std::string_view> blobs;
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
  if (version >= 0x20200 && cd.size() >= 52) {
    // The team identifier, NUL-terminated inside the blob.
    const uint32_t team_offset = be32(cd, 48);
    if (team_offset != 0) {
      const size_t end = team_offset < cd.size() ? cd.find('\0', team_offset) : std::string_view::npos;
      if (end == std::string_view::npos) return std::nullopt;
      d.team = std::string(cd.substr(team_offset, end - team_offset));
    }
  }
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
      auto special = std::find_if(std::begin(kSpecialBlobs), std::end(kSpecialBlobs),
                                  [&](const SpecialBlob& b) { return b.slot == type; });
      if (special != std::end(kSpecialBlobs)) {
        // A blob the slots tie in, of its own kind, once.
        const uint64_t length = be32(*blob, at + 4);
        if (be32(*blob, at) != special->magic || length < 8 || at + length > blob->size() || sig.blobs.count(type))
          return std::nullopt;
        sig.blobs[type] = blob->substr(at, length);
      } else if (be32(*blob, at) == kCodeDirectory) {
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

// The whole digest of a CodeDirectory in its own kind: SHA-1 for type 1,
// SHA-256 for the SHA-256 kinds; nothing for a kind not known here.
std::optional<std::string> directory_digest(const CodeDirectory& cd) {
  if (cd.hash_type == 1) return sha1(cd.bytes);
  if (cd.hash_type == 2 || cd.hash_type == 3) return sha256(cd.bytes);
  return std::nullopt;
}

// One DER element at the start of `der`: its tag and content; `der` moves
// past it. False when it does not fit.
bool read_der(std::string_view& der, uint8_t& tag, std::string_view& content) {
  if (der.size() < 2) return false;
  tag = uint8_t(der[0]);
  size_t length = uint8_t(der[1]), at = 2;
  if (length & 0x80) {
    const size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || der.size() < 2 + bytes) return false;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = length << 8 | uint8_t(der[2 + i]);
    at = 2 + bytes;
  }
  if (der.size() - at < length) return false;
  content = der.substr(at, length);
  der.remove_prefix(at + length);
  return true;
}

// The values of the signed attribute `oid`: nothing when it is absent; an
// attribute given twice has no values, which names nothing.
std::optional<std::vector<const ASN1_TYPE*>> signed_attribute(CMS_SignerInfo* si, const char* oid) {
  vz::OpensslPtr<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(oid, 1));
  const int at = obj ? CMS_signed_get_attr_by_OBJ(si, obj.get(), -1) : -1;
  if (at < 0) return std::nullopt;
  std::vector<const ASN1_TYPE*> out;
  if (CMS_signed_get_attr_by_OBJ(si, obj.get(), at) >= 0) return out;
  X509_ATTRIBUTE* attr = CMS_signed_get_attr(si, at);
  for (int i = 0; attr && i < X509_ATTRIBUTE_count(attr); ++i) out.push_back(X509_ATTRIBUTE_get0_type(attr, i));
  return out;
}

std::string_view asn1_bytes(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))};
}

// Whether the signed attributes name the hash of every CodeDirectory of the
// signature, so that the signature over the primary one covers them all.
// Neither attribute is needed when the primary is the only one; each one
// given must name every CodeDirectory.
bool cdhashes_named(CMS_SignerInfo* si, const std::vector<CodeDirectory>& directories) {
  std::vector<std::string> digests;
  for (const CodeDirectory& cd : directories) {
    auto d = directory_digest(cd);
    if (!d) return false;
    digests.push_back(std::move(*d));
  }
  auto list = signed_attribute(si, kCdHashesOid);
  auto whole = signed_attribute(si, kCdHashDigestsOid);
  if (!list && !whole) return directories.size() == 1;
  if (list) {
    // One property list whose "cdhashes" holds the first 20 bytes of each
    // digest, in the order of the index.
    if (list->size() != 1 || (*list)[0]->type != V_ASN1_OCTET_STRING) return false;
    auto parsed = vz::parse_plist(asn1_bytes((*list)[0]->value.octet_string));
    const vz::Plist* hashes = parsed ? parsed->get("cdhashes") : nullptr;
    if (!hashes || !hashes->as_array() || hashes->as_array()->size() != digests.size()) return false;
    for (size_t i = 0; i < digests.size(); ++i) {
      const std::string* named = (*hashes->as_array())[i].as_data();
      if (!named || *named != digests[i].substr(0, 20)) return false;
    }
  }
  if (whole) {
    // A set of SEQUENCE { algorithm, OCTET STRING digest }, one per
    // CodeDirectory.
    if (whole->size() != digests.size()) return false;
    std::vector<bool> named(digests.size(), false);
    for (const ASN1_TYPE* value : *whole) {
      if (value->type != V_ASN1_SEQUENCE) return false;
      std::string_view der = asn1_bytes(value->value.sequence), sequence, oid, digest;
      uint8_t tag = 0, oid_tag = 0, digest_tag = 0;
      if (!read_der(der, tag, sequence) || tag != 0x30 || !der.empty() || !read_der(sequence, oid_tag, oid) ||
          oid_tag != 0x06 || !read_der(sequence, digest_tag, digest) || digest_tag != 0x04 || !sequence.empty())
        return false;
      bool found = false;
      for (size_t i = 0; i < digests.size() && !found; ++i) {
        const std::string_view kind = directories[i].hash_type == 1 ? kSha1Oid : kSha256Oid;
        found = !named[i] && oid == kind && digest == digests[i];
        if (found) named[i] = true;
      }
      if (!found) return false;
    }
  }
  return true;
}

// The certificate (DER) whose CMS signature holds over the slice's primary
// CodeDirectory and names the hashes of all of them, or nothing when the
// signature does not hold or names no one signer.
std::optional<std::string> signer_of(const SliceSignature& sig) {
  ClearOpensslErrors clear;
  if (!sig.cms || !sig.primary) return std::nullopt;
  CmsPtr cms = read_cms(*sig.cms);
  if (!cms) return std::nullopt;
  vz::OpensslPtr<BIO, BIO_free_all> in(BIO_new_mem_buf(sig.primary->data(), static_cast<int>(sig.primary->size())));
  // Whom the signer is trusted for is the profile's to say.
  if (!in || CMS_verify(cms.get(), nullptr, nullptr, in.get(), nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
    return std::nullopt;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (!infos || sk_CMS_SignerInfo_num(infos) != 1 ||
      !cdhashes_named(sk_CMS_SignerInfo_value(infos, 0), sig.directories))
    return std::nullopt;
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  std::optional<std::string> out;
  if (signers && sk_X509_num(signers) == 1) out = cert_der(sk_X509_value(signers, 0));
  sk_X509_free(signers);
  return out;
}

// Whether every CodeDirectory's slot of each requirements and entitlements
// blob holds the blob's digest, and is zero for a blob the signature lacks.
bool blobs_tied(const SliceSignature& sig) {
  for (const CodeDirectory& cd : sig.directories) {
    for (const SpecialBlob& b : kSpecialBlobs) {
      auto blob = sig.blobs.find(b.slot);
      const bool has_slot = cd.special.size() >= b.slot;
      if (blob == sig.blobs.end()) {
        if (has_slot && cd.special[b.slot - 1] != std::string(cd.special[b.slot - 1].size(), '\0')) return false;
        continue;
      }
      if (!has_slot) return false;
      const std::string& slot = cd.special[b.slot - 1];
      if (digest_for(cd, blob->second, slot.size()) != slot) return false;
    }
  }
  return true;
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
// signer's certificate comes from the trusted root. Only the profile's own
// ExpirationDate says how long it holds.
std::optional<vz::PlistDict> profile_content(const std::string& der, const AppCheck& check) {
  ClearOpensslErrors clear;
  CmsPtr cms = read_cms(der);
  if (!cms) return std::nullopt;
  Cert given;
  if (!check.trusted_root.empty()) {
    given = cert_from_der(check.trusted_root);
    if (!given) return std::nullopt;
  }
  X509* root = given ? given.get() : developer_root().cert.get();
  vz::OpensslPtr<X509_STORE, X509_STORE_free> roots(X509_STORE_new());
  vz::OpensslPtr<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
  if (!roots || !out || X509_STORE_add_cert(roots.get(), root) != 1) return std::nullopt;
  X509_STORE_set_flags(roots.get(), X509_V_FLAG_NO_CHECK_TIME);
  if (CMS_verify(cms.get(), nullptr, roots.get(), nullptr, out.get(), CMS_BINARY) != 1) return std::nullopt;
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  auto parsed = vz::parse_plist(std::string_view(data, n > 0 ? static_cast<size_t>(n) : 0));
  if (!parsed || !parsed->as_dict()) return std::nullopt;
  return std::move(*parsed->as_dict());
}

// The team a profile is for: the first of its TeamIdentifier.
const std::string* profile_team(const vz::PlistDict& profile) {
  const vz::Plist* teams = profile.find("TeamIdentifier");
  if (!teams || !teams->as_array() || teams->as_array()->empty()) return nullptr;
  return teams->as_array()->front().as_string();
}

// Whether `value` is what `pattern` names: the same text, or for a pattern
// that ends in "*", any text that starts with what comes before it.
bool pattern_fits(std::string_view pattern, std::string_view value) {
  if (pattern.ends_with('*')) return value.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == value;
}

// Whether one text that the code claims is among what the profile grants
// for its key: a pattern, or an array of them.
bool text_granted(const std::string& claimed, const vz::Plist& granted) {
  if (const std::string* one = granted.as_string()) return pattern_fits(*one, claimed);
  if (const vz::PlistArray* many = granted.as_array()) {
    for (const vz::Plist& g : *many)
      if (g.as_string() && pattern_fits(*g.as_string(), claimed)) return true;
  }
  return false;
}

// Whether two values are the same: dictionaries by their keys and values,
// whatever order either lists its keys in (DER entitlements are sorted by
// key, a profile's are not); arrays item by item.
bool same_value(const vz::Plist& a, const vz::Plist& b) {
  const vz::PlistDict* da = a.as_dict();
  const vz::PlistDict* db = b.as_dict();
  if (da && db) {
    if (da->size() != db->size()) return false;
    for (const auto& [key, value] : *da) {
      const vz::Plist* other = db->find(key);
      if (!other || !same_value(value, *other)) return false;
    }
    return true;
  }
  const vz::PlistArray* aa = a.as_array();
  const vz::PlistArray* ab = b.as_array();
  if (aa && ab)
    return std::equal(aa->begin(), aa->end(), ab->begin(), ab->end(),
                      [](const vz::Plist& x, const vz::Plist& y) { return same_value(x, y); });
  return a == b;
}

// Whether the profile's value `granted` (nullptr: the profile does not name
// the key) allows what the code claims: a true only where the profile
// grants true, texts (alone or each of an array of texts) that the
// profile's patterns name, anything else only as the profile has it.
// Claiming false asks for nothing.
bool entitlement_granted(const vz::Plist& claimed, const vz::Plist* granted) {
  if (auto flag = claimed.as_bool()) return !*flag || (granted && granted->as_bool() == true);
  if (!granted) return false;
  if (same_value(claimed, *granted)) return true;
  if (const std::string* one = claimed.as_string()) return text_granted(*one, *granted);
  if (const vz::PlistArray* many = claimed.as_array()) {
    for (const vz::Plist& c : *many)
      if (!c.as_string() || !text_granted(*c.as_string(), *granted)) return false;
    return true;
  }
  return false;
}

std::optional<vz::PlistDict> der_members(std::string_view der, int depth);

// One value of DER entitlements: a UTF8String, a BOOLEAN, a non-negative
// INTEGER, a SEQUENCE of values (an array) or a SET of members (a
// dictionary); nothing for anything else.
std::optional<vz::Plist> der_value(uint8_t tag, std::string_view content, int depth) {
  if (depth > 64) return std::nullopt;
  switch (tag) {
    case 0x0C:
      return vz::Plist(std::string(content));
    case 0x01:
      if (content.size() != 1 || (uint8_t(content[0]) != 0 && uint8_t(content[0]) != 0xFF)) return std::nullopt;
      return vz::Plist(content[0] != 0);
    case 0x02: {
      if (content.empty() || (uint8_t(content[0]) & 0x80)) return std::nullopt;
      if (content.size() > 1 && content[0] == 0) content.remove_prefix(1);
      if (content.size() > 8) return std::nullopt;
      uint64_t v = 0;
      for (char c : content) v = v << 8 | uint8_t(c);
      return vz::Plist(v);
    }
    case 0x30: {
      vz::PlistArray items;
      while (!content.empty()) {
        uint8_t t;
        std::string_view c;
        if (!read_der(content, t, c)) return std::nullopt;
        auto item = der_value(t, c, depth + 1);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return vz::Plist(std::move(items));
    }
    case 0x31: {
      auto members = der_members(content, depth + 1);
      if (!members) return std::nullopt;
      return vz::Plist(std::move(*members));
    }
    default:
      return std::nullopt;
  }
}

// A dictionary's members in DER: SEQUENCEs of a UTF8String key and its value.
std::optional<vz::PlistDict> der_members(std::string_view der, int depth) {
  vz::PlistDict out;
  while (!der.empty()) {
    uint8_t tag, key_tag, value_tag;
    std::string_view member, key, value;
    if (!read_der(der, tag, member) || tag != 0x30 || !read_der(member, key_tag, key) || key_tag != 0x0C ||
        !read_der(member, value_tag, value) || !member.empty() || out.contains(key))
      return std::nullopt;
    auto v = der_value(value_tag, value, depth);
    if (!v) return std::nullopt;
    out.set(std::string(key), std::move(*v));
  }
  return out;
}

// What a DER entitlements blob claims: [APPLICATION 16] around INTEGER 1 and
// [16] around the members; nothing when it is not that.
std::optional<vz::PlistDict> der_entitlements(std::string_view blob) {
  std::string_view der = blob.substr(8), outer, version, members;
  uint8_t tag, version_tag, members_tag;
  if (!read_der(der, tag, outer) || tag != 0x70 || !der.empty() || !read_der(outer, version_tag, version) ||
      version_tag != 0x02 || version != std::string_view("\x01", 1) || !read_der(outer, members_tag, members) ||
      members_tag != 0xB0 || !outer.empty())
    return std::nullopt;
  return der_members(members, 0);
}

// The entitlements a slice's code claims, each blob on its own: its
// entitlements blob read as a property list and its DER entitlements blob
// (none without one); nothing when a blob does not read as a dictionary.
std::optional<std::vector<vz::PlistDict>> claimed_entitlements(const SliceSignature& sig) {
  std::vector<vz::PlistDict> out;
  if (auto blob = sig.blobs.find(kEntitlementsSlot); blob != sig.blobs.end()) {
    auto parsed = vz::parse_plist(blob->second.substr(8));
    if (!parsed || !parsed->as_dict()) return std::nullopt;
    out.push_back(std::move(*parsed->as_dict()));
  }
  if (auto blob = sig.blobs.find(kDerEntitlementsSlot); blob != sig.blobs.end()) {
    auto der = der_entitlements(blob->second);
    if (!der) return std::nullopt;
    out.push_back(std::move(*der));
  }
  return out;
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
  const std::string* team_id = profile_team(*profile);
  if (!team_id) return false;
  const std::string& team = *team_id;
  const vz::Plist* ent = profile->find("Entitlements");
  const vz::PlistDict* entitlements = ent ? ent->as_dict() : nullptr;
  const std::string* app_id = entitlements ? text(*entitlements, "application-identifier") : nullptr;
  if (!app_id || !app_id->starts_with(team + ".")) return false;
  // The rest names the bundle, or ends in a "*" that covers it.
  std::string_view pattern = std::string_view(*app_id).substr(team.size() + 1);
  if (pattern.ends_with('*')) return std::string_view(bundle_id).starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == bundle_id;
}

// What the phone takes from a bundle's profile.
struct Profile {
  std::string team;
  std::vector<std::string> certificates;  // DER, the development certificates it lists
  vz::PlistDict entitlements;             // what it grants
};

// The bundle's profile, when it is signed under the trusted root, current,
// for this phone and for `bundle_id`; nothing otherwise.
std::optional<Profile> bundle_profile(const fs::path& bundle, const std::string& bundle_id, const AppCheck& check) {
  auto der = read_whole(bundle / "embedded.mobileprovision");
  auto content = der ? profile_content(*der, check) : std::nullopt;
  if (!content || !profile_fits(*content, bundle_id, check)) return std::nullopt;
  Profile out;
  out.team = *profile_team(*content);
  if (const vz::Plist* list = content->find("DeveloperCertificates"); list && list->as_array()) {
    for (const vz::Plist& c : *list->as_array())
      if (c.as_data()) out.certificates.push_back(*c.as_data());
  }
  out.entitlements = *content->find("Entitlements")->as_dict();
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

  // The code as it is now, who signed its CodeDirectories, and the blobs
  // they tie in.
  std::vector<std::string> signed_by;
  for (const SliceSignature& sig : *signatures) {
    if (!pages_match(sig) || !sig.primary || !sig.cms) return refusal(what, kBadSignature);
    auto signer = signer_of(sig);
    if (!signer || !blobs_tied(sig)) return refusal(what, kBadSignature);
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
      // The bundle has an Info.plist: a slot left zero does not match it.
      const std::string& info_slot = cd.special[kInfoSlot - 1];
      if (!info_bytes || digest_for(cd, *info_bytes, info_slot.size()) != info_slot) return refusal(what, kSealBroken);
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

  // The profile, for the code's team, listing its signer and granting what
  // it claims.
  std::vector<std::string> listed = signers;
  std::optional<Profile> profile;
  if (needs_profile) {
    profile = bundle_profile(bundle, *id, check);
    if (!profile) return refusal(what, kNoProfile);
    for (const SliceSignature& sig : *signatures) {
      for (const CodeDirectory& cd : sig.directories)
        if (cd.team != profile->team) return refusal(what, kNoProfile);
    }
    listed = profile->certificates;
  }
  for (const std::string& signer : signed_by) {
    if (std::find(listed.begin(), listed.end(), signer) == listed.end()) return refusal(what, kNoProfile);
  }
  if (profile) {
    for (const SliceSignature& sig : *signatures) {
      // The XML and the DER entitlements alike: each claims only what the
      // profile grants.
      auto claimed = claimed_entitlements(sig);
      if (!claimed) return refusal(what, kBadEntitlements);
      for (const vz::PlistDict& blob : *claimed) {
        for (const auto& [key, value] : blob) {
          if (!entitlement_granted(value, profile->entitlements.find(key))) return refusal(what, kBadEntitlements);
        }
      }
    }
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

std::string cms_der(CMS_ContentInfo* cms) {
  unsigned char* der = nullptr;
  const int len = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The DER of a CMS signature by `cert` over `content`, with the content
// inside (a profile).
std::string cms_signature(X509* cert, std::string_view content) {
  const SealIdentities& ids = seal_identities();
  vz::OpensslPtr<BIO, BIO_free_all> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  CmsPtr cms(CMS_sign(cert, ids.key.get(), nullptr, in.get(), CMS_BINARY));
  return cms_der(cms.get());
}

// One DER element of content shorter than 128 bytes.
std::string der_element(uint8_t tag, std::string_view content) {
  return std::string(1, char(tag)) + char(content.size()) + std::string(content);
}

// One DER element of any length.
std::string der_tlv(uint8_t tag, std::string_view content) {
  std::string out(1, char(tag));
  if (content.size() < 128) {
    out.push_back(char(content.size()));
  } else {
    std::string length;
    for (size_t n = content.size(); n; n >>= 8) length.insert(length.begin(), char(n & 0xFF));
    out.push_back(char(0x80 | length.size()));
    out += length;
  }
  return out + std::string(content);
}

std::string der_of(const vz::PlistDict& dict);

// An entitlement's value in DER, as a signer writes it.
std::string der_of(const vz::Plist& value) {
  if (const std::string* s = value.as_string()) return der_tlv(0x0C, *s);
  if (auto b = value.as_bool()) return der_tlv(0x01, std::string(1, *b ? '\xFF' : '\0'));
  if (auto u = value.as_uint()) {
    std::string bytes;
    for (uint64_t n = *u; n; n >>= 8) bytes.insert(bytes.begin(), char(n & 0xFF));
    if (bytes.empty() || (uint8_t(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
    return der_tlv(0x02, bytes);
  }
  if (const vz::PlistArray* a = value.as_array()) {
    std::string items;
    for (const vz::Plist& item : *a) items += der_of(item);
    return der_tlv(0x30, items);
  }
  if (const vz::PlistDict* d = value.as_dict()) return der_tlv(0x31, der_of(*d));
  return {};
}

// A dictionary's members in DER, sorted by key.
std::string der_of(const vz::PlistDict& dict) {
  std::map<std::string, std::string> members;
  for (const auto& [key, value] : dict) members[key] = der_tlv(0x30, der_tlv(0x0C, key) + der_of(value));
  std::string out;
  for (const auto& [key, member] : members) out += member;
  return out;
}

// The detached CMS signature of a code signature by `cert` over its primary
// CodeDirectory, naming the hashes of `directories` (the SHA-1 primary, then
// a SHA-256 one) as `how` says.
std::string code_signature_cms(X509* cert, const std::vector<std::string>& directories, AppSeal::CdHashes how) {
  const SealIdentities& ids = seal_identities();
  const std::string& primary = directories.front();
  vz::OpensslPtr<BIO, BIO_free_all> in(BIO_new_mem_buf(primary.data(), static_cast<int>(primary.size())));
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_DETACHED | CMS_PARTIAL));
  CMS_SignerInfo* si = cms ? CMS_add1_signer(cms.get(), cert, ids.key.get(), EVP_sha256(), CMS_BINARY | CMS_NOSMIMECAP)
                           : nullptr;
  if (!si) return {};
  if (how != AppSeal::CdHashes::Missing) {
    std::vector<std::string> digests{sha1(directories[0]), sha256(directories[1])};
    vz::PlistArray hashes;
    for (const std::string& d : digests) hashes.push_back(vz::Plist::data(d.substr(0, 20)));
    if (how == AppSeal::CdHashes::WrongList) hashes.back() = vz::Plist::data(sha1("another directory"));
    vz::PlistDict list;
    list.set("cdhashes", hashes);
    const std::string xml = vz::plist_to_xml(vz::Plist(list)).value();
    if (CMS_signed_add1_attr_by_txt(si, kCdHashesOid, V_ASN1_OCTET_STRING, xml.data(), int(xml.size())) != 1) return {};
    if (how == AppSeal::CdHashes::WrongDigests) digests.back() = sha256("another directory");
    vz::OpensslPtr<X509_ATTRIBUTE, X509_ATTRIBUTE_free> whole;
    for (size_t i = 0; i < digests.size(); ++i) {
      const std::string_view oid = i == 0 ? kSha1Oid : kSha256Oid;
      const std::string value = der_element(0x30, der_element(0x06, oid) + der_element(0x04, digests[i]));
      if (!whole) whole.reset(X509_ATTRIBUTE_create_by_txt(nullptr, kCdHashDigestsOid, V_ASN1_SEQUENCE,
                                                           reinterpret_cast<const unsigned char*>(value.data()),
                                                           int(value.size())));
      else if (X509_ATTRIBUTE_set1_data(whole.get(), V_ASN1_SEQUENCE, value.data(), int(value.size())) != 1)
        return {};
      if (!whole) return {};
    }
    if (CMS_signed_add1_attr(si, whole.get()) != 1) return {};
  }
  if (CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY | CMS_DETACHED) != 1) return {};
  return cms_der(cms.get());
}

std::string blob(uint32_t magic, std::string_view payload) {
  std::string out(8, '\0');
  put_be32(out, 0, magic);
  put_be32(out, 4, uint32_t(8 + payload.size()));
  return out + std::string(payload);
}

// A CodeDirectory of hash `type` (1: SHA-1, 2: SHA-256) over `code` in
// 4096-byte pages, with the special slots `special` (slot 1 first; nothing:
// left zero).
std::string code_directory(uint8_t type, const std::string& identifier, const std::string& team,
                           const std::vector<std::optional<std::string_view>>& special, std::string_view code) {
  constexpr uint32_t kPage = 4096;
  const uint32_t hash = type == 1 ? 20 : 32;
  const uint32_t pages = uint32_t((code.size() + kPage - 1) / kPage);
  const uint32_t ident_offset = 88, team_offset = ident_offset + uint32_t(identifier.size()) + 1;
  const uint32_t hash_offset = team_offset + uint32_t(team.size()) + 1 + uint32_t(special.size()) * hash;
  const uint32_t size = hash_offset + pages * hash;
  std::string cd(size, '\0');
  put_be32(cd, 0, kCodeDirectory);
  put_be32(cd, 4, size);
  put_be32(cd, 8, 0x20400);
  put_be32(cd, 16, hash_offset);
  put_be32(cd, 20, ident_offset);
  put_be32(cd, 24, uint32_t(special.size()));
  put_be32(cd, 28, pages);
  put_be32(cd, 32, uint32_t(code.size()));
  cd[36] = char(hash);
  cd[37] = char(type);
  cd[39] = 12;  // 4096-byte pages
  put_be32(cd, 48, team_offset);
  cd.replace(ident_offset, identifier.size(), identifier);
  cd.replace(team_offset, team.size(), team);
  auto digest = [&](std::string_view b) { return type == 1 ? sha1(b) : sha256(b); };
  for (size_t k = 1; k <= special.size(); ++k)
    if (special[k - 1]) cd.replace(hash_offset - k * hash, hash, digest(*special[k - 1]));
  for (uint32_t p = 0; p < pages; ++p) cd.replace(hash_offset + p * hash, hash, digest(code.substr(p * kPage, kPage)));
  return cd;
}

// A small arm64 executable with one page of code and an embedded signature
// as a signer writes it: a SHA-1 and a SHA-256 CodeDirectory with the
// Info.plist (unless left out), requirements, CodeResources and
// entitlements digests in their special slots, the requirements and
// entitlements blobs, and a CMS signature of them by `signer`.
std::string signed_executable(const std::string& identifier, std::string_view info, std::string_view resources,
                              const vz::PlistDict& entitlements, const std::optional<vz::PlistDict>& der,
                              X509* signer, const AppSeal& seal) {
  constexpr uint32_t kPage = 4096, kRoom = 32768;
  const std::string team = seal.code_team.empty() ? seal.team : seal.code_team;
  std::string file(kPage + kRoom, '\0');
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
  segment(104, "__LINKEDIT", kPage, kRoom);
  put_le32(file, 176, kLcCodeSignature);
  put_le32(file, 180, 16);
  put_le32(file, 184, kPage);
  put_le32(file, 188, kRoom);
  const std::string_view code = std::string_view(file).substr(0, kPage);

  const std::string requirements = blob(kRequirementsBlob, std::string("\0\0\0\0", 4));
  const std::string entitlements_blob = blob(kEntitlementsBlob, vz::plist_to_xml(vz::Plist(entitlements)).value());
  const std::string der_blob =
      der ? blob(kDerEntitlementsBlob, der_tlv(0x70, der_tlv(0x02, "\x01") + der_tlv(0xB0, der_of(*der)))) : "";
  std::vector<std::optional<std::string_view>> special(der ? kDerEntitlementsSlot : kEntitlementsSlot);
  if (seal.info_slot) special[kInfoSlot - 1] = info;
  special[kRequirementsSlot - 1] = requirements;
  special[kResourcesSlot - 1] = resources;
  special[kEntitlementsSlot - 1] = entitlements_blob;
  if (der) special[kDerEntitlementsSlot - 1] = der_blob;
  const std::vector<std::string> directories{code_directory(1, identifier, team, special, code),
                                             code_directory(2, identifier, team, special, code)};
  const std::string cms = code_signature_cms(signer, directories, seal.cdhashes);
  if (cms.empty()) return {};
  std::vector<std::pair<uint32_t, std::string>> blobs{{kCodeDirectorySlot, directories[0]},
                                                      {kRequirementsSlot, requirements},
                                                      {kEntitlementsSlot, entitlements_blob}};
  if (der) blobs.emplace_back(kDerEntitlementsSlot, der_blob);
  blobs.emplace_back(kAlternateDirectorySlot, directories[1]);
  blobs.emplace_back(kSignatureSlot, blob(kCmsBlob, cms));
  std::string sig(12 + 8 * blobs.size(), '\0');
  put_be32(sig, 0, kSuperBlob);
  put_be32(sig, 8, uint32_t(blobs.size()));
  for (size_t i = 0; i < blobs.size(); ++i) {
    put_be32(sig, 12 + 8 * i, blobs[i].first);
    put_be32(sig, 16 + 8 * i, uint32_t(sig.size()));
    sig += blobs[i].second;
  }
  put_be32(sig, 4, uint32_t(sig.size()));
  if (sig.size() > kRoom) return {};
  file.replace(kPage, sig.size(), sig);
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
  // The code of a bundle with a profile claims what the profile grants, its
  // own application identifier and whatever the seal adds.
  vz::PlistDict claimed;
  std::optional<vz::PlistDict> der;
  if (needs_profile) {
    vz::PlistDict entitlements;
    entitlements.set("application-identifier", seal.team + "." + (seal.app_id.empty() ? *id : seal.app_id));
    entitlements.set("com.apple.developer.team-identifier", seal.team);
    entitlements.set("get-task-allow", true);
    entitlements.set("keychain-access-groups", vz::PlistArray{seal.team + ".*"});
    for (const auto& [key, value] : seal.profile_entitlements) entitlements.set(key, value);
    claimed = entitlements;
    claimed.set("application-identifier", seal.team + "." + *id);
    for (const auto& [key, value] : seal.code_entitlements) claimed.set(key, value);
    if (seal.der_entitlements) {
      der = claimed;
      for (const auto& [key, value] : *seal.der_entitlements) der->set(key, value);
    }
    if (seal.profile) {
      vz::PlistDict profile;
      profile.set("ApplicationIdentifierPrefix", vz::PlistArray{seal.team});
      profile.set("DeveloperCertificates", vz::PlistArray{vz::Plist::data(cert_der(ids.developer.get()))});
      profile.set("Entitlements", entitlements);
      profile.set("ExpirationDate",
                  vz::PlistDate{std::chrono::time_point_cast<std::chrono::nanoseconds>(seal.expires)});
      if (seal.all_devices) profile.set("ProvisionsAllDevices", true);
      else profile.set("ProvisionedDevices", vz::PlistArray{seal.udid});
      profile.set("TeamIdentifier", vz::PlistArray{seal.team});
      Cert own_signer;
      X509* profile_signer = seal.trusted_profile ? ids.profile_signer.get() : ids.untrusted_profile_signer.get();
      if (seal.profile_root) {
        own_signer = issue_leaf_certificate(ids.key.get(), seal.profile_root->cert.get(), seal.profile_root->key.get(),
                                            "Test Profile Signer");
        profile_signer = own_signer.get();
      }
      write_whole(bundle / "embedded.mobileprovision",
                  cms_signature(profile_signer, vz::plist_to_xml(vz::Plist(profile)).value()));
    }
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
    if (omitted(rel)) continue;  // the Info.plist is sealed by the signature alone
    vz::PlistDict entry;
    entry.set("hash", vz::Plist::data(sha1(*content)));
    entry.set("hash2", vz::Plist::data(sha256(*content)));
    files2.set(rel, entry);
  }
  vz::PlistDict resources;
  resources.set("files", files);
  resources.set("files2", files2);
  const std::string resources_xml = vz::plist_to_xml(vz::Plist(resources)).value();
  write_whole(bundle / "_CodeSignature/CodeResources", resources_xml);
  write_whole(bundle / *exe,
              signed_executable(*id, *read_whole(bundle / "Info.plist"), resources_xml, claimed, der,
                                seal.listed_certificate ? ids.developer.get() : ids.stranger.get(), seal));
}

}  // namespace

std::optional<AppRefusal> check_app(const fs::path& app, const AppCheck& check) {
  return check_bundle(app, app.filename().string(), true, check, {});
}

void seal_app_for_phone(const fs::path& app, const AppSeal& seal) { seal_bundle(app, true, seal); }

}  // namespace fakes::phone
