// The embedded code signature of one Mach-O slice: page hashes, the SHA-1 and
// SHA-256 CodeDirectories, requirements, XML and DER entitlements, the CMS
// blob, packed into one superblob. Every integer in these blobs is big-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sealtide/error.hpp"
#include "vz/der.hpp"
#include "vz/plist.hpp"

namespace sealtide::signature {

enum class HashKind { Sha1, Sha256 };

inline constexpr size_t hash_size(HashKind k) { return k == HashKind::Sha1 ? 20 : 32; }

// One CodeDirectory as the CMS signer sees it.
struct CodeDirectoryView {
  std::string_view bytes;
  HashKind kind = HashKind::Sha256;
};

// Turns the CodeDirectories of a signature into the DER bytes of the CMS
// signature. Called concurrently from pool workers.
using CmsSignFn = std::function<vz::Result<std::string>(std::span<const CodeDirectoryView>)>;

inline constexpr uint32_t kSuperBlobMagic = 0xfade0cc0;
inline constexpr uint32_t kCodeDirectoryMagic = 0xfade0c02;
inline constexpr uint32_t kRequirementsMagic = 0xfade0c01;
inline constexpr uint32_t kEntitlementsMagic = 0xfade7171;
inline constexpr uint32_t kDerEntitlementsMagic = 0xfade7172;
inline constexpr uint32_t kCmsBlobMagic = 0xfade0b01;
inline constexpr uint64_t kPageSize = 4096;
inline constexpr size_t kPageEntrySize = 52;  // SHA-256 then SHA-1 of one page

struct SignatureInputs {
  std::string identifier;
  std::string team_id;
  std::string_view macho;
  std::string requirements;
  std::string entitlements_xml;
  uint64_t code_limit = 0;
  uint64_t exec_seg_base = 0;
  uint64_t exec_seg_limit = 0;
  uint64_t exec_seg_flags = 0;
  std::optional<std::string> entitlements_der;
  std::optional<std::string_view> info_plist;
  std::optional<std::string_view> code_resources;
  bool executable = false;
};

vz::Result<std::string> build_embedded_signature(const SignatureInputs& in, const CmsSignFn* signer,
                                                 uint64_t reservation);
// The same with the page table of hash_code_pages(in.macho, in.code_limit)
// computed beforehand.
vz::Result<std::string> build_embedded_signature(const SignatureInputs& in, const CmsSignFn* signer,
                                                 uint64_t reservation, std::span<const uint8_t> page_table);
// The page table of the first `code_limit` bytes of `code` (code_limit at
// most code.size()), on the pool unless the code is small.
std::vector<uint8_t> hash_code_pages(std::string_view code, uint64_t code_limit);
vz::Result<std::string> write_code_directory(const SignatureInputs& in, HashKind kind,
                                             std::span<const uint8_t> page_table, uint64_t page_count);
// Fills `table` (page_count entries of 52 bytes) for the first `code_limit`
// bytes of `code` in 64-page chunks on the pool.
void hash_pages_parallel(std::string_view code, uint64_t code_limit, std::span<uint8_t> table);
void hash_pages_sequential(std::string_view code, uint64_t code_limit, std::span<uint8_t> table);
uint64_t page_count_for(uint64_t code_limit);

uint64_t exec_segment_flags(const vz::PlistDict& entitlements, bool main_executable);
std::string empty_requirements_blob();
vz::Result<std::string> entitlements_xml(const vz::PlistDict& entitlements);
std::string entitlements_xml_blob(std::string_view xml);
vz::Result<std::string> entitlements_der_blob(const vz::PlistDict& entitlements);
vz::Result<std::string> cms_signature_blob(std::string_view cms, uint64_t reservation);
void append_digest(HashKind kind, std::string_view bytes, std::string& out);
// Writes the digest (hash_size(kind) bytes) to `out`. Safe from any thread;
// the algorithms are fetched once, so pool threads never contend on it.
void digest_into(HashKind kind, const void* data, size_t len, unsigned char* out);
std::string digest(HashKind kind, std::string_view bytes);

// DER pieces of the entitlements encoding.
using vz::der_encode_integer;
using vz::der_write_tlv;
vz::Result<std::string> der_encode_value(const vz::Plist& value, const std::string& key_path);
vz::Result<std::string> der_encode_dictionary(const vz::PlistDict& dict, const std::string& key_path);

// XML property list with the standard header and one tab per level, no
// newline after "</plist>".
vz::Result<std::string> plist_xml_tabbed(const vz::Plist& value);

}  // namespace sealtide::signature
