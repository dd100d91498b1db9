/*
 * Checks the signature builder from its small encoders up to whole superblobs, reading results
 * back as raw big-endian fields. The inputs helper fills a SignatureInputs with fixed identifiers
 * and empty entitlements, and tests vary only the Mach-O bytes, the code limit and the executable
 * flag. Later tests pass these to build_embedded_signature, with or without a signer callback, and
 * compare index entries, directory fields and error texts.
 */
#include <gtest/gtest.h>

#include <random>

#include <tbb/global_control.h>

#include "sealtide/signature.hpp"
#include "verifier.hpp"

using namespace sealtide::signature;
using sealtide::error::CodeSignError;

namespace {

// Each byte goes through uint8_t first, so values of 0x80 and above aren't sign-extended into the
// higher bits. The caller must make sure o + 3 is inside the view.
uint32_t be32(std::string_view b, size_t o) {
  return uint32_t(uint8_t(b[o])) << 24 | uint32_t(uint8_t(b[o + 1])) << 16 | uint32_t(uint8_t(b[o + 2])) << 8 |
         uint8_t(b[o + 3]);
}

vz::PlistDict dict(std::initializer_list<std::pair<std::string, vz::Plist>> items) {
  vz::PlistDict d;
  for (auto& [k, v] : items) d.set(k, v);
  return d;
}

// The limit is taken as given, even past the end of macho, which the error tests rely on. DER
// entitlements are set only for executables.
SignatureInputs inputs(std::string_view macho, uint64_t limit, bool executable) {
  SignatureInputs in;
  in.identifier = "com.example.app";
  in.team_id = "TEAM123456";
  in.macho = macho;
  in.requirements = empty_requirements_blob();
  in.entitlements_xml = entitlements_xml_blob(*entitlements_xml({}));
  in.code_limit = limit;
  if (executable) in.entitlements_der = *entitlements_der_blob({});
  in.executable = executable;
  return in;
}

// Superblob index entries as (type, offset).
std::vector<uint32_t> blob_types(std::string_view sb) {
  std::vector<uint32_t> out;
  // The entry count is at offset 8 and 8-byte entries start at 12, so entry 1 has its type at 20
  // and its offset at 24.
  for (uint32_t i = 0; i < be32(sb, 8); ++i) out.push_back(be32(sb, 12 + 8 * i));
  return out;
}

}  // namespace

TEST(DerEntitlementsTest, KnownVector) {
  auto blob = entitlements_der_blob(dict({{"get-task-allow", true}}));
  ASSERT_TRUE(blob) << blob.error().message();
  std::string want = std::string("\x70\x1a\x02\x01\x01\xb0\x15\x30\x13\x0c\x0e", 11) + "get-task-allow" +
                     std::string("\x01\x01\xff", 3);
  EXPECT_EQ(want.size(), 28u);
  // The first 8 bytes are the blob header, so 11 + 14 + 3 = 28 bytes of DER give a total length of
  // 36.
  EXPECT_EQ(blob->substr(8), want);
  EXPECT_EQ(be32(*blob, 0), 0xfade7172u);
  EXPECT_EQ(be32(*blob, 4), 36u);
}

// Keys are listed out of order, and "app" is a prefix of "application-identifier", so the
// comparison fails if the encoder keeps insertion order or mishandles prefixes.
TEST(DerEntitlementsTest, SortsMembersAndMatchesIndependentEncoder) {
  vz::PlistDict nested = dict({{"z", 1}, {"a", vz::PlistArray{"x", "y"}}});
  vz::PlistDict d = dict({{"keychain-access-groups", vz::PlistArray{"T.com.x"}},
                          {"application-identifier", "T.com.x"},
                          {"app", false},
                          {"big", uint64_t(0x8000000000000000ull)},
                          {"zero", 0},
                          {"nested", nested}});
  auto blob = entitlements_der_blob(d);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->substr(8), sealtide_test::expected_der_entitlements(d));
  EXPECT_EQ(der_encode_integer(0), std::string("\x02\x01\x00", 3));
  // DER integers are signed: 128 as the single byte 0x80 would read as negative, so a zero byte
  // goes in front.
  EXPECT_EQ(der_encode_integer(128), std::string("\x02\x02\x00\x80", 4));
  // Lengths above 127 need the long form: 0x81 announces one length byte, and 200 is 0xc8.
  EXPECT_EQ(der_write_tlv(0x04, std::string(200, 'a')).substr(0, 3), std::string("\x04\x81\xc8", 3));
}

TEST(DerEntitlementsTest, UnsupportedValuesNameTheirKeyPath) {
  struct Case {
    vz::PlistDict d;
    const char* path;
  };
  // The path starts at "$", adds ".key" for each dictionary level and a zero-based "[index]" for
  // arrays, so the third group is $.groups[2]. Reals, data and negative integers are the rejected
  // values.
  Case cases[] = {
      {dict({{"a", dict({{"b", 1.5}})}}), "$.a.b"},
      {dict({{"groups", vz::PlistArray{"x", "y", vz::Plist::data("z")}}}), "$.groups[2]"},
      {dict({{"n", -1}}), "$.n"},
  };
  for (auto& c : cases) {
    auto r = entitlements_der_blob(c.d);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CodeSignError::UnsupportedEntitlement));
    EXPECT_EQ(r.error().message(), std::string("unsupported entitlement value for key ") + c.path);
  }
}

TEST(SignatureBlobTest, EntitlementsXmlHasNoTrailingNewline) {
  auto xml = entitlements_xml(dict({{"a", dict({{"b", true}})}}));
  ASSERT_TRUE(xml);
  EXPECT_EQ(xml->substr(0, 5), "<?xml");
  EXPECT_NE(xml->find("\n\t<key>a</key>\n\t<dict>\n\t\t<key>b</key>\n\t\t<true/>"), std::string::npos);
  EXPECT_EQ(xml->substr(xml->size() - 8), "</plist>");
}

// The 8-byte header counts toward the reservation and the bound is inclusive: 92 + 8 = 100 fits,
// 93 + 8 = 101 doesn't.
TEST(SignatureBlobTest, CmsBlobReservation) {
  EXPECT_TRUE(cms_signature_blob(std::string(100 - 8, 'c'), 100));
  auto r = cms_signature_blob(std::string(100 - 7, 'c'), 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CodeSignError::SignatureTooLarge));
  EXPECT_EQ(sealtide::error::fields(r.error())->actual, 101u);
  EXPECT_EQ(sealtide::error::fields(r.error())->reserved, 100u);
}

TEST(SignatureBlobTest, ExecSegmentFlags) {
  EXPECT_EQ(exec_segment_flags({}, false), 0u);
  EXPECT_EQ(exec_segment_flags({}, true), 1u);
  EXPECT_EQ(exec_segment_flags(dict({{"get-task-allow", true}, {"dynamic-codesigning", true}}), true), 0x51u);
  // Only a boolean true sets a flag. The string "true" and a false value leave just the executable
  // bit.
  EXPECT_EQ(exec_segment_flags(dict({{"get-task-allow", "true"}, {"run-unsigned-code", false}}), true), 1u);
  // Entitlement bits don't depend on the executable argument, which contributes only the lowest
  // bit.
  EXPECT_EQ(exec_segment_flags(dict({{"com.apple.private.amfi.can-execute-cdhash", true}}), false), 0x200u);
}

// The limit, not the 100-byte Mach-O length, decides how many pages are hashed, so zero gives no
// code slots. A null signer leaves out the 0x10000 entry.
TEST(SignatureBuildTest, CodeLimitZeroAndLibraryLayout) {
  std::string macho(100, 'm');
  auto in = inputs(macho, 0, false);
  auto sb = build_embedded_signature(in, nullptr, 16384);
  ASSERT_TRUE(sb) << sb.error().message();
  EXPECT_EQ(blob_types(*sb), (std::vector<uint32_t>{0, 2, 5, 0x1000}));
  uint32_t cd_off = be32(*sb, 16);
  // 15 and 10 are the identifier and team lengths, and five 20-byte SHA-1 digests fill the special
  // slots: 90 + 15 + 10 + 100 = 215.
  EXPECT_EQ(be32(*sb, cd_off + 4), 90 + 15 + 10 + 5 * 20u);
  EXPECT_EQ(be32(*sb, cd_off + 24), 5u);
  EXPECT_EQ(be32(*sb, cd_off + 28), 0u);
  EXPECT_EQ(be32(*sb, 4), sb->size());
}

TEST(SignatureBuildTest, ExecutableHasSevenSlotsAndDerBlob) {
  std::string macho(5000, 'm');
  auto in = inputs(macho, 4096, true);
  auto sb = build_embedded_signature(in, nullptr, 16384);
  ASSERT_TRUE(sb);
  EXPECT_EQ(blob_types(*sb), (std::vector<uint32_t>{0, 2, 5, 7, 0x1000}));
  // The executable flag stays set while its DER blob is removed, a combination the builder must
  // refuse.
  in.entitlements_der.reset();
  auto missing = build_embedded_signature(in, nullptr, 16384);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Mach-O error in <memory>: executable signatures require DER entitlements");
}

TEST(SignatureBuildTest, CodeLimitBeyondLength) {
  std::string macho(10, 'm');
  auto r = build_embedded_signature(inputs(macho, 11, false), nullptr, 16384);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Mach-O error in <memory>: code limit 11 exceeds Mach-O length 10");
}

TEST(SignatureBuildTest, HugeCodeLimitUses64BitField) {
  auto in = inputs("", uint64_t(1) << 32, false);
  // Called directly because build_embedded_signature rejects a limit beyond the Mach-O length, and
  // this one avoids allocating 4 GiB.
  auto cd = write_code_directory(in, HashKind::Sha256, {}, 0);
  ASSERT_TRUE(cd);
  // 2^32 doesn't fit in the 32-bit field, which is written as zero. The 64-bit field at 56 holds
  // it as high word 1 and low word 0.
  EXPECT_EQ(be32(*cd, 32), 0u);
  EXPECT_EQ(be32(*cd, 56), 1u);
  EXPECT_EQ(be32(*cd, 60), 0u);
}

TEST(SignatureBuildTest, PageHashesSameSequentialParallelAndAnyThreadCount) {
  // The limits sit around a page boundary: 28672 is 7 * 4096, and one byte more needs an eighth,
  // partial page. Random content makes a swapped or skipped page show up in the hashes, and the
  // fixed seed keeps runs repeatable.
  std::string code(28673 + 300000, '\0');
  std::mt19937 rng(7);
  for (auto& c : code) c = char(rng());
  for (uint64_t limit : {uint64_t(28672), uint64_t(28673), uint64_t(code.size())}) {
    uint64_t pages = page_count_for(limit);
    std::vector<uint8_t> seq(pages * kPageEntrySize), par(pages * kPageEntrySize);
    hash_pages_sequential(code, limit, seq);
    hash_pages_parallel(code, limit, par);
    EXPECT_EQ(seq, par) << limit;
  }
  EXPECT_EQ(page_count_for(28673), 8u);
  std::string first;
  for (int threads : {1, 2, 5}) {
    // The cap lasts only as long as gc, so each iteration sets its own. The single-threaded result
    // comes first and is the reference for 2 and 5 threads.
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
    auto sb = build_embedded_signature(inputs(code, code.size(), false), nullptr, 16384);
    ASSERT_TRUE(sb);
    if (first.empty()) first = *sb;
    EXPECT_EQ(*sb, first) << threads;
  }
}

TEST(SignatureBuildTest, SignerSeesBothDirectoriesAndErrorsPassThrough) {
  std::string macho(9000, 'q');
  std::vector<HashKind> kinds;
  CmsSignFn signer = [&](std::span<const CodeDirectoryView> v) -> vz::Result<std::string> {
    for (auto& x : v) kinds.push_back(x.kind);
    // Not valid CMS, which shows that the builder embeds the signer's bytes without parsing them.
    return std::string(50, 'S');
  };
  auto sb = build_embedded_signature(inputs(macho, 9000, false), &signer, 16384);
  ASSERT_TRUE(sb);
  // kinds grows on every call, so an exact match also proves the signer ran once, with SHA-1
  // before SHA-256.
  EXPECT_EQ(kinds, (std::vector<HashKind>{HashKind::Sha1, HashKind::Sha256}));
  EXPECT_EQ(blob_types(*sb).back(), 0x10000u);
  CmsSignFn failing = [](std::span<const CodeDirectoryView>) -> vz::Result<std::string> {
    return sealtide::error::cms_error("no key");
  };
  auto r = build_embedded_signature(inputs(macho, 9000, false), &failing, 16384);
  ASSERT_FALSE(r);
  // The signer's error comes back unchanged, with no extra prefix from the builder.
  EXPECT_EQ(r.error().message(), "CMS signing error: no key");
}
