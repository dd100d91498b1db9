/*
 * Signs Mach-O files and checks the result with an independent reader, with otool and by looking
 * at single header fields. Inputs come from linked fixtures or are built byte by byte with
 * tiny_macho and fat_of, then go through sign_bytes or directly through sign_macho_file in a
 * temporary folder. verify_signed_macho compares the output with what expected_for derives from
 * the same request. Tests of refused input also check that the file kept its bytes, and several
 * that no other file was left in the folder.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>

#include <tbb/global_control.h>

#include "fixtures.hpp"
#include "sealtide/cms.hpp"
#include "sealtide/macho.hpp"
#include "verifier.hpp"

using namespace sealtide;
using namespace sealtide_test;
using sealtide::error::CodeSignError;

namespace {

// The casts to uint8_t matter: a plain char may be signed, and a byte of 0x80 or more would then
// spread ones over the higher bits. The offset is not checked, so the caller must know that four
// bytes exist there.
uint32_t le32(std::string_view b, size_t o) {
  return uint8_t(b[o]) | uint32_t(uint8_t(b[o + 1])) << 8 | uint32_t(uint8_t(b[o + 2])) << 16 |
         uint32_t(uint8_t(b[o + 3])) << 24;
}
// Fat headers are big-endian while the thin headers in these tests are little-endian, so both
// readers are needed.
uint32_t be32(std::string_view b, size_t o) {
  return uint32_t(uint8_t(b[o])) << 24 | uint32_t(uint8_t(b[o + 1])) << 16 | uint32_t(uint8_t(b[o + 2])) << 8 |
         uint8_t(b[o + 3]);
}
void put_le32(std::string& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = char(v >> (8 * i));
}
void put_le64(std::string& b, size_t o, uint64_t v) {
  put_le32(b, o, uint32_t(v));
  put_le32(b, o + 4, uint32_t(v >> 32));
}

// Built once and shared by the tests. The signing time is fixed, so signing the same input again
// can give the same bytes; the comparisons between runs, thread counts and signing paths depend on
// that.
const signature::CmsSigner& signer() {
  static const signature::CmsSigner s = [] {
    auto r = signature::CmsSigner::create(test_ca().leaf_key_pem, test_ca().leaf_pem,
                                          {test_ca().intermediate_pem, test_ca().root_pem},
                                          signature::SigningTime{1767225600, 0});
    return std::move(r).value();
  }();
  return s;
}

vz::PlistDict app_entitlements() {
  vz::PlistDict d;
  d.set("application-identifier", "TEAM123456.com.example.app");
  d.set("com.apple.developer.team-identifier", "TEAM123456");
  d.set("get-task-allow", true);
  d.set("keychain-access-groups", vz::PlistArray{"TEAM123456.*"});
  return d;
}

// Gives every test the same baseline, which it may then change. With with_cms false the signer
// stays unset, and a test can put in its own callback.
macho::MachoSignRequest request(bool with_cms = true) {
  macho::MachoSignRequest r;
  r.identifier = "com.example.app";
  r.team_id = "TEAM123456";
  r.entitlements = app_entitlements();
  r.info_plist = "info plist bytes";
  r.code_resources = "code resources bytes";
  if (with_cms) r.cms_signer = signer().as_fn();
  return r;
}

// Derive this from the request after its last change, since the values are copied here. A CMS
// signature is expected exactly when the request carries a signer.
ExpectedSignature expected_for(const macho::MachoSignRequest& r) {
  ExpectedSignature e;
  e.identifier = r.identifier;
  e.team_id = r.team_id;
  e.entitlements = r.entitlements;
  e.info_plist = r.info_plist;
  e.code_resources = r.code_resources;
  e.cms = static_cast<bool>(r.cms_signer);
  e.trust_root_pem = test_ca().root_pem;
  return e;
}

// Signs `bytes` as a file and returns the result (or the error).
vz::Result<std::string> sign_bytes(const std::string& bytes, const macho::MachoSignRequest& r) {
  TempDir dir;
  write_bytes(dir / "bin", bytes);
  VZ_TRY_STATUS(macho::sign_macho_file(dir / "bin", r));
  return read_bytes(dir / "bin");
}

// A 64-bit executable made by hand: __TEXT with one section of the given
// type at `section_offset`, and __LINKEDIT.
std::string tiny_macho(uint32_t section_type, uint32_t section_offset) {
  // One page of 4096 bytes for __TEXT and 32 bytes for __LINKEDIT. Many tests patch this layout by
  // fixed offsets, so moving anything here breaks them.
  std::string s(4128, '\0');
  put_le32(s, 0, 0xfeedfacf);
  put_le32(s, 4, 0x0100000c);
  put_le32(s, 12, 2);
  put_le32(s, 16, 2);
  // The commands take 152 + 72 = 224 bytes. After the 32-byte header they end at offset 256, where
  // a new command would go.
  put_le32(s, 20, 152 + 72);
  // Writes the fields shared by both segments: command, size, name, memory size, file offset and
  // file size. The name is copied without a terminator because the buffer is already zero.
  auto segment = [&](size_t o, uint32_t cmdsize, const char* name, uint64_t fileoff, uint64_t filesize) {
    put_le32(s, o, 0x19);
    put_le32(s, o + 4, cmdsize);
    memcpy(&s[o + 8], name, strlen(name));
    put_le64(s, o + 32, 4096);
    put_le64(s, o + 40, fileoff);
    put_le64(s, o + 48, filesize);
  };
  segment(32, 152, "__TEXT", 0, 4096);
  // The section count sits 64 bytes into the segment command. One section of 80 bytes after the
  // 72-byte command gives the 152 passed above.
  put_le32(s, 32 + 64, 1);
  size_t sect = 32 + 72;
  memcpy(&s[sect], "__text", 6);
  memcpy(&s[sect + 16], "__TEXT", 6);
  put_le64(s, sect + 40, 16);
  put_le32(s, sect + 48, section_offset);
  put_le32(s, sect + 64, section_type);
  segment(32 + 152, 72, "__LINKEDIT", 4096, 32);
  return s;
}

// Needs llvm-otool-14 on the search path; an exit code other than 0 fails the calling test and
// prints what was captured.
std::string otool(const std::string& bytes) {
  TempDir dir;
  write_bytes(dir / "bin", bytes);
  std::string out;
  EXPECT_EQ(run_command("llvm-otool-14 -l " + (dir / "bin").string(), &out), 0) << out;
  return out;
}

}  // namespace

TEST(MachoSignTest, EveryFixtureKindVerifiesAndReadsWithOtool) {
  for (MachoKind kind : {MachoKind::Exe64, MachoKind::Exe64Signed, MachoKind::Exe32, MachoKind::Dylib64,
                         MachoKind::Dylib32, MachoKind::FatExe, MachoKind::FatDylib}) {
    SCOPED_TRACE(int(kind));
    auto req = request();
    auto signed_bytes = sign_bytes(macho_fixture(kind), req);
    ASSERT_TRUE(signed_bytes) << signed_bytes.error().message();
    auto report = verify_signed_macho(*signed_bytes, expected_for(req));
    EXPECT_TRUE(report.ok()) << report.text();
    EXPECT_FALSE(report.slices.empty());
    for (auto& slice : report.slices) {
      // Leaf, intermediate and root from the shared signer.
      EXPECT_EQ(slice.cms_certificates, 3u);
      EXPECT_TRUE(slice.cms_has_signing_time);
      EXPECT_EQ(slice.cms_cdhashes.size(), 2u);
      if (slice.executable) {
        EXPECT_EQ(slice.exec_seg_flags, 0x11u);
      }
    }
    std::string listing = otool(*signed_bytes);
    EXPECT_NE(listing.find("LC_CODE_SIGNATURE"), std::string::npos);
    EXPECT_NE(listing.find("__LINKEDIT"), std::string::npos);

    // Signing the signed file again reuses its room.
    auto again = sign_bytes(*signed_bytes, req);
    ASSERT_TRUE(again) << again.error().message();
    // Equal size shows that the second run wrote into the existing room instead of adding another
    // one behind it.
    EXPECT_EQ(again->size(), signed_bytes->size());
    EXPECT_TRUE(verify_signed_macho(*again, expected_for(req)).ok());
  }
}

TEST(MachoSignTest, InsertsCodeSignatureCommandAfterLoadCommands) {
  const std::string& orig = macho_fixture(MachoKind::Exe64);
  auto out = sign_bytes(orig, request());
  ASSERT_TRUE(out);
  // The command count grows by one and the size of the commands by 16, the length of an
  // LC_CODE_SIGNATURE command. The original values are read from the fixture, so the test holds
  // for any number of commands it was linked with.
  EXPECT_EQ(le32(*out, 16), le32(orig, 16) + 1);
  EXPECT_EQ(le32(*out, 20), le32(orig, 20) + 16);
  size_t at = 32 + le32(orig, 20);
  EXPECT_EQ(le32(*out, at), 0x1du);
  EXPECT_EQ(le32(*out, at + 4), 16u);
  uint32_t dataoff = le32(*out, at + 8);
  // The signature starts at the old file end rounded up to 16: 4128 would stay 4128, while 4129
  // would become 4144. Its size then has to reach exactly to the new end of the file.
  EXPECT_EQ(dataoff, (orig.size() + 15) / 16 * 16);
  EXPECT_EQ(out->size(), dataoff + le32(*out, at + 12));
  std::string listing = otool(*out);
  EXPECT_NE(listing.find("dataoff " + std::to_string(dataoff)), std::string::npos) << listing;
}

TEST(MachoSignTest, NewRoomIsEstimatedFromTheWholeSlice) {
  // Bytes after __LINKEDIT are dropped, but a slice without LC_CODE_SIGNATURE
  // has its room estimated with its whole length: two more pages here.
  std::string plain = tiny_macho(0, 272);
  auto a = sign_bytes(plain, request());
  auto b = sign_bytes(plain + std::string(8192, 't'), request());
  ASSERT_TRUE(a && b);
  // Start of the new command, 256. Its offset field is at 264 and its size field at 268.
  const size_t at = 32 + 152 + 72;
  EXPECT_EQ(le32(*a, at + 8), 4128u);
  EXPECT_EQ(le32(*b, at + 8), 4128u);
  // Each 4096-byte page has one hash in each of two code directories, 20 bytes for SHA-1 and 32
  // for SHA-256. The 8192 extra bytes are two pages, so the room is 2 * 52 = 104 bytes larger,
  // although the signature offset stays at 4128.
  EXPECT_EQ(le32(*b, at + 12), le32(*a, at + 12) + 2 * 52);
  EXPECT_EQ(b->size(), a->size() + 2 * 52);
}

TEST(MachoSignTest, WithoutCmsSignerNoCmsBlob) {
  // The derived expectation then has cms set to false, so the reader is told to expect no CMS
  // signature.
  auto req = request(false);
  auto out = sign_bytes(macho_fixture(MachoKind::Exe64), req);
  ASSERT_TRUE(out);
  auto report = verify_signed_macho(*out, expected_for(req));
  EXPECT_TRUE(report.ok()) << report.text();
}

TEST(MachoSignTest, LargerSignatureGrowsTheRoomAtTheEnd) {
  auto small = sign_bytes(macho_fixture(MachoKind::Exe64), request());
  ASSERT_TRUE(small);
  auto req = request();
  // The values alone add 400 * 40 = 16000 bytes of entitlements. The input already has a signature
  // room, so this takes the path that enlarges an existing room rather than creating one.
  for (int i = 0; i < 400; ++i) req.entitlements.set("com.example.key" + std::to_string(i), std::string(40, 'v'));
  auto big = sign_bytes(*small, req);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_GT(big->size(), small->size());
  auto report = verify_signed_macho(*big, expected_for(req));
  EXPECT_TRUE(report.ok()) << report.text();
}

TEST(MachoSignTest, ReservationGrowsWhenCmsDoesNotFit) {
  // Counts the attempts. It is atomic because the callback may run on a worker thread.
  std::atomic<int> calls{0};
  auto req = request(false);
  req.cms_signer = [&](std::span<const signature::CodeDirectoryView>) -> vz::Result<std::string> {
    ++calls;
    return std::string(20000, 'c');
  };
  auto out = sign_bytes(macho_fixture(MachoKind::Exe64), req);
  ASSERT_TRUE(out) << out.error().message();
  // The first result of 20000 bytes does not fit and the second attempt has a larger reservation.
  // A signer must therefore expect to be called more than once for one slice.
  EXPECT_EQ(calls.load(), 2);
  size_t at = 32 + le32(macho_fixture(MachoKind::Exe64), 20);
  EXPECT_GE(le32(*out, at + 12), 32768u);

  // The callback below takes its size from this counter, so it has to start again at 0.
  calls = 0;
  req.cms_signer = [&](std::span<const signature::CodeDirectoryView>) -> vz::Result<std::string> {
    // Always larger than the reservation of the attempt before.
    return std::string(size_t(1) << (16 + calls++), 'c');
  };
  TempDir dir;
  write_bytes(dir / "bin", macho_fixture(MachoKind::Exe64));
  auto st = macho::sign_macho_file(dir / "bin", req);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Mach-O error in " + (dir / "bin").string() + ": CMS signature did not fit after repeated reservation growth");
  EXPECT_EQ(calls.load(), 8);
}

TEST(MachoSignTest, FatSlicesAreRealignedAndSignedInParallel) {
  auto out = sign_bytes(macho_fixture(MachoKind::FatExe), request());
  ASSERT_TRUE(out);
  ASSERT_EQ(be32(*out, 4), 2u);
  // The first record starts at byte 8 and is 20 bytes long, with the offset 8, the size 12 and the
  // alignment exponent 16 bytes into it. An exponent of 14 means 2^14 = 16384.
  EXPECT_EQ(be32(*out, 8 + 16), 14u);
  EXPECT_EQ(be32(*out, 8 + 8), 16384u);
  uint32_t first_end = 16384 + be32(*out, 8 + 12);
  // The second slice starts at the next multiple of 16384 after the first. A first slice ending at
  // 50000 would put it at 65536.
  EXPECT_EQ(be32(*out, 28 + 8), (first_end + 16383) / 16384 * 16384);

  // The explicit length keeps the zero bytes, which would otherwise end the literal. A fat file
  // without slices has nothing to sign and comes back as it was.
  std::string zero("\xca\xfe\xba\xbe\0\0\0\0", 8);
  auto empty = sign_bytes(zero, request());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, zero);
}

TEST(MachoSignTest, SameBytesWithAnyThreadCount) {
  std::string first;
  for (int threads : {1, 2, 8}) {
    // The limit holds only while this object lives, so each pass of the loop sets its own.
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
    auto out = sign_bytes(macho_fixture(MachoKind::FatExe), request());
    ASSERT_TRUE(out);
    // The run with one thread sets the reference for the runs with 2 and 8.
    if (first.empty()) first = *out;
    EXPECT_EQ(*out, first) << threads;
  }
}

TEST(MachoSignTest, EmptyRoomOfAFewMegabytesUsesTheRealCodeLimit) {
  TempDir work;
  // Over 4 MB, so the body is written while the pages are hashed.
  std::string big = read_bytes(big_macho_executable(5 << 20, work / "build"));
  // Give it an LC_CODE_SIGNATURE whose offset and size are both 0.
  uint32_t sizeofcmds = le32(big, 20);
  // Only the command and its size are written. The offset and size fields behind them stay 0
  // because the header padding is still zero there. The old size of the commands was saved first,
  // since it gives the position of the new one.
  put_le32(big, 32 + sizeofcmds, 0x1d);
  put_le32(big, 36 + sizeofcmds, 16);
  put_le32(big, 16, le32(big, 16) + 1);
  put_le32(big, 20, sizeofcmds + 16);
  auto req = request();
  auto out = sign_bytes(big, req);
  ASSERT_TRUE(out) << out.error().message();
  auto report = verify_signed_macho(*out, expected_for(req));
  EXPECT_TRUE(report.ok()) << report.text();
}

TEST(MachoSignTest, LargeFileWrittenFromItsSourceMatchesSigningInMemory) {
  // Over 4 MB: the unchanged body goes from the old file to the new one
  // inside the kernel, only the load commands and the end come from memory.
  TempDir work;
  std::string unsigned_big = read_bytes(big_macho_executable(5 << 20, work / "build"));
  auto req = request();
  auto grown = request();
  for (int i = 0; i < 400; ++i) grown.entitlements.set("com.example.key" + std::to_string(i), std::string(40, 'v'));
  std::string input = unsigned_big;
  // Fresh room, room reused, room grown.
  for (const auto* r : {&req, &req, &grown}) {
    auto in_memory = macho::sign_macho_bytes("bin", input, *r);
    ASSERT_TRUE(in_memory) << in_memory.error().message();
    auto from_file = sign_bytes(input, *r);
    ASSERT_TRUE(from_file) << from_file.error().message();
    ASSERT_EQ(from_file->size(), in_memory->size());
    // Compared as a plain condition, because a failing EXPECT_EQ would print both files of several
    // megabytes.
    EXPECT_TRUE(*from_file == *in_memory);
    auto report = verify_signed_macho(*from_file, expected_for(*r));
    EXPECT_TRUE(report.ok()) << report.text();
    input = *from_file;
  }
  EXPECT_GT(input.size(), unsigned_big.size());
}

TEST(MachoSignTest, TwoStepSigningMatchesOneStepAndDroppingItLeavesTheFile) {
  TempDir work;
  const std::string big = read_bytes(big_macho_executable(5 << 20, work / "build"));
  // One thin file above the 4 MB limit and one fat file, so that the two-step form is held against
  // the one-step form for both kinds.
  for (const std::string* input : {&big, &macho_fixture(MachoKind::FatExe)}) {
    auto whole = request();
    whole.info_plist = "info plist bytes";
    whole.code_resources = "code resources bytes";
    TempDir dir;
    write_bytes(dir / "one", *input);
    write_bytes(dir / "two", *input);
    ASSERT_TRUE(macho::sign_macho_file(dir / "one", whole));
    {
      // begin_sign_macho_file does the first part and returns an object that holds the unfinished
      // work. finish supplies the two resource values and completes the file. The inner braces end
      // that object's life before the file is read back.
      auto pending = macho::begin_sign_macho_file(dir / "two", request());
      ASSERT_TRUE(pending) << pending.error().message();
      ASSERT_TRUE(pending->finish(whole.info_plist, whole.code_resources));
    }
    EXPECT_TRUE(read_bytes(dir / "one") == read_bytes(dir / "two"));
    EXPECT_TRUE(verify_signed_macho(read_bytes(dir / "two"), expected_for(whole)).ok());

    TempDir other;
    write_bytes(other / "bin", *input);
    {
      // finish is not called here. Destroying the object must give up the work, leaving the old
      // bytes and no second file in the folder.
      auto pending = macho::begin_sign_macho_file(other / "bin", request());
      ASSERT_TRUE(pending);
    }
    EXPECT_TRUE(read_bytes(other / "bin") == *input);
    EXPECT_EQ(std::distance(fs::directory_iterator(other.path()), fs::directory_iterator()), 1);
  }
}

TEST(MachoSignTest, LargeFileFailureLeavesFileAndFolderAsTheyWere) {
  TempDir work;
  std::string big = read_bytes(big_macho_executable(5 << 20, work / "build"));
  // A new command would need the 16 bytes after the existing ones to be zero. This sets the fourth
  // of them, and the header fields stay valid, so the missing room is what stops the signing.
  big[32 + le32(big, 20) + 3] = 'x';  // no free room after the load commands
  TempDir dir;
  write_bytes(dir / "bin", big);
  auto st = macho::sign_macho_file(dir / "bin", request());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(CodeSignError::NeedsCodeSignatureAllocation));
  EXPECT_EQ(read_bytes(dir / "bin"), big);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(MachoSignTest, HeaderPaddingDecidesWhetherACommandFits) {
  struct Case {
    uint32_t type, offset;
    bool fits;
  };
  // Load commands end at 256; a zero-fill section does not count as data.
  Case cases[] = {{0x1, 260, true}, {0x0, 260, false}, {0x0, 272, true}, {0x11, 260, true}};
  for (auto& c : cases) {
    auto out = sign_bytes(tiny_macho(c.type, c.offset), request());
    EXPECT_EQ(out.ok(), c.fits) << c.type << " " << c.offset << (out ? "" : out.error().message());
    if (!out) {
      EXPECT_TRUE(out.error().is(CodeSignError::NeedsCodeSignatureAllocation));
    }
  }
}

TEST(MachoSignTest, MalformedFilesGiveTheirMessagesAndStayUnchanged) {
  // The bytes are in big-endian order, so reading them as little-endian gives the 0xcefaedfe of
  // the message.
  std::string be_magic = std::string("\xfe\xed\xfa\xce", 4) + std::string(40, '\0');
  std::string small_cmd = tiny_macho(0, 4000);
  // Offset 36 is the size field of the first command, which starts at 32. A size of 4 would not
  // even cover the command and size fields themselves.
  put_le32(small_cmd, 36, 4);
  std::string beyond = tiny_macho(0, 4000);
  // The first command is 152 bytes long, more than the 100 now declared for all of them.
  put_le32(beyond, 20, 100);
  std::string bad_align = macho_fixture(MachoKind::FatExe);
  // The exponent is big-endian, so its lowest byte is the last of the four at 24 to 27.
  bad_align[8 + 16 + 3] = char(64);
  std::string no_linkedit = tiny_macho(0, 4000);
  put_le32(no_linkedit, 16, 1);
  put_le32(no_linkedit, 20, 152);
  // Clears the old __LINKEDIT command at 32 + 152 = 184, so that the space after the shortened
  // list is free.
  std::memset(&no_linkedit[184], 0, 72);
  std::string cs_small = tiny_macho(0, 4000);
  // Turns the __LINKEDIT command into an LC_CODE_SIGNATURE of 8 bytes, half of the 16 such a
  // command needs.
  put_le32(cs_small, 184, 0x1d);
  put_le32(cs_small, 188, 8);
  std::string short_text = tiny_macho(0, 4000);
  // A segment command takes 72 bytes before its sections. The total in the header is lowered along
  // with the size, so that the two agree.
  put_le32(short_text, 36, 64);
  put_le32(short_text, 20, 64 + 72);
  std::string few_sections = tiny_macho(0, 4000);
  // 72 bytes hold the segment command but not the one section it still declares, which would need
  // 152.
  put_le32(few_sections, 36, 72);
  put_le32(few_sections, 20, 72 + 72);
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Two fat slices need 8 + 2 * 20 = 48 bytes of table. An empty message, as for the fixture
  // without padding, means that the kind of error is checked and that its text names the path.
  Case cases[] = {
      {"abc", "file is too small"},
      {std::string("\xca\xfe\xba\xbf\0\0\0\0", 8), "64-bit fat Mach-O headers are not supported yet"},
      {std::string("\xca\xfe\xba\xbe\0\0\0\x02", 8), "fat architecture table requires 48 bytes, file only has 8"},
      {be_magic, "unsupported Mach-O magic 0xcefaedfe"},
      {std::string("\xcf\xfa\xed\xfe", 4) + std::string(10, '\0'), "Mach-O header requires 28 bytes, file only has 14"},
      {small_cmd, "load command is smaller than 8 bytes"},
      {beyond, "load command extends beyond sizeofcmds"},
      {bad_align, "invalid fat arch alignment 64"},
      {no_linkedit, "missing __LINKEDIT segment for code signature"},
      {cs_small, "LC_CODE_SIGNATURE is too small"},
      {short_text, "LC_SEGMENT_64 is too small"},
      {few_sections, "LC_SEGMENT_64 sections exceed cmdsize"},
      {macho_fixture(MachoKind::Exe64NoPad), ""},
  };
  for (auto& c : cases) {
    TempDir dir;
    write_bytes(dir / "bin", c.bytes);
    auto st = macho::sign_macho_file(dir / "bin", request());
    ASSERT_FALSE(st) << c.message;
    if (c.message.empty()) {
      EXPECT_TRUE(st.error().is(CodeSignError::NeedsCodeSignatureAllocation));
      EXPECT_NE(st.error().message().find((dir / "bin").string()), std::string::npos);
    } else {
      EXPECT_EQ(st.error().message(), "Mach-O error in " + (dir / "bin").string() + ": " + c.message);
    }
    EXPECT_EQ(read_bytes(dir / "bin"), c.bytes);
  }
}

TEST(MachoSignTest, SymbolicLinkIsNotFollowed) {
  TempDir dir;
  write_bytes(dir / "real", macho_fixture(MachoKind::Exe64));
  std::filesystem::create_symlink(dir / "real", dir / "link");
  auto st = macho::sign_macho_file(dir / "link", request());
  ASSERT_FALSE(st);
  // The error comes from opening the link, not from its target, which is a valid file that would
  // otherwise sign.
  EXPECT_TRUE(st.error().is(CodeSignError::Io));
  EXPECT_EQ(read_bytes(dir / "real"), macho_fixture(MachoKind::Exe64));
}

namespace {

// tiny_macho grown to `size` bytes, all of them __LINKEDIT after the first page.
std::string tiny_macho_of_size(size_t size) {
  std::string s = tiny_macho(0, 4000);
  s.resize(size, '\0');
  // The file size field of __LINKEDIT, at 232. The size must be at least 4096, or the subtraction
  // would wrap around; 4128 gives the same 32 bytes as tiny_macho.
  put_le64(s, 32 + 152 + 48, size - 4096);
  return s;
}

// Stores the slice once, at 16384, whatever the records say. The offset and alignment of each
// record are only written into the table, so a test can describe a layout that does not match. All
// records take the processor type and subtype of the slice.
std::string fat_of(const std::string& slice, std::vector<std::array<uint32_t, 2>> records /* offset, align */) {
  auto put_be = [](std::string& b, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + i] = char(v >> (24 - 8 * i));
  };
  uint32_t at = 16384;
  std::string f(at + slice.size(), '\0');
  put_be(f, 0, 0xcafebabe);
  put_be(f, 4, uint32_t(records.size()));
  for (size_t i = 0; i < records.size(); ++i) {
    put_be(f, 8 + 20 * i, le32(slice, 4));
    put_be(f, 12 + 20 * i, le32(slice, 8));
    put_be(f, 16 + 20 * i, records[i][0]);
    put_be(f, 20 + 20 * i, uint32_t(slice.size()));
    put_be(f, 24 + 20 * i, records[i][1]);
  }
  f.replace(at, slice.size(), slice);
  return f;
}

}  // namespace

TEST(MachoSignTest, InputsThatWouldBlowUpTheOutputAreRefused) {
  // A room whose offset lies far beyond the file (the growth would make it real).
  std::string far_room = tiny_macho(0, 4000);
  put_le32(far_room, 16, 3);
  // The third command starts at 32 + 152 + 72 = 256 and adds 16 bytes. It declares a room of 16
  // bytes at 0xf0000000, which is 4026531840, hence the 4026531856 bytes in the expected message.
  put_le32(far_room, 20, 152 + 72 + 16);
  put_le32(far_room, 256, 0x1d);
  put_le32(far_room, 260, 16);
  put_le32(far_room, 264, 0xf0000000);
  put_le32(far_room, 268, 16);
  const std::string& thin = macho_fixture(MachoKind::Exe64);
  struct Case {
    std::string bytes;
    std::string message;
  };
  // An offset of 16384 is a multiple of 2^14 but not of 2^20 or 2^31. Offset 16 fits its alignment
  // of 2^4 but lies inside the table, which ends at 28. The three equal records also repeat one
  // architecture, and the expected text shows that the overlap is reported first.
  Case cases[] = {
      {far_room, "code signature requires 4026531856 bytes, file only has 4128"},
      // An alignment of 2^31 would put the slice 2 GB into the output.
      {fat_of(thin, {{16384, 31}}), "fat architecture slice offset 16384 is not a multiple of 2^31"},
      {fat_of(thin, {{16384, 20}}), "fat architecture slice offset 16384 is not a multiple of 2^20"},
      // Records that share one slice would each be signed and written again.
      {fat_of(thin, {{16384, 14}, {16384, 14}, {16384, 14}}),
       "fat architecture slice at offset 16384 overlaps the table or another slice"},
      {fat_of(thin, {{16, 4}}), "fat architecture slice at offset 16 overlaps the table or another slice"},
  };
  for (auto& c : cases) {
    TempDir dir;
    write_bytes(dir / "bin", c.bytes);
    auto st = macho::sign_macho_file(dir / "bin", request());
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), "Mach-O error in " + (dir / "bin").string() + ": " + c.message);
    EXPECT_EQ(read_bytes(dir / "bin"), c.bytes);
  }
  // The well-formed fat file of the same builder signs.
  auto ok = sign_bytes(fat_of(thin, {{16384, 14}}), request());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(verify_signed_macho(*ok, expected_for(request())).ok());
}

TEST(MachoSignTest, NewCommandGoesWhereTheWalkOfTheCommandsEnds) {
  // The header's size of the commands leaves 32 spare bytes after them. In
  // memory (small file) and from the file's map (4 MiB and up) alike, the
  // new LC_CODE_SIGNATURE must be the command a reader finds next.
  for (size_t size : {size_t(4128), size_t(5) << 20}) {
    SCOPED_TRACE(size);
    std::string spare = tiny_macho_of_size(size);
    // The walk over the two counted commands ends at 256, while the declared size runs on to 288.
    put_le32(spare, 20, 152 + 72 + 32);
    auto req = request();
    auto out = sign_bytes(spare, req);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(le32(*out, 16), 3u);
    // The new command uses 16 of the 32 spare bytes, so the count rises to 3 and the declared size
    // stays the same.
    EXPECT_EQ(le32(*out, 20), 152u + 72 + 32);
    EXPECT_EQ(le32(*out, 256), 0x1du);
    auto report = verify_signed_macho(*out, expected_for(req));
    EXPECT_TRUE(report.ok()) << report.text();

    // A command sitting in that spare room, not counted by the header, takes
    // the place the new command needs: no room, the file stays as it was.
    std::string squatter = spare;
    put_le32(squatter, 256, 0x1b);
    put_le32(squatter, 260, 24);
    TempDir dir;
    write_bytes(dir / "bin", squatter);
    auto st = macho::sign_macho_file(dir / "bin", req);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(CodeSignError::NeedsCodeSignatureAllocation)) << st.error().message();
    EXPECT_TRUE(read_bytes(dir / "bin") == squatter);
  }
}

namespace {

// Where a load command of `cmd` (and, for a segment, of that name) sits.
size_t find_command(std::string_view s, uint32_t cmd, std::string_view segname = {}) {
  size_t off = 32;
  for (uint32_t i = 0; i < le32(s, 16); ++i) {
    // The name field has 16 bytes padded with zeros. Reading up to the first zero and cutting at
    // 16 covers short names and those that fill the field.
    if (le32(s, off) == cmd && (segname.empty() || std::string_view(s.data() + off + 8).substr(0, 16) == segname))
      return off;
    off += le32(s, off + 4);
  }
  return 0;
}

}  // namespace

TEST(MachoSignTest, ExistingRoomIsReusedOnlyAtTheEndOfLinkeditAfterItsTables) {
  const std::string& linked = macho_fixture(MachoKind::Exe64Signed);
  const size_t cs = find_command(linked, 0x1d), le = find_command(linked, 0x19, "__LINKEDIT");
  ASSERT_NE(cs, 0u);
  ASSERT_NE(le, 0u);
  // Only the low half of these 64-bit fields is read, which is enough for a fixture far below 4
  // GB.
  const uint64_t le_from = le32(linked, le + 40), le_to = le_from + le32(linked, le + 48);
  const uint32_t room_at = le32(linked, cs + 8), room_size = le32(linked, cs + 12);
  ASSERT_EQ(room_at + room_size, le_to) << "the linker puts its room at the end of __LINKEDIT";
  // 4096 + 20000 = 24096, so the first case ends inside the file and is refused for where it lies,
  // not for its length.
  ASSERT_GE(linked.size(), 24096u);
  const size_t symtab = find_command(linked, 0x2);
  ASSERT_NE(symtab, 0u);
  const uint32_t stroff = le32(linked, symtab + 16);
  struct Case {
    uint32_t offset, size;
  };
  Case refused[] = {
      {4096, 20000},                             // over code, ending inside the file
      {uint32_t(le_from), uint32_t(le_to - le_from)},  // the whole of __LINKEDIT, over its tables
      {room_at, room_size - 16},                 // short of the end of __LINKEDIT
      {stroff, uint32_t(le_to - stroff)},      // over the string table
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.size);
    std::string bytes = linked;
    // Only the offset and size of the room change, so the rest of the file stays as the linker
    // made it.
    put_le32(bytes, cs + 8, c.offset);
    put_le32(bytes, cs + 12, c.size);
    TempDir dir;
    write_bytes(dir / "bin", bytes);
    auto st = macho::sign_macho_file(dir / "bin", request());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Mach-O error in " + (dir / "bin").string() +
                                        ": the code signature is not at the end of __LINKEDIT after its other tables");
    EXPECT_TRUE(read_bytes(dir / "bin") == bytes);
  }

  // Without a room yet, a table that reaches past __LINKEDIT would be cut off.
  for (uint32_t strsize : {32u, 64u}) {
    SCOPED_TRACE(strsize);
    std::string bytes = tiny_macho(0, 4000);
    put_le32(bytes, 16, 3);
    put_le32(bytes, 20, 152 + 72 + 24);
    put_le32(bytes, 256, 0x2);  // LC_SYMTAB: no symbols, strings at the start of __LINKEDIT
    put_le32(bytes, 260, 24);
    put_le32(bytes, 272, 4096);
    put_le32(bytes, 276, strsize);
    auto out = sign_bytes(bytes, request());
    if (strsize == 32) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_TRUE(verify_signed_macho(*out, expected_for(request())).ok());
    } else {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().message().find("a link-edit table extends beyond __LINKEDIT"), std::string::npos);
    }
  }
}

TEST(MachoSignTest, RoomInsideALinkeditThatLiesInsideAnotherSegmentIsRefusedWithNothingWritten) {
  // __TEXT covers the whole file with code; __LINKEDIT and a signature room
  // at its end lie inside it. A small file is signed in memory, a large one
  // in its private map; both are refused before anything is written.
  for (size_t size : {size_t(16384), size_t(6) << 20}) {
    SCOPED_TRACE(size);
    std::string bytes = tiny_macho(0, 4000);
    bytes.resize(size);
    // Fills the pages after the first with non-zero bytes, so that a write in the wrong place
    // would show in the comparison below.
    for (size_t i = 4096; i < size; ++i) bytes[i] = char(0x90 + i % 7);
    put_le32(bytes, 16, 3);
    put_le32(bytes, 20, 152 + 72 + 16);
    put_le64(bytes, 32 + 32, size);                    // __TEXT: the whole file
    put_le64(bytes, 32 + 48, size);
    put_le64(bytes, 32 + 152 + 32, size - size / 2);   // __LINKEDIT: its second half
    put_le64(bytes, 32 + 152 + 40, size / 2);
    put_le64(bytes, 32 + 152 + 48, size - size / 2);
    put_le32(bytes, 256, 0x1d);                        // LC_CODE_SIGNATURE at the end of __LINKEDIT
    put_le32(bytes, 260, 16);
    // With a size of 16384, __LINKEDIT covers 8192 to 16384 and the room 12288 to 16384. The room
    // does end with __LINKEDIT, so the overlap with __TEXT is the reason for the refusal.
    put_le32(bytes, 264, uint32_t(size - size / 4));
    put_le32(bytes, 268, uint32_t(size / 4));
    TempDir dir;
    write_bytes(dir / "bin", bytes);
    auto st = macho::sign_macho_file(dir / "bin", request());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Mach-O error in " + (dir / "bin").string() +
                                        ": __LINKEDIT does not start after the end of every other segment");
    EXPECT_TRUE(read_bytes(dir / "bin") == bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // Without a room yet, the file would be cut at the end of __LINKEDIT.
    std::string roomless = bytes;
    // __LINKEDIT now ends at three quarters of the file while __TEXT still runs to the end, and
    // the zero offset and size stand for a room not yet made.
    put_le64(roomless, 32 + 152 + 48, size / 4);
    put_le32(roomless, 264, 0);
    put_le32(roomless, 268, 0);
    TempDir other;
    write_bytes(other / "bin", roomless);
    st = macho::sign_macho_file(other / "bin", request());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Mach-O error in " + (other / "bin").string() +
                                        ": __LINKEDIT does not end after every other segment");
    EXPECT_TRUE(read_bytes(other / "bin") == roomless);
    EXPECT_EQ(std::distance(fs::directory_iterator(other.path()), fs::directory_iterator()), 1);

    // With __TEXT ending where __LINKEDIT starts, the same room is reused.
    std::string apart = bytes;
    // __TEXT now stops at half the file, exactly where __LINKEDIT begins. Touching is allowed; the
    // check is for overlap.
    put_le64(apart, 32 + 48, size / 2);
    auto out = sign_bytes(apart, request());
    ASSERT_TRUE(out) << out.error().message();
    auto report = verify_signed_macho(*out, expected_for(request()));
    EXPECT_TRUE(report.ok()) << report.text();
  }
}

TEST(MachoSignTest, TwoLinkeditSegmentsAreRefusedWithNothingWritten) {
  // A second __LINKEDIT after the first, each holding tables of its own: the
  // room at the end of one would cover the other. Small files are signed in
  // memory, large ones in their private map; a fat file is refused for one
  // such slice.
  auto with_second_linkedit = [](std::string bytes, uint64_t first_size, uint64_t second_size) {
    put_le32(bytes, 16, 3);
    put_le32(bytes, 20, 152 + 72 + 72);
    // The first segment starts at 4096 and the second directly after it. The two sizes must add up
    // to the file size minus 4096: 16 + 16 for the small file of 4128 bytes.
    put_le64(bytes, 32 + 152 + 48, first_size);
    const size_t o = 32 + 152 + 72;
    put_le32(bytes, o, 0x19);
    put_le32(bytes, o + 4, 72);
    memcpy(&bytes[o + 8], "__LINKEDIT", 10);
    put_le64(bytes, o + 32, 16384);
    put_le64(bytes, o + 40, 4096 + first_size);
    put_le64(bytes, o + 48, second_size);
    for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = char(0x41 + i % 13);
    return bytes;
  };
  const std::string small = with_second_linkedit(tiny_macho(0, 4000), 16, 16);
  const size_t big_size = size_t(6) << 20;
  const std::string big = with_second_linkedit(tiny_macho_of_size(big_size), big_size - 8192, 4096);
  const std::string fat = fat_of(small, {{16384, 14}});
  for (const std::string* bytes : {&small, &big, &fat}) {
    SCOPED_TRACE(bytes->size());
    TempDir dir;
    write_bytes(dir / "bin", *bytes);
    auto st = macho::sign_macho_file(dir / "bin", request());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(CodeSignError::MachO));
    EXPECT_EQ(st.error().message(), "Mach-O error in " + (dir / "bin").string() + ": more than one __LINKEDIT segment");
    EXPECT_TRUE(read_bytes(dir / "bin") == *bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  // The same file with the first of them named otherwise signs.
  std::string one = small;
  // The zeros matter: ten bytes replace the whole of "__LINKEDIT", where a shorter copy would
  // leave the end of the old name behind. The second segment is then the only __LINKEDIT, and the
  // last in the file.
  memcpy(&one[32 + 152 + 8], "__DATA\0\0\0\0", 10);
  auto out = sign_bytes(one, request());
  ASSERT_TRUE(out) << out.error().message();
  auto report = verify_signed_macho(*out, expected_for(request()));
  EXPECT_TRUE(report.ok()) << report.text();
}

TEST(MachoSignTest, FatFilesWithRepeatedOrCountlessArchitecturesAreRefused) {
  // Slices of the thin fixture, one after the other at multiples of 2^14,
  // with the given (cputype, cpusubtype) in their records.
  const std::string& thin = macho_fixture(MachoKind::Exe64);
  auto fat = [&](std::vector<std::array<uint32_t, 2>> archs) {
    auto put_be = [](std::string& b, size_t o, uint32_t v) {
      for (int i = 0; i < 4; ++i) b[o + i] = char(v >> (24 - 8 * i));
    };
    // The distance between slices is the fixture's size rounded up to 16384, so that no slice
    // overlaps the next and each offset fits the exponent 14 in its record.
    const size_t stride = (thin.size() + 16383) / 16384 * 16384;
    std::string f(16384 + stride * archs.size(), '\0');
    put_be(f, 0, 0xcafebabe);
    put_be(f, 4, uint32_t(archs.size()));
    for (size_t i = 0; i < archs.size(); ++i) {
      put_be(f, 8 + 20 * i, archs[i][0]);
      put_be(f, 12 + 20 * i, archs[i][1]);
      put_be(f, 16 + 20 * i, uint32_t(16384 + stride * i));
      put_be(f, 20 + 20 * i, uint32_t(thin.size()));
      put_be(f, 24 + 20 * i, 14);
      f.replace(16384 + stride * i, thin.size(), thin);
    }
    return f;
  };
  std::vector<std::array<uint32_t, 2>> many;
  // Seventeen different subtypes, so the limit on the count is what refuses the file and not a
  // repeated architecture.
  for (uint32_t i = 0; i < 17; ++i) many.push_back({0x0100000c, i});
  struct Case {
    std::string bytes;
    std::string message;  // empty: signs
  };
  Case cases[] = {
      {fat({{0x0100000c, 0}, {0x0100000c, 2}}), ""},
      {fat({{0x0100000c, 0}, {0x0100000c, 0}}), "fat file holds the architecture 0x100000c/0x0 twice"},
      // The capability bits of the subtype name no other architecture.
      {fat({{0x0100000c, 2}, {0x0100000c, 0x80000002}}), "fat file holds the architecture 0x100000c/0x80000002 twice"},
      {fat(many), "fat file has 17 slices, more than 16"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    write_bytes(dir / "bin", c.bytes);
    auto st = macho::sign_macho_file(dir / "bin", request());
    if (c.message.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Mach-O error in " + (dir / "bin").string() + ": " + c.message);
    EXPECT_TRUE(read_bytes(dir / "bin") == c.bytes);
  }
  // A header that claims many slices is refused before its table is read.
  std::string countless("\xca\xfe\xba\xbe\x00\x00\x4e\x20", 8);
  auto st = sign_bytes(countless, request());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("fat file has 20000 slices, more than 16"), std::string::npos);
}
