#include <gtest/gtest.h>

#include "tandril/util/plist.hpp"
#include "test_util.hpp"

using namespace tandril::util::plist;
using tandril_test::ScopedEnv;

namespace {
PlistDict sample() {
  PlistDict d;
  d.set("name", "value");
  d.set("count", 7);
  d.set("max", vz::Plist(vz::PlistInt{INT64_MAX, false}));
  d.set("min", vz::Plist(vz::PlistInt{INT64_MIN, false}));
  d.set("big", vz::Plist(static_cast<uint64_t>(1) << 63));
  d.set("flag", true);
  d.set("blob", vz::Plist::data("\x01\x02"));
  PlistDict inner;
  inner.set("id", "A1");
  d.set("appId", inner);
  return d;
}
}  // namespace

TEST(PlistAccessors, TypedValues) {
  PlistDict d = sample();
  EXPECT_EQ(*plist_get_string(d, "name"), "value");
  EXPECT_EQ(**plist_get_str(d, "name"), "value");
  EXPECT_EQ(*plist_get_signed_integer(d, "count"), 7);
  EXPECT_EQ(*plist_get_signed_integer(d, "max"), INT64_MAX);
  EXPECT_EQ(*plist_get_signed_integer(d, "min"), INT64_MIN);
  EXPECT_TRUE(*plist_get_bool(d, "flag"));
  EXPECT_EQ(**plist_get_data(d, "blob"), std::string("\x01\x02"));
  EXPECT_EQ((*plist_get_dict(d, "appId"))->size(), 1u);
}

TEST(PlistAccessors, WrongKindAndAbsentFailAlike) {
  PlistDict d = sample();
  struct Case {
    vz::Status result;
    const char* msg;
  };
  auto status = [](auto r) -> vz::Status {
    if (r) return vz::ok();
    return r.error();
  };
  Case cases[] = {
      {status(plist_get_string(d, "count")), "Plist missing string for key 'count'"},
      {status(plist_get_string(d, "absent")), "Plist missing string for key 'absent'"},
      {status(plist_get_signed_integer(d, "big")), "Plist missing signed integer for key 'big'"},
      {status(plist_get_dict(d, "name")), "Plist missing dictionary for key 'name'"},
      {status(plist_get_data(d, "name")), "Plist missing data for key 'name'"},
      {status(plist_get_bool(d, "name")), "Plist missing boolean for key 'name'"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.msg;
    EXPECT_EQ(c.result.error().message(), c.msg);
    const tandril::ReportDetail* detail = tandril::detail_of(c.result.error());
    ASSERT_NE(detail, nullptr);
    ASSERT_EQ(detail->attachments.size(), 1u);
  }
}

TEST(PlistAccessors, StructMessagesAndAttachment) {
  ScopedEnv env("DEBUG_SENSITIVE", "");
  PlistDict d = sample();
  std::function<vz::Result<std::string>(const vz::Plist&)> need_name = [](const vz::Plist& v) -> vz::Result<std::string> {
    if (const vz::Plist* n = v.get("name"); n && n->as_string()) return *n->as_string();
    return vz::Error(vz::PlistError::Type, "missing field `name`");
  };
  auto absent = plist_get_struct<std::string>(d, "teams", need_name);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "Plist missing dictionary for key 'teams'");
  auto bad = plist_get_struct<std::string>(d, "appId", need_name);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Failed to deserialize plist struct for key 'appId': missing field `name`");
  const auto& att = std::get<tandril::SensitivePlistAttachment>(tandril::detail_of(bad.error())->attachments[0]);
  EXPECT_EQ(att.dict.size(), 1u);
  EXPECT_NE(att.display().find("A1"), std::string::npos);
}
