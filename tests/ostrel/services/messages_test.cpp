// The requests and reply rules of the installation proxy, the profile agent,
// AMFI and heartbeat.
#include <gtest/gtest.h>

#include "ostrel/services/amfi.hpp"
#include "ostrel/services/heartbeat.hpp"
#include "ostrel/services/installation_proxy.hpp"
#include "ostrel/services/misagent.hpp"

namespace ostrel::services {
namespace {

using vz::Plist;
using vz::PlistArray;
using vz::PlistDict;

PlistDict dict(std::initializer_list<std::pair<const char*, Plist>> items) {
  PlistDict d;
  for (auto& [k, v] : items) d.set(k, v);
  return d;
}

std::string error_text(const vz::Error& e) { return detail_of(e) ? detail_of(e)->text : ""; }

TEST(InstallationProxyMessages, LookupRequest) {
  EXPECT_EQ(vz::plist_to_xml(installation_proxy::lookup_request(std::nullopt, std::nullopt)).value(),
            vz::plist_to_xml(dict({{"Command", "Lookup"}, {"ClientOptions", dict({{"ApplicationType", "Any"}})}})).value());
  EXPECT_EQ(vz::plist_to_xml(installation_proxy::lookup_request("User", std::vector<std::string>{"a.b"})).value(),
            vz::plist_to_xml(dict({{"Command", "Lookup"},
                                   {"ClientOptions", dict({{"ApplicationType", "User"},
                                                           {"BundleIDs", PlistArray{Plist("a.b")}}})}})).value());
}

TEST(InstallationProxyMessages, LookupReply) {
  auto empty = installation_proxy::parse_lookup_reply(dict({{"LookupResult", PlistDict{}}}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto one = installation_proxy::parse_lookup_reply(
      dict({{"LookupResult", dict({{"a.b", dict({{"CFBundleVersion", "3"}})}})}}));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->at("a.b").get("CFBundleVersion")->as_string()->c_str(), std::string("3"));
  for (const PlistDict& bad : {PlistDict{}, dict({{"LookupResult", PlistArray{}}})}) {
    auto r = installation_proxy::parse_lookup_reply(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_text(r.error()), "missing LookupResult dictionary in response");
  }
}

TEST(InstallationProxyMessages, InstallRequestAndReplies) {
  EXPECT_EQ(vz::plist_to_xml(installation_proxy::install_request("PublicStaging/App.app")).value(),
            vz::plist_to_xml(dict({{"Command", "Install"},
                                   {"ClientOptions", dict({{"PackageType", "Developer"}})},
                                   {"PackagePath", "PublicStaging/App.app"}})).value());

  auto step = installation_proxy::parse_install_reply(dict({{"PercentComplete", 40}, {"Status", "CreatingStagingDirectory"}}));
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->percent, 40u);
  EXPECT_FALSE(step->complete);
  auto done = installation_proxy::parse_install_reply(dict({{"Status", "Complete"}}));
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->complete);
  EXPECT_EQ(done->percent, std::nullopt);

  auto failed = installation_proxy::parse_install_reply(
      dict({{"PercentComplete", 20}, {"ErrorDescription", "Could not write"}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(display_text(failed.error()), "installation proxy operation failed: Could not write");
  EXPECT_EQ(inner_of<InstallationProxyError>(failed.error()), InstallationProxyError::OperationFailed);
}

TEST(InstallationProxyMessages, JobProgress) {
  EXPECT_DOUBLE_EQ(installation_proxy::install_job_progress(0), 0.70);
  EXPECT_DOUBLE_EQ(installation_proxy::install_job_progress(5), 0.71);
  EXPECT_DOUBLE_EQ(installation_proxy::install_job_progress(40), 0.82);
  EXPECT_DOUBLE_EQ(installation_proxy::install_job_progress(100), 1.00);
}

TEST(MisagentMessages, CopyAll) {
  EXPECT_EQ(vz::plist_to_xml(misagent::copy_all_request()).value(),
            vz::plist_to_xml(dict({{"MessageType", "CopyAll"}, {"ProfileType", "Provisioning"}})).value());
  auto none = misagent::parse_copy_all_reply(dict({{"Payload", PlistArray{}}}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto two = misagent::parse_copy_all_reply(dict({{"Payload", PlistArray{Plist::data("p1"), Plist::data("p2")}}}));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (std::vector<std::string>{"p1", "p2"}));

  struct Case {
    PlistDict reply;
    const char* text;
  };
  const Case cases[] = {
      {PlistDict{}, "missing Payload array in CopyAll response"},
      {dict({{"Payload", PlistDict{}}}), "missing Payload array in CopyAll response"},
      {dict({{"Payload", PlistArray{Plist::data("p1"), Plist("text")}}}), "CopyAll Payload array contains non-data entry"},
  };
  for (const Case& c : cases) {
    auto r = misagent::parse_copy_all_reply(c.reply);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_text(r.error()), c.text);
  }
}

TEST(AmfiMessages, RequestsAndReplies) {
  EXPECT_EQ(vz::plist_to_xml(amfi::reveal_developer_mode_request()).value(), vz::plist_to_xml(dict({{"action", 0}})).value());
  EXPECT_EQ(vz::plist_to_xml(amfi::trust_app_signer_request("U-1")).value(),
            vz::plist_to_xml(dict({{"action", 4}, {"input_profile_uuid", "U-1"}})).value());

  EXPECT_TRUE(amfi::check_reveal_reply(dict({{"success", false}})).ok());
  EXPECT_EQ(error_text(amfi::check_reveal_reply(PlistDict{}).error()),
            "missing success key in reveal developer mode response");

  EXPECT_EQ(*amfi::parse_trust_reply(dict({{"success", true}, {"status", false}})), false);
  EXPECT_EQ(*amfi::parse_trust_reply(dict({{"success", true}, {"status", true}})), true);
  const char* kSuccess = "missing or false success key in trust app signer response";
  const char* kStatus = "missing status boolean in trust app signer response";
  struct Case {
    PlistDict reply;
    const char* text;
  };
  const Case cases[] = {
      {dict({{"success", true}}), kStatus},
      {dict({{"success", true}, {"status", 1}}), kStatus},
      {dict({{"success", 1}, {"status", true}}), kSuccess},
      {dict({{"success", false}, {"status", true}}), kSuccess},
      {dict({{"status", true}}), kSuccess},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(amfi::parse_trust_reply(c.reply).error()), c.text);
}

TEST(HeartbeatMessages, NextInterval) {
  using heartbeat::next_interval;
  EXPECT_EQ(*next_interval(dict({{"Interval", 10}, {"Command", "Marco"}})), 10u);
  EXPECT_EQ(*next_interval(dict({{"Interval", 0}})), 1u);
  EXPECT_EQ(*next_interval(dict({{"Interval", 10}, {"Command", "SleepyTime"}})), 10u);

  auto sleepy = next_interval(dict({{"Command", "SleepyTime"}}));
  ASSERT_FALSE(sleepy.ok());
  EXPECT_EQ(inner_of<HeartbeatError>(sleepy.error()), HeartbeatError::SleepyTime);

  struct Case {
    PlistDict message;
    const char* text;
  };
  const Case cases[] = {
      {dict({{"Interval", -1}}), "heartbeat Interval is not a valid unsigned integer"},
      {dict({{"Interval", 2.5}}), "heartbeat response missing both Interval and Command"},
      {PlistDict{}, "heartbeat response missing both Interval and Command"},
      {dict({{"Command", "Marco"}}), "unexpected heartbeat Command: Marco"},
      {dict({{"Command", "sleepytime"}}), "unexpected heartbeat Command: sleepytime"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(next_interval(c.message).error()), c.text);
}

TEST(HeartbeatMessages, WaitIsIntervalPlusFifteenAndSaturates) {
  using std::chrono::seconds;
  EXPECT_EQ(heartbeat::wait_for_interval(15), seconds(30));
  EXPECT_EQ(heartbeat::wait_for_interval(10), seconds(25));
  EXPECT_EQ(heartbeat::wait_for_interval(1), seconds(16));
  auto huge = heartbeat::wait_for_interval(UINT64_MAX);
  EXPECT_GT(huge, seconds(0));
  EXPECT_EQ(huge, heartbeat::wait_for_interval(UINT64_MAX - 10));
  // Still usable as a timer deadline.
  EXPECT_GT(std::chrono::steady_clock::now() + huge, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace ostrel::services
