#include <gtest/gtest.h>

#include "vz/plist.hpp"

namespace {

vz::Plist sample() {
  vz::PlistDict d;
  d.set("Zeta", "last-first");
  d.set("Alpha", vz::Plist(int64_t{-5}));
  d.set("Big", vz::Plist(int64_t{1} << 40));
  d.set("Flag", true);
  d.set("Real", 1.5);
  d.set("Blob", vz::Plist::data(std::string("\0\x01\xff", 3)));
  d.set("List", vz::PlistArray{vz::Plist("x"), vz::Plist(7)});
  return vz::Plist(std::move(d));
}

}  // namespace

TEST(Plist, XmlAndBinaryRoundTripKeepKeyOrder) {
  for (bool binary : {false, true}) {
    auto p = sample();
    std::string bytes = binary ? vz::plist_to_binary(p) : vz::plist_to_xml(p);
    auto back = vz::parse_plist(bytes);
    ASSERT_TRUE(back) << binary;
    EXPECT_EQ(*back, p);
    EXPECT_EQ(back->as_dict()->items.front().first, "Zeta");
    EXPECT_EQ(back->get("Alpha")->as_int(), -5);
  }
}

TEST(Plist, GarbageIsAParseError) {
  EXPECT_FALSE(vz::parse_plist(""));
  EXPECT_FALSE(vz::parse_plist("not a plist at all"));
}

TEST(Plist, StringWithANulCharacterIsReadWhole) {
  // A UTF-16 string in binary form may hold U+0000; reading it must not end
  // the process.
  std::string bytes = vz::plist_to_binary(vz::Plist("a\xC3\xA9" "b"));
  auto at = bytes.find(std::string("\0a\0\xE9\0b", 6));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] = '\0';
  auto back = vz::parse_plist(bytes);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->as_string());
  EXPECT_EQ(*back->as_string(), std::string("a\0b", 3));
}
