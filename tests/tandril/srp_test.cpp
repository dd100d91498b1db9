/*
 * Checks the SRP client arithmetic against published numbers and at its edges. The first test
 * takes fixed salt, private value and server value through each intermediate result in the order a
 * login derives them, so the first mismatch shows which step went wrong. The other two use the
 * 2048-bit group to cover refused server values and the padding and stripping of leading zero
 * bytes. Values travel as raw byte strings and become hex only for comparison.
 */
#include <gtest/gtest.h>

#include "tandril/auth/srp.hpp"
#include "tandril/util/crypto.hpp"

using namespace tandril::auth::srp;
using tandril::util::crypto::to_hex;

namespace {
// Drops spaces and newlines first so that digit pairs line up across the printed groups: "BE B2"
// gives the two bytes BE and B2. An odd last digit is ignored, and std::stoi throws on a pair that
// does not start with a hex digit.
std::string unhex(std::string hex) {
  std::string clean;
  for (char c : hex) {
    if (c != ' ' && c != '\n') clean.push_back(c);
  }
  std::string out;
  for (size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out;
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}
}  // namespace

// RFC 5054 Appendix B: SHA-1, the 1024-bit group, I = "alice", P = "password123".
TEST(SrpArithmetic, Rfc5054TestVectors) {
  const EVP_MD* md = EVP_sha1();
  const Group& g = group_1024();
  std::string s = unhex("BEB25379 D1A8581E B5A72767 3A2441EE");
  std::string a = unhex("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
  std::string B = unhex(
      "BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 5A981652 236F99D9"
      "B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE 7BD4FBAA 37089E6F 9C6059F3 88838E7A"
      "00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 A8E3FB00 4B117B58");
  // The inner hash goes in as 20 raw bytes, not as hex text; x is SHA-1 over the salt followed by
  // those bytes.
  std::string x = hash(md, {s, hash(md, {"alice:password123"})});

  EXPECT_EQ(to_hex(compute_k(md, g)), lower("7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F"));
  EXPECT_EQ(to_hex(x), lower("94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124"));
  EXPECT_EQ(to_hex(compute_v(g, x)),
            lower("7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53"
                  "0E379BA4 729FDC59 F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681"
                  "52E08AB5 EA53D15C 1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245"
                  "DB2BE315 E2099AFB"));
  std::string A = compute_A(g, a);
  EXPECT_EQ(to_hex(A),
            lower("61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B"
                  "2D1A5358 A2CF1B6E 0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03"
                  "E1327F44 BE087EF0 6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36"
                  "72FAC47B 0769447B"));
  EXPECT_EQ(to_hex(compute_u(md, g, A, B)), lower("CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019"));
  auto S = client_secret(md, g, a, B, x);
  ASSERT_TRUE(S);
  EXPECT_EQ(to_hex(*S),
            lower("B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C"
                  "9AE12B0A 6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB"
                  "2AFAFA8F 3499B200 210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE"
                  "8A469FFE CA686E5A"));
}

TEST(SrpArithmetic, RefusesServerValueDivisibleByN) {
  const Group& g = group_2048();
  // Zero and N itself are both 0 modulo N. The zero needs the count constructor, since a "\0"
  // literal would convert to an empty string.
  for (const std::string& B : {std::string(1, '\0'), g.N}) {
    auto S = client_secret(EVP_sha256(), g, std::string(32, '\x07'), B, std::string(32, '\x01'));
    ASSERT_FALSE(S);
    EXPECT_EQ(S.error().message(), "illegal_parameter: bad 'b_pub' value");
  }
}

TEST(SrpArithmetic, PaddingAndStripping) {
  const Group& g = group_2048();
  // 2048 bits are 256 bytes. The explicit length keeps the leading NUL, which would otherwise end
  // the literal.
  EXPECT_EQ(pad(g, std::string("\x00\x01", 2)).size(), 256u);
  EXPECT_EQ(strip(std::string("\x00\x00\x05", 3)), "\x05");
}
