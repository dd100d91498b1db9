/*
 * Checks that the JSON helpers print keys in a fixed order, refuse invalid UTF-8, and report
 * repeated keys without failing the parse.
 */
#include <gtest/gtest.h>

#include "vz/json.hpp"

TEST(Json, PrettyFormKeysInByteOrder) {
  vz::Json j = {{"b", 1}, {"a", vz::Json::array()}, {"Z", {{"y", nullptr}}}, {"é", "ü"}};
  auto text = vz::to_pretty_json(j);
  ASSERT_TRUE(text);
  // Uppercase Z (0x5A) precedes a (0x61), and é comes last because its UTF-8 form starts with
  // 0xC3.
  EXPECT_EQ(*text, "{\n  \"Z\": {\n    \"y\": null\n  },\n  \"a\": [],\n  \"b\": 1,\n  \"é\": \"ü\"\n}");
}

TEST(Json, InvalidUtf8IsAnError) {
  vz::Json j = std::string("\xff\xfe");
  EXPECT_FALSE(vz::to_pretty_json(j));
}

TEST(Json, ParseReportsDuplicatesAndTrailingText) {
  auto ok = vz::parse_json("{\"a\": 1, \"b\": {\"a\": 2}}  \n");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->duplicate_keys.empty());
  auto dup = vz::parse_json("{\"a\": 1, \"a\": 2}");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->duplicate_keys.count("a"), 1u);
  EXPECT_FALSE(vz::parse_json("{} x"));
  EXPECT_FALSE(vz::parse_json("[1,"));
}
