// Phone facts (free storage, profiles, installed apps), the phone providers
// and turning on Wi-Fi connections, against the simulated phone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/errors.hpp"
#include "app/phones/mux.hpp"
#include "app/phones/phone_facts.hpp"
#include "app/phones/wifi_enable.hpp"
#include "ostrel/services/installation_proxy.hpp"
#include "phones_world.hpp"
#include "vz/log.hpp"

namespace phones_test {
namespace {

using std::chrono::seconds;

// Wraps dict_body, raw key and value XML, in a property list that follows a few binary bytes, so
// the readers must find the XML inside other data. The length 21 is the exact size of the prefix,
// 4 binary bytes plus 17 characters of text, and has to change with it.
std::string profile(const std::string& dict_body) {
  return std::string("\x30\x82\x01\x02 signed envelope ", 21) +
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dict_body +
         "</dict></plist>\n\x00\x01 signature";
}

// Opens an installation proxy client and runs the lookup on it as one task that run() can drive.
// Both parameters are taken by value so that they live in the coroutine frame across the
// suspensions, as the client does.
vz::Task<vz::Result<std::vector<vzl::InstalledApp>>> lookup(vzl::PhoneProvider provider, std::vector<std::string> ids) {
  VZ_CO_TRY(auto client, co_await ostrel::InstallationProxyClient::connect(provider));
  co_return co_await vzl::lookup_installed_apps(client, std::move(ids));
}

class Facts : public PhonesWorld {
 protected:
  // Fills in only what a USB phone needs; the Wi-Fi case starts from this value and overrides
  // connection and address.
  vzl::Phone listed(const std::string& udid) {
    vzl::Phone p;
    p.udid = udid;
    p.connection = "usb";
    return p;
  }
  // Records a failure with EXPECT because the ASSERT macros need a function that returns void.
  vzl::PhoneProvider provider(const std::string& udid) {
    auto p = run(vzl::provider_for_phone(listed(udid)));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return std::move(*p);
  }
};

// Bytes are divided by 1048576 and rounded down, so 1048575 gives 0 and 3145728.9 gives 3. A
// finite real too large for 64 bits, such as 1e30, is held at the largest value, while negative
// numbers, NaN, infinity, text and an absent amount give no number at all. Digits in a string are
// not converted.
TEST(PhonesFacts, FreeStorageInMiB) {
  struct Case {
    std::optional<vz::Plist> amount;
    std::optional<uint64_t> expect;
  } cases[] = {
      {vz::Plist(uint64_t{1048575}), 0},
      {vz::Plist(uint64_t{1048576}), 1},
      {vz::Plist(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max() / 1048576},
      {vz::Plist(3145728.9), 3},
      {vz::Plist(1e30), std::numeric_limits<uint64_t>::max() / 1048576},
      {vz::Plist(-1.0), std::nullopt},
      {vz::Plist(std::nan("")), std::nullopt},
      {vz::Plist(std::numeric_limits<double>::infinity()), std::nullopt},
      {vz::Plist(int64_t{-5}), std::nullopt},
      {vz::Plist("1048576"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty amount is passed as a null pointer, which is how a missing key reaches free_mib.
    EXPECT_EQ(vzl::free_mib(c.amount ? &*c.amount : nullptr), c.expect);
  }
}

TEST(PhonesFacts, ProfileSummaries) {
  auto full = vzl::profile_summary(profile(
      "<key>UUID</key><string>u-1</string><key>Entitlements</key><dict><key>application-identifier</key>"
      "<string>TEAM1.one.velto.app</string></dict><key>TeamIdentifier</key><array><string>TEAM1</string></array>"
      "<key>CreationDate</key><date>2026-01-02T03:04:05Z</date><key>ExpirationDate</key><date>2026-01-09T03:04:05Z</date>"));
  // Stops the test here on failure, since the lines below dereference the summary.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->uuid, "u-1");
  EXPECT_EQ(full->appId, "TEAM1.one.velto.app");
  EXPECT_EQ(full->teamId, "TEAM1");
  EXPECT_EQ(full->createdAt, vz::parse_rfc3339("2026-01-02T03:04:05Z"));
  EXPECT_EQ(full->expiresAt, vz::parse_rfc3339("2026-01-09T03:04:05Z"));

  // Only the UUID is usable here: the team array is empty and the expiry is a string instead of a
  // date. Such fields are left unset and do not cost the whole summary.
  auto bare = vzl::profile_summary(profile("<key>UUID</key><string>u-2</string><key>TeamIdentifier</key><array/>"
                                           "<key>ExpirationDate</key><string>soon</string>"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->teamId);
  EXPECT_FALSE(bare->expiresAt);
  // The UUID is required and must be a string, so an integer gives no summary.
  EXPECT_FALSE(vzl::profile_summary(profile("<key>UUID</key><integer>3</integer>")));
  EXPECT_FALSE(vzl::profile_summary("no property list here"));
  // A list that opens but is never closed is rejected, as is text with no list in it.
  EXPECT_FALSE(vzl::profile_summary("<?xml version=\"1.0\"?><plist><dict>"));
  // This list is complete, but its root is an array where a dict is needed.
  EXPECT_FALSE(vzl::profile_plist_slice("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"));

  // The result is the zero-based offset of the first match: "ca" starts at index 2 of "abcabc". A
  // needle longer than the text is not found, and an empty one matches at 0.
  EXPECT_EQ(vzl::find_bytes("abcabc", "ca"), 2u);
  EXPECT_EQ(vzl::find_bytes("ab", "abc"), std::nullopt);
  EXPECT_EQ(vzl::find_bytes("abc", ""), 0u);
}

TEST_F(Facts, StorageProfilesAndAppsOfAPhone) {
  auto& sim = add_phone({"facts"});
  // The 7 bytes over 5 MiB must vanish in the rounding, so the reading below is 5.
  sim.phone->domain("com.apple.disk_usage").set("AmountDataAvailable", uint64_t{5u * 1048576 + 7});
  // The unreadable middle entry is skipped without failing the list, so three stored profiles come
  // back as two, in their stored order.
  sim.services->set_profiles({
      profile("<key>UUID</key><string>first</string>"),
      "broken",
      profile("<key>UUID</key><string>second</string><key>TeamIdentifier</key><array><string>T2</string></array>"),
  });
  vz::PlistDict app;
  app.set("CFBundleIdentifier", "one.velto.app");
  app.set("CFBundleVersion", "42");
  app.set("CFBundleExecutable", "App");
  sim.services->add_installed_app("one.velto.app", app);
  // Stored under one identifier while its own CFBundleIdentifier says another. The lookup below
  // asks for the stored one and must leave this app out.
  vz::PlistDict other;
  other.set("CFBundleIdentifier", "someone.else");
  sim.services->add_installed_app("one.velto.renamed", other);

  auto p = provider("facts");
  auto storage = run(vzl::read_phone_facts(seconds(10), p));
  ASSERT_TRUE(storage) << storage.error().message();
  EXPECT_EQ(*storage, 5u);

  auto profiles = run(vzl::list_phone_profiles(seconds(10), p));
  ASSERT_TRUE(profiles) << profiles.error().message();
  ASSERT_EQ(profiles->size(), 2u);
  EXPECT_EQ((*profiles)[0].uuid, "first");
  EXPECT_EQ((*profiles)[1].teamId, "T2");

  // Of five identifiers one app remains: the empty one is ignored, the repeated one is reported
  // once, and the renamed and missing ones give no entry.
  auto apps = run(lookup(p, {"one.velto.app", "", "one.velto.app", "one.velto.renamed", "missing"}));
  ASSERT_TRUE(apps) << apps.error().message();
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0], (vzl::InstalledApp{"one.velto.app", "42", "App"}));
  // With only empty identifiers the answer is an empty list, not an error.
  auto none = run(lookup(p, {"", ""}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // No usable number: absent, not an error.
  sim.phone->domain("com.apple.disk_usage").set("AmountDataAvailable", "plenty");
  auto unknown = run(vzl::read_phone_facts(seconds(10), p));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // A phone that does not answer within the limit.
  sim.phone->switches().silent = true;
  // This stays the last step because the phone remains silent from here on.
  auto late = run(vzl::read_phone_facts(std::chrono::milliseconds(200), p));
  EXPECT_TRUE(ostrel::is(late.error(), ostrel::OstrelError::Timeout));
}

TEST_F(Facts, ProvidersForPickedPhones) {
  auto& sim = add_phone({"picked"});
  auto over_mux = run(vzl::provider_for_phone(listed("picked")));
  ASSERT_TRUE(over_mux);
  EXPECT_FALSE(over_mux->is_direct());
  EXPECT_EQ(over_mux->label(), "velto-companion");
  EXPECT_TRUE(over_mux->debug_text().starts_with("Mux("));

  // No phone of this name was added to the simulation, so the multiplexer cannot list it.
  auto gone = run(vzl::provider_for_phone(listed("gone")));
  EXPECT_EQ(gone.error().message(), vzl::sentence(vzl::Sentence::PhoneDisconnected));

  // A phone reached over the Wi-Fi: straight to its address with the record
  // the multiplexer keeps.
  vzl::Phone wifi = listed("picked");
  wifi.connection = "network";
  auto addr = fakes::phone::listen_on_own_loopback(*sim.phone, io_.get_executor());
  // Skipping ends the test here, so the Wi-Fi checks below need a free loopback address.
  if (!addr) GTEST_SKIP() << "no free loopback address";
  wifi.address = *addr;
  auto direct = run(vzl::provider_for_phone(wifi));
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->is_direct());
  EXPECT_TRUE(direct->debug_text().starts_with("Direct("));
  // A real read through the direct provider shows that its address and pairing record work, beyond
  // its label.
  auto storage = run(vzl::read_phone_facts(seconds(10), *direct));
  EXPECT_TRUE(storage) << storage.error().message();

  // The address stays reachable and only the udid changes. Without a pairing record for it the
  // Wi-Fi path fails, with a different sentence from the one for an unplugged phone.
  wifi.udid = "unpaired";
  EXPECT_EQ(run(vzl::provider_for_phone(wifi)).error().message(), vzl::sentence(vzl::Sentence::LostSightOfPhone));
}

// SetValue as the phone keeps it, with a phone that refuses Wi-Fi debugging
// or turns Wi-Fi connections back off.
fakes::phone::LockdownHandler wifi_setter(bool refuse_debugging, bool keep_off) {
  // The flags are captured by copy because the handler runs after wifi_setter has returned.
  return [=](fakes::phone::LockdownSession& s, const vz::PlistDict& req) -> vz::Task<bool> {
    std::string key = *req.find("Key")->as_string();
    std::string domain = *req.find("Domain")->as_string();
    // The refusal comes before the store, so a refused key leaves the phone's domain as it was.
    if (refuse_debugging && key == "EnableWifiDebugging") co_return co_await s.reply_error("SetValue", "MissingValue");
    // With keep_off the phone stores false yet still replies with success, so only reading the
    // value back can reveal it.
    s.phone->domain(domain).set(key, keep_off ? vz::Plist(false) : *req.find("Value"));
    vz::PlistDict reply;
    reply.set("Request", "SetValue");
    co_return co_await s.reply(std::move(reply));
  };
}

TEST_F(Facts, TurningOnWifiConnections) {
  // Refused debugging does not spoil the result, because only the connection setting decides it. A
  // phone that keeps the setting off gives a successful call holding false, and a read-back that
  // is refused counts as on.
  struct Case {
    std::string udid;
    bool refuse_debugging, keep_off, locked;
    bool expect;
  } cases[] = {
      {"plain", false, false, false, true},
      {"nodebug", true, false, false, true},
      {"keepsoff", false, true, false, false},
      {"noreadback", false, false, true, true},  // a locked phone refuses the read-back
  };
  // Each case adds a phone under its own udid, so no setting carries over from the case before.
  for (const auto& c : cases) {
    auto& sim = add_phone({c.udid});
    sim.phone->add_lockdown_handler("SetValue", wifi_setter(c.refuse_debugging, c.keep_off));
    sim.phone->switches().locked = c.locked;
    // Made anew in each round, so the log check below sees only this case's messages.
    vz::log::ScopedCapture cap;
    auto on = run(vzl::enable_wifi_connections(provider(c.udid), seconds(60)));
    ASSERT_TRUE(on) << c.udid << ": " << on.error().message();
    EXPECT_EQ(*on, c.expect) << c.udid;
    // Compares both ways: the message must appear when debugging is refused and must be absent
    // otherwise.
    EXPECT_EQ(cap.contains(vz::log::Level::Info, "velto_zozevadir_lib::wifi", "the iPhone kept Wi-Fi debugging off: "),
              c.refuse_debugging)
        << c.udid;
    // Looks straight into the simulated phone's store, which also works for the locked phone whose
    // read-back is refused.
    auto* stored = sim.phone->domain("com.apple.mobile.wireless_lockdown").find("EnableWifiConnections");
    ASSERT_TRUE(stored) << c.udid;
    EXPECT_EQ(stored->as_bool(), !c.keep_off) << c.udid;
  }

  auto& stalls = add_phone({"stalls"});
  stalls.phone->add_lockdown_handler(
      "StartSession", [](fakes::phone::LockdownSession&, const vz::PlistDict&) -> vz::Task<bool> {
        // The 5 s sleep far outlasts the 300 ms limit, so the call times out while starting the
        // session, before any SetValue is sent.
        co_await vz::sleep_for(seconds(5));
        co_return false;
      });
  auto late = run(vzl::enable_wifi_connections(provider("stalls"), std::chrono::milliseconds(300)));
  EXPECT_TRUE(ostrel::is(late.error(), ostrel::OstrelError::Timeout));
  // Nothing was written.
  EXPECT_EQ(stalls.phone->domain("com.apple.mobile.wireless_lockdown").find("EnableWifiConnections")->as_bool(), false);
}

}  // namespace
}  // namespace phones_test
