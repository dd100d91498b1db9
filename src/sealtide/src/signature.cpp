#include "sealtide/signature.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "vz/parallel.hpp"

namespace sealtide::signature {

namespace {

using error::macho_error;

void put32(std::string& out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
void put64(std::string& out, uint64_t v) {
  put32(out, uint32_t(v >> 32));
  put32(out, uint32_t(v));
}
void put8(std::string& out, uint8_t v) { out.push_back(char(v)); }

std::string wrap_blob(uint32_t magic, std::string_view payload) {
  std::string out;
  out.reserve(8 + payload.size());
  put32(out, magic);
  put32(out, uint32_t(8 + payload.size()));
  out.append(payload);
  return out;
}

void hash_page(std::string_view code, uint64_t page, uint64_t code_limit, uint8_t* entry) {
  uint64_t start = page * kPageSize;
  uint64_t len = std::min<uint64_t>(kPageSize, code_limit - start);
  const char* p = code.data() + start;
  digest_into(HashKind::Sha256, p, len, entry);
  digest_into(HashKind::Sha1, p, len, entry + 32);
}

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

constexpr uint64_t kChunkPages = 64;

}  // namespace

uint64_t page_count_for(uint64_t code_limit) { return (code_limit + kPageSize - 1) / kPageSize; }

void hash_pages_sequential(std::string_view code, uint64_t code_limit, std::span<uint8_t> table) {
  uint64_t pages = page_count_for(code_limit);
  for (uint64_t i = 0; i < pages; ++i) hash_page(code, i, code_limit, table.data() + i * kPageEntrySize);
}

void hash_pages_parallel(std::string_view code, uint64_t code_limit, std::span<uint8_t> table) {
  uint64_t pages = page_count_for(code_limit);
  uint64_t chunks = (pages + kChunkPages - 1) / kChunkPages;
  vz::parallel_for(uint64_t{0}, chunks, [&](uint64_t k) {
    uint64_t end = std::min(pages, (k + 1) * kChunkPages);
    for (uint64_t i = k * kChunkPages; i < end; ++i)
      hash_page(code, i, code_limit, table.data() + i * kPageEntrySize);
  });
}

void digest_into(HashKind kind, const void* data, size_t len, unsigned char* out) {
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local MdCtx ctx;
  EVP_MD* md = kind == HashKind::Sha1 ? sha1 : sha256;
  unsigned int n = 0;
  if (!md || !ctx.ctx || EVP_DigestInit_ex2(ctx.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.ctx, data, len) != 1 || EVP_DigestFinal_ex(ctx.ctx, out, &n) != 1) {
    // Only when the default provider is missing; the one-shot form still works.
    if (kind == HashKind::Sha1) SHA1(static_cast<const unsigned char*>(data), len, out);
    else SHA256(static_cast<const unsigned char*>(data), len, out);
  }
}

void append_digest(HashKind kind, std::string_view bytes, std::string& out) {
  unsigned char md[32];
  digest_into(kind, bytes.data(), bytes.size(), md);
  out.append(reinterpret_cast<char*>(md), hash_size(kind));
}

std::string digest(HashKind kind, std::string_view bytes) {
  std::string out;
  append_digest(kind, bytes, out);
  return out;
}

vz::Result<std::string> write_code_directory(const SignatureInputs& in, HashKind kind,
                                             std::span<const uint8_t> page_table, uint64_t page_count) {
  const uint32_t h = uint32_t(hash_size(kind));
  const uint32_t s = in.executable ? 7 : 5;
  const uint64_t n = in.identifier.size(), t = in.team_id.size();
  const uint64_t hash_offset = 90 + n + t + uint64_t(s) * h;
  const uint64_t length = hash_offset + page_count * h;
  if (length > UINT32_MAX) return macho_error(error::kMemoryPath, "CodeDirectory exceeds u32 length");
  if (in.executable && !in.entitlements_der)
    return macho_error(error::kMemoryPath, "executable signatures require DER entitlements");

  std::string out;
  out.reserve(length);
  put32(out, kCodeDirectoryMagic);
  put32(out, uint32_t(length));
  put32(out, 0x20400);
  put32(out, 0);
  put32(out, uint32_t(hash_offset));
  put32(out, 88);
  put32(out, s);
  put32(out, uint32_t(page_count));
  bool small = in.code_limit < (uint64_t(1) << 32);
  put32(out, small ? uint32_t(in.code_limit) : 0);
  put8(out, uint8_t(h));
  put8(out, kind == HashKind::Sha1 ? 1 : 2);
  put8(out, 0);
  put8(out, 12);
  put32(out, 0);
  put32(out, 0);
  put32(out, uint32_t(89 + n));
  put32(out, 0);
  put64(out, small ? 0 : in.code_limit);
  put64(out, in.exec_seg_base);
  put64(out, in.exec_seg_limit);
  put64(out, in.exec_seg_flags);
  out.append(in.identifier);
  out.push_back('\0');
  out.append(in.team_id);
  out.push_back('\0');

  auto slot = [&](const std::optional<std::string_view>& item) {
    if (item) append_digest(kind, *item, out);
    else out.append(h, '\0');
  };
  if (in.executable) {
    slot(std::string_view(*in.entitlements_der));  // 7
    slot(std::nullopt);                            // 6
  }
  slot(std::string_view(in.entitlements_xml));  // 5
  slot(std::nullopt);                           // 4
  slot(in.code_resources);                      // 3
  slot(std::string_view(in.requirements));      // 2
  slot(in.info_plist);                          // 1

  for (uint64_t i = 0; i < page_count; ++i) {
    const uint8_t* entry = page_table.data() + i * kPageEntrySize;
    if (kind == HashKind::Sha256) out.append(reinterpret_cast<const char*>(entry), 32);
    else out.append(reinterpret_cast<const char*>(entry + 32), 20);
  }
  return out;
}

std::vector<uint8_t> hash_code_pages(std::string_view code, uint64_t code_limit) {
  std::vector<uint8_t> table(page_count_for(code_limit) * kPageEntrySize);
  if (code_limit >= 28673) hash_pages_parallel(code, code_limit, table);
  else hash_pages_sequential(code, code_limit, table);
  return table;
}

vz::Result<std::string> build_embedded_signature(const SignatureInputs& in, const CmsSignFn* signer,
                                                 uint64_t reservation) {
  if (in.code_limit > in.macho.size())
    return macho_error(error::kMemoryPath,
                       fmt::format("code limit {} exceeds Mach-O length {}", in.code_limit, in.macho.size()));
  return build_embedded_signature(in, signer, reservation, hash_code_pages(in.macho, in.code_limit));
}

vz::Result<std::string> build_embedded_signature(const SignatureInputs& in, const CmsSignFn* signer,
                                                 uint64_t reservation, std::span<const uint8_t> table) {
  if (in.code_limit > in.macho.size())
    return macho_error(error::kMemoryPath,
                       fmt::format("code limit {} exceeds Mach-O length {}", in.code_limit, in.macho.size()));
  const uint64_t pages = page_count_for(in.code_limit);
  if (table.size() != pages * kPageEntrySize)
    return macho_error(error::kMemoryPath, "page table does not match the code limit");

  std::optional<vz::Result<std::string>> cd1, cd256;
  auto w1 = [&] { cd1.emplace(write_code_directory(in, HashKind::Sha1, table, pages)); };
  auto w256 = [&] { cd256.emplace(write_code_directory(in, HashKind::Sha256, table, pages)); };
  if (pages > 7 || (in.code_resources && in.code_resources->size() >= 65536)) {
    vz::parallel_invoke(w1, w256);
  } else {
    w1();
    w256();
  }
  if (!*cd1) return std::move(*cd1).error();
  if (!*cd256) return std::move(*cd256).error();

  std::optional<std::string> cms_blob;
  if (signer && *signer) {
    CodeDirectoryView views[2] = {{**cd1, HashKind::Sha1}, {**cd256, HashKind::Sha256}};
    VZ_TRY(std::string cms, (*signer)(std::span<const CodeDirectoryView>(views, 2)));
    VZ_TRY(cms_blob, cms_signature_blob(cms, reservation));
  }

  struct Entry {
    uint32_t type;
    const std::string* blob;
  };
  std::vector<Entry> entries;
  entries.push_back({0, &**cd1});
  entries.push_back({2, &in.requirements});
  entries.push_back({5, &in.entitlements_xml});
  if (in.entitlements_der) entries.push_back({7, &*in.entitlements_der});
  entries.push_back({0x1000, &**cd256});
  if (cms_blob) entries.push_back({0x10000, &*cms_blob});

  uint64_t total = 12 + 8 * entries.size();
  for (auto& e : entries) total += e.blob->size();
  if (total > UINT32_MAX) return macho_error(error::kMemoryPath, "code signature size exceeds u32");
  std::string out;
  out.reserve(total);
  put32(out, kSuperBlobMagic);
  put32(out, uint32_t(total));
  put32(out, uint32_t(entries.size()));
  uint64_t offset = 12 + 8 * entries.size();
  for (auto& e : entries) {
    put32(out, e.type);
    put32(out, uint32_t(offset));
    offset += e.blob->size();
  }
  for (auto& e : entries) out.append(*e.blob);
  return out;
}

uint64_t exec_segment_flags(const vz::PlistDict& entitlements, bool main_executable) {
  static constexpr std::pair<std::string_view, uint64_t> kBits[] = {
      {"get-task-allow", 0x10},
      {"run-unsigned-code", 0x10},
      {"com.apple.private.cs.debugger", 0x20},
      {"dynamic-codesigning", 0x40},
      {"com.apple.private.skip-library-validation", 0x80},
      {"com.apple.private.amfi.can-load-cdhash", 0x100},
      {"com.apple.private.amfi.can-execute-cdhash", 0x200},
  };
  uint64_t flags = main_executable ? 1 : 0;
  for (auto& [key, bit] : kBits) {
    const vz::Plist* v = entitlements.find(key);
    if (v && v->as_bool() == std::optional<bool>(true)) flags |= bit;
  }
  return flags;
}

std::string empty_requirements_blob() {
  std::string out;
  put32(out, kRequirementsMagic);
  put32(out, 12);
  put32(out, 0);
  return out;
}

vz::Result<std::string> plist_xml_tabbed(const vz::Plist& value) {
  auto written = vz::plist_to_xml(value);
  if (!written) return error::plist_error(std::move(written).error());
  std::string xml = std::move(written).value();
  while (!xml.empty() && xml.back() == '\n') xml.pop_back();
  return xml;
}

vz::Result<std::string> entitlements_xml(const vz::PlistDict& entitlements) {
  return plist_xml_tabbed(vz::Plist(entitlements));
}

std::string entitlements_xml_blob(std::string_view xml) { return wrap_blob(kEntitlementsMagic, xml); }

vz::Result<std::string> der_encode_value(const vz::Plist& value, const std::string& key_path) {
  if (auto* s = value.as_string()) return der_write_tlv(0x0C, *s);
  if (auto b = value.as_bool()) return der_write_tlv(0x01, std::string(1, *b ? char(0xFF) : char(0x00)));
  if (value.is_int()) {
    auto u = value.as_uint();
    if (!u) return error::unsupported_entitlement(key_path);
    return der_encode_integer(*u);
  }
  if (auto* a = value.as_array()) {
    std::string content;
    for (size_t i = 0; i < a->size(); ++i) {
      VZ_TRY(std::string e, der_encode_value((*a)[i], fmt::format("{}[{}]", key_path, i)));
      content += e;
    }
    return der_write_tlv(0x30, content);
  }
  if (auto* d = value.as_dict()) {
    VZ_TRY(std::string members, der_encode_dictionary(*d, key_path));
    return der_write_tlv(0x31, members);
  }
  return error::unsupported_entitlement(key_path);
}

vz::Result<std::string> der_encode_dictionary(const vz::PlistDict& dict, const std::string& key_path) {
  std::vector<std::pair<std::string_view, std::string>> members;
  members.reserve(dict.size());
  for (const auto& [key, value] : dict) {
    VZ_TRY(std::string v, der_encode_value(value, key_path + "." + key));
    members.emplace_back(key, der_write_tlv(0x30, der_write_tlv(0x0C, key) + v));
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& m : members) out += m.second;
  return out;
}

vz::Result<std::string> entitlements_der_blob(const vz::PlistDict& entitlements) {
  VZ_TRY(std::string members, der_encode_dictionary(entitlements, "$"));
  std::string der = der_write_tlv(0x70, der_encode_integer(1) + der_write_tlv(0xB0, members));
  return wrap_blob(kDerEntitlementsMagic, der);
}

vz::Result<std::string> cms_signature_blob(std::string_view cms, uint64_t reservation) {
  uint64_t actual = 8 + cms.size();
  if (actual > reservation) return error::signature_too_large(actual, reservation);
  return wrap_blob(kCmsBlobMagic, cms);
}

}  // namespace sealtide::signature
