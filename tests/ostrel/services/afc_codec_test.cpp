#include <string>

#include <gtest/gtest.h>

#include "ostrel/services/afc.hpp"

namespace ostrel::services::afc {
namespace {

std::string header_bytes(uint64_t magic, uint64_t entire, uint64_t hp, uint64_t num, uint64_t op) {
  AfcPacketHeader h{magic, entire, hp, num, op};
  char buf[kHeaderSize];
  encode_header(h, buf);
  return std::string(buf, kHeaderSize);
}

TEST(AfcCodec, EmptyPacketIsFortyBytes) {
  AfcPacket p = make_packet(AfcOpcode::ReadDir, 7, "", "");
  EXPECT_EQ(p.header.entire_len, 40u);
  EXPECT_EQ(p.header.header_payload_len, 40u);
  std::string wire = encode_packet(p);
  ASSERT_EQ(wire.size(), 40u);
  EXPECT_EQ(wire.substr(0, 8), "CFA6LPAA");
  EXPECT_EQ(read_le64(wire.data() + 24), 7u);
  EXPECT_EQ(read_le64(wire.data() + 32), 3u);
}

TEST(AfcCodec, LengthsCountHeaderPayloadAndPayload) {
  AfcPacket p = make_packet(AfcOpcode::Write, 1, le64(5), std::string(100, 'x'));
  EXPECT_EQ(p.header.header_payload_len, 48u);
  EXPECT_EQ(p.header.entire_len, 148u);
  std::string wire = encode_packet(p);
  EXPECT_EQ(wire.size(), 148u);
  auto back = decode_header(wire.substr(0, 40));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p.header);
}

TEST(AfcCodec, HeaderChecks) {
  struct Case {
    std::string bytes;
    std::optional<AfcError> afc;  // none: UnexpectedResponse
  };
  const Case cases[] = {
      {header_bytes(kAfcMagic, 40, 40, 0, 0), AfcError::UnknownOpcode},
      {header_bytes(0x1234, 40, 40, 0, 0), AfcError::UnknownOpcode},  // opcode checked before magic
      {header_bytes(0x1234, 40, 40, 0, 1), AfcError::InvalidMagic},
      {header_bytes(kAfcMagic, 40, 40, 0, 34), AfcError::UnknownOpcode},
      {header_bytes(kAfcMagic, 40, 39, 0, 1), std::nullopt},
      {header_bytes(kAfcMagic, 40, 48, 0, 1), std::nullopt},
      {header_bytes(kAfcMagic, kMaxReplySize + 1, 40, 0, 2), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = decode_header(c.bytes);
    ASSERT_FALSE(r.ok());
    if (c.afc) {
      EXPECT_EQ(afc_error_of(r.error()), c.afc);
    } else {
      EXPECT_TRUE(is(r.error(), OstrelError::UnexpectedResponse));
    }
  }
}

TEST(AfcCodec, StatusReplies) {
  EXPECT_TRUE(check_status(make_packet(AfcOpcode::Status, 0, le64(0), "")).ok());
  EXPECT_TRUE(check_status(make_packet(AfcOpcode::Data, 0, "", "abc")).ok());

  auto not_found = check_status(make_packet(AfcOpcode::Status, 0, le64(8), ""));
  ASSERT_FALSE(not_found.ok());
  EXPECT_EQ(afc_error_of(not_found.error()), AfcError::ObjectNotFound);
  EXPECT_EQ(display_text(not_found.error()), "afc error: Object not found");

  for (uint64_t code : {27ull, 1ull, 99ull}) {
    auto r = check_status(make_packet(AfcOpcode::Status, 0, le64(code), ""));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(afc_error_of(r.error()), AfcError::UnknownError) << code;
  }

  auto short_code = check_status(make_packet(AfcOpcode::Status, 0, "abc", ""));
  ASSERT_FALSE(short_code.ok());
  EXPECT_EQ(detail_of(short_code.error())->text, "AFC error status response too short for error code");
}

TEST(AfcCodec, DirectoryListingDropsDotEntries) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_dir_listing(std::string(".\0..\0crash-1.ips\0", 17)), V{"crash-1.ips"});
  EXPECT_EQ(parse_dir_listing(std::string(".\0..\0", 5)), V{});  // an empty folder
  EXPECT_EQ(parse_dir_listing(std::string("a\0\0b", 4)), (V{"a", "b"}));
  EXPECT_EQ(parse_dir_listing(std::string("a\0.\0..", 6)), V{"a"});
  EXPECT_EQ(parse_dir_listing(""), V{});
}

}  // namespace
}  // namespace ostrel::services::afc
