// The phone list against several simulated phones, its cache, and the
// Developer Mode reveal once per plug-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/errors.hpp"
#include "app/phones/devices.hpp"
#include "app/phones/devmode.hpp"
#include "app/phones/phone_cache.hpp"
#include "app/wireless.hpp"
#include "ostrel/services/lockdown.hpp"
#include "phones_world.hpp"
#include "vz/log.hpp"

namespace phones_test {
namespace {

using vzl::Phone;

const Phone* find(const std::vector<Phone>& phones, const std::string& udid) {
  for (const auto& p : phones) {
    if (p.udid == udid) return &p;
  }
  return nullptr;
}

class PhoneList : public PhonesWorld {};

// Every phone answers: the real time limits, so that a busy machine never
// turns a slow reply into a phone left out of the list.
class PhoneListAnswering : public PhonesWorld {
 protected:
  double scale() const override { return 1.0; }
};

TEST_F(PhoneList, EveryStateOfThePhones) {
  // Eight phones read at once on a busy machine: limits of half their real
  // length; only the silent phone's is waited out.
  vzl::phone_clock::set_scale(0.5);
  auto& trusted = add_phone({"trusted"});
  trusted.services->add_installed_app("one.velto.ios", vz::PlistDict{{{"ApplicationType", vz::Plist("User")}}});
  add_phone({"untrusted", "iPhone", "17.1", false});
  auto& refused = add_phone({"refused"});
  refused.phone->forget_hosts();
  auto& locked = add_phone({"locked"});
  locked.phone->switches().locked = true;
  auto& off = add_phone({"devoff", "Dev Off", "17.0"});
  set_developer_mode(off, false);
  add_phone({"old", "Old iPhone", "15.8"});
  auto& twice = add_phone({"twice", "Twice", "18.1", true, "Network"});
  attach(twice, "USB");  // listed again, by cable, after its network entry
  auto& silent = add_phone({"silent", "Silent", "17.4", false, "Network"});
  silent.phone->switches().silent = true;

  // A saved record for the untrusted phone: it refused Wi-Fi connections once.
  state_->wireless_list.with([](vzl::Wireless& w) {
    auto& d = vzl::find_or_add_device(w, "untrusted", "Grandma's phone");
    d.wifiRefusedAt = vz::utc_now();
  });
  vzl::set_trust_state("untrusted", vzl::TrustState::Asking);

  vz::log::ScopedCapture cap;
  auto phones = run(vzl::read_phones(*state_));
  ASSERT_TRUE(phones) << phones.error().message();

  std::vector<std::string> order;
  for (const auto& p : *phones) order.push_back(p.udid);
  EXPECT_EQ(order, (std::vector<std::string>{"trusted", "untrusted", "refused", "locked", "devoff", "old", "twice"}));
  EXPECT_TRUE(cap.contains(vz::log::Level::Warn, "velto_zozevadir_lib::devices", "could not read a connected device: "));

  struct Expect {
    std::string udid, name, trust, devState;
    bool trusted, trustLost;
    std::optional<bool> devEnabled;
    bool wifiUpdates, wifiUnavailable, revealed, velto;
  } expects[] = {
      {"trusted", "Test iPhone", "yes", "on", true, false, true, true, false, false, true},
      {"untrusted", "Grandma's phone", "asking", "unknown", false, false, std::nullopt, false, true, false, false},
      {"refused", "Test iPhone", "lost", "unknown", false, true, std::nullopt, false, false, false, false},
      {"locked", "Test iPhone", "yes", "unknown", true, false, std::nullopt, false, false, false, false},
      {"devoff", "Dev Off", "yes", "off", true, false, false, true, false, true, false},
      {"old", "Old iPhone", "yes", "notNeeded", true, false, true, true, false, false, false},
      {"twice", "Twice", "yes", "on", true, false, true, true, false, false, false},
  };
  for (const auto& e : expects) {
    const Phone* p = find(*phones, e.udid);
    ASSERT_TRUE(p) << e.udid;
    SCOPED_TRACE(e.udid);
    EXPECT_EQ(p->connection, "usb");
    EXPECT_EQ(p->name, e.name);
    EXPECT_EQ(p->trust, e.trust);
    EXPECT_EQ(p->trusted, e.trusted);
    EXPECT_EQ(p->trustLost, e.trustLost);
    EXPECT_EQ(p->developerModeState, e.devState);
    EXPECT_EQ(p->developerModeEnabled, e.devEnabled);
    EXPECT_EQ(p->developerMode, e.devEnabled);
    if (e.udid != "locked") {
      EXPECT_EQ(p->wifiUpdates, e.wifiUpdates);
    }
    EXPECT_EQ(p->wifiUnavailable, e.wifiUnavailable);
    EXPECT_EQ(p->developerModeRevealed, e.revealed);
    EXPECT_EQ(p->veltoApp, e.velto);
    EXPECT_FALSE(p->address);
  }
  EXPECT_FALSE(find(*phones, "old")->developerModeRequired);
  EXPECT_TRUE(find(*phones, "devoff")->developerModeRequired);
  EXPECT_TRUE(off.services->developer_mode_revealed());
  EXPECT_EQ(find(*phones, "trusted")->iosVersion, "17.4");
  EXPECT_EQ(find(*phones, "trusted")->productType, "iPhone15,2");

  // The JSON form: every field but the address, keys in byte order.
  vz::Json j = *find(*phones, "untrusted");
  EXPECT_EQ(j.dump(),
            "{\"connection\":\"usb\",\"developerMode\":null,\"developerModeEnabled\":null,"
            "\"developerModeRequired\":true,\"developerModeRevealed\":false,\"developerModeState\":\"unknown\","
            "\"iosVersion\":\"17.1\",\"name\":\"Grandma's phone\",\"productType\":\"iPhone15,2\","
            "\"trust\":\"asking\",\"trustLost\":false,\"trusted\":false,\"udid\":\"untrusted\","
            "\"veltoApp\":false,\"wifiUnavailable\":true,\"wifiUpdates\":false}");

  // Wi-Fi connections were turned on once per phone and run.
  int set_values = phone_requests(trusted, "SetValue");
  EXPECT_EQ(set_values, 2);
  vzl::phone_clock::advance(vzl::phone_clock::scaled(std::chrono::seconds(180)));
  auto again = run(vzl::read_phones(*state_));
  ASSERT_TRUE(again);
  EXPECT_EQ(phone_requests(trusted, "SetValue"), set_values);
  // The Trust answer expired after 180 s.
  EXPECT_EQ(find(*again, "untrusted")->trust, "no");
  // Asked once per plug-in: not again while it stays on the cable.
  EXPECT_TRUE(find(*again, "devoff")->developerModeRevealed);
}

TEST_F(PhoneListAnswering, DeveloperModeRevealAndRestart) {
  auto& off = add_phone({"devoff", "Dev Off", "17.0"});
  set_developer_mode(off, false);
  auto& unknown = add_phone({"unknown", "Unknown", "17.0"});
  set_developer_mode(unknown, std::nullopt);
  auto& untrusted = add_phone({"untrusted", "Untrusted", "17.0", false});
  set_developer_mode(untrusted, false);
  auto& net = add_phone({"net", "Net", "17.0", true, "Network"});
  set_developer_mode(net, false);

  auto first = run(vzl::read_phones(*state_));
  ASSERT_TRUE(first);
  EXPECT_TRUE(off.services->developer_mode_revealed());
  EXPECT_FALSE(unknown.services->developer_mode_revealed());
  EXPECT_FALSE(untrusted.services->developer_mode_revealed());
  EXPECT_FALSE(net.services->developer_mode_revealed());
  ASSERT_NE(find(*first, "net"), nullptr);
  EXPECT_FALSE(find(*first, "net")->developerModeRevealed);
  EXPECT_TRUE(vzl::restarting_phones(*state_).empty());
  ASSERT_TRUE(run(vzl::read_phones(*state_)));
  EXPECT_EQ(service_starts(off, "com.apple.amfi.lockdown"), 1);

  // The user turns the switch on; the phone restarts and leaves the cable.
  mux_->detach(off.device_id);
  ASSERT_TRUE(run(vzl::read_phones(*state_)));
  auto restarting = vzl::restarting_phones(*state_);
  ASSERT_EQ(restarting.size(), 1u);
  EXPECT_EQ(restarting[0], (std::pair<std::string, std::string>{"devoff", "Dev Off"}));
  vzl::phone_clock::advance(vzl::phone_clock::scaled(std::chrono::seconds(149)));
  EXPECT_EQ(vzl::restarting_phones(*state_).size(), 1u);
  vzl::phone_clock::advance(vzl::phone_clock::scaled(std::chrono::seconds(1)));
  EXPECT_TRUE(vzl::restarting_phones(*state_).empty());

  // Back on the cable with Developer Mode still off: asked again.
  attach(off, "USB");
  auto back = run(vzl::read_phones(*state_));
  ASSERT_TRUE(back);
  ASSERT_NE(find(*back, "devoff"), nullptr);
  EXPECT_TRUE(find(*back, "devoff")->developerModeRevealed);
  EXPECT_EQ(service_starts(off, "com.apple.amfi.lockdown"), 2);
}

TEST_F(PhoneListAnswering, RestartEndsWhenThePhoneIsBack) {
  auto& off = add_phone({"devoff", "Dev Off", "17.0"});
  set_developer_mode(off, false);
  ASSERT_TRUE(run(vzl::read_phones(*state_)));
  mux_->detach(off.device_id);
  ASSERT_TRUE(run(vzl::read_phones(*state_)));
  EXPECT_EQ(vzl::restarting_phones(*state_).size(), 1u);
  set_developer_mode(off, true);
  attach(off, "USB");
  auto back = run(vzl::read_phones(*state_));
  ASSERT_TRUE(back);
  EXPECT_TRUE(vzl::restarting_phones(*state_).empty());
  ASSERT_NE(find(*back, "devoff"), nullptr);
  EXPECT_EQ(find(*back, "devoff")->developerModeState, "on");
  EXPECT_FALSE(find(*back, "devoff")->developerModeRevealed);
}

TEST_F(PhoneList, WifiOnlyPhonesAndNames) {
  add_phone({"cable", "iPhone", "17.4", false});
  state_->wireless_list.with([](vzl::Wireless& w) {
    vzl::find_or_add_device(w, "cable", "Saved name").wifiEnabledAt = vz::utc_now();
    vzl::find_or_add_device(w, "away", "Away").wifiEnabledAt = vz::utc_now();
    vzl::find_or_add_device(w, "gone", "Gone").wifiEnabledAt = vz::utc_now();
  });
  std::vector<std::string> asked;
  vzl::set_wifi_reach([&](vzl::AppState&, std::string udid, bool search) -> vz::Task<vz::Result<Phone>> {
    asked.push_back(udid + (search ? "+search" : ""));
    if (udid != "away") co_return vzl::user_error(vzl::Sentence::LostSightOfPhone);
    Phone p;
    p.udid = udid;
    p.name = "iPhone";
    p.connection = "network";
    p.trusted = true;
    p.trust = "yes";
    p.address = boost::asio::ip::make_address("192.168.1.20");
    co_return p;
  });
  auto phones = run(vzl::read_phones(*state_));
  vzl::set_wifi_reach(nullptr);
  ASSERT_TRUE(phones);
  // The multiplexer's phone is not looked for over the Wi-Fi.
  EXPECT_EQ(asked, (std::vector<std::string>{"away", "gone"}));
  ASSERT_EQ(phones->size(), 2u);
  EXPECT_EQ((*phones)[0].name, "Saved name");
  EXPECT_TRUE((*phones)[0].wifiUpdates);
  EXPECT_EQ((*phones)[1].udid, "away");
  EXPECT_EQ((*phones)[1].name, "Away");
  EXPECT_TRUE((*phones)[1].address);
}

// Phones whose lockdown answers with what cannot be read (a message past
// its limit, no list at all) are listed without their names beside the
// phone that answers, each with one log line, however often they are read;
// a multiplexer whose list of devices cannot be read shows no phone, with
// one line.
TEST_F(PhoneList, AnswersThatCannotBeReadAreSaidOncePerPhoneAndCause) {
  add_phone({"clean", "Clean iPhone"});
  auto& long_answers = add_phone({"long", "Long"});
  long_answers.phone->switches().raw_replies =
      "<plist><string>" + std::string(ostrel::kLockdownBeforeSession, 'x') + "</string></plist>";
  auto& junk = add_phone({"junk", "Junk"});
  junk.phone->switches().raw_replies = "no list at all";
  vz::log::ScopedCapture log;
  auto lines_about = [&](const std::string& what) {
    int n = 0;
    for (const auto& e : log.events())
      if (e.message.find(what) != std::string::npos) ++n;
    return n;
  };
  for (int round = 0; round < 3; ++round) {
    auto phones = run(vzl::read_phones(*state_));
    ASSERT_TRUE(phones);
    ASSERT_EQ(phones->size(), 3u);
    EXPECT_EQ(find(*phones, "clean")->name, "Clean iPhone");
    EXPECT_EQ(find(*phones, "long")->name, "iPhone");
    EXPECT_EQ(find(*phones, "junk")->name, "iPhone");
  }
  EXPECT_EQ(lines_about("the iPhone long answered its DeviceName with what cannot be read, so it is shown without "
                        "it: Socket(message length"),
            1);
  EXPECT_EQ(lines_about("the iPhone junk answered its DeviceName with what cannot be read, so it is shown without "
                        "it: Plist("),
            1);
  // Whatever else was said of them (the look for the Velto app), once.
  std::map<std::string, int> said;
  for (const auto& e : log.events()) ++said[e.message];
  for (const auto& [message, times] : said) EXPECT_EQ(times, 1) << message;
  EXPECT_EQ(lines_about("clean"), 0);

  mux_->switches().raw_replies = "no list at all";
  for (int round = 0; round < 3; ++round) EXPECT_FALSE(run(vzl::read_phones(*state_)));
  EXPECT_EQ(lines_about("the device multiplexer answered its list of devices with what cannot be read, so no phone "
                        "is shown: Plist("),
            1);
}

TEST_F(PhoneList, CacheSharesOneReadAndSurvivesAMissingMultiplexer) {
  auto& old = add_phone({"old", "Old", "15.8"});
  auto reads = [&] { return name_reads(old); };
  std::optional<vzl::PhoneList> a, b;
  asio::co_spawn(io_, [&]() -> vz::Task<void> { a = co_await vzl::current_phones(*state_); }, asio::detached);
  auto second = run(vzl::current_phones(*state_));
  while (!a) io_.run_one();
  b = second;
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(a->first, b->first);
  EXPECT_TRUE(a->second);
  ASSERT_EQ(a->first.size(), 1u);
  // A trusted phone that needs no Developer Mode is stamped set up once.
  auto stamped = state_->wireless_list.with([](vzl::Wireless& w) { return w.devices.at(0).setUpAt; });
  EXPECT_TRUE(stamped);

  // Younger than 2 s: reused.
  run(vzl::current_phones(*state_));
  EXPECT_EQ(reads(), 1);
  vzl::phone_clock::advance(vzl::phone_clock::scaled(std::chrono::seconds(2)));
  mux_->stop();
  auto missing = run(vzl::current_phones(*state_));
  EXPECT_TRUE(missing.first.empty());
  EXPECT_FALSE(missing.second);
  auto direct = run(vzl::read_phones(*state_));
  EXPECT_TRUE(ostrel::is(direct.error(), ostrel::OstrelError::Socket));
  EXPECT_EQ(state_->wireless_list.with([](vzl::Wireless& w) { return w.devices.at(0).setUpAt; }), stamped);
}

TEST_F(PhoneList, WhileStartingTheListIsEmpty) {
  add_phone({"old", "Old", "15.8"});
  vzl::reset_mux_choice_for_tests();
  auto list = run(vzl::current_phones(*state_));
  EXPECT_TRUE(list.first.empty());
  EXPECT_TRUE(list.second);
  EXPECT_EQ(mux_requests("ListDevices"), 0);
}

// The program's own time limits, so that a hung read outlasts any wait of
// the test by seconds.
class PhoneListOnRealLimits : public PhonesWorld {
  double scale() const override { return 1.0; }
};

// A polled answer does not wait out a read that hangs on a silent phone:
// once the read in flight is older than the patience, or the patience has
// passed, it takes the last known list (an empty one before any), and the
// read goes on and stores its own list when it ends.
TEST_F(PhoneListOnRealLimits, AHungReadLeavesPolledAnswersTheLastKnownList) {
  auto& hung = add_phone({.udid = "hung", .name = "Hung", .paired = false});
  auto answer_while_hung = [&](std::chrono::steady_clock::duration read_age,
                               std::chrono::steady_clock::duration patience) {
    hung.phone->switches().silent = true;
    size_t asked = hung.phone->requests().size();
    bool read_done = false;
    asio::co_spawn(io_, [&]() -> vz::Task<void> {
      co_await vzl::current_phones(*state_);
      read_done = true;
    }, asio::detached);
    // The read waits for the phone once the phone was asked.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (hung.phone->requests().size() == asked && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(std::chrono::milliseconds(50));
    EXPECT_GT(hung.phone->requests().size(), asked);
    vzl::phone_clock::advance(read_age);
    auto answer = run(vzl::current_phones_within(*state_, patience));
    EXPECT_FALSE(read_done);
    // The phone goes away and the read ends.
    hung.phone->drop_connections();
    hung.phone->switches().silent = false;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!read_done && std::chrono::steady_clock::now() < deadline) io_.run_one_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(read_done);
    return answer;
  };

  auto before_any = answer_while_hung(vzl::kAnswerPatience, vzl::kAnswerPatience);
  EXPECT_TRUE(before_any.first.empty());
  EXPECT_TRUE(before_any.second);

  struct Case {
    const char* what;
    std::chrono::steady_clock::duration read_age, patience;
  } cases[] = {
      {"a read older than the patience", vzl::kAnswerPatience, vzl::kAnswerPatience},
      {"a read younger than the patience", {}, std::chrono::milliseconds(200)},
  };
  for (const auto& c : cases) {
    vzl::phone_clock::advance(std::chrono::seconds(2));
    auto known = run(vzl::current_phones(*state_));
    ASSERT_TRUE(find(known.first, "hung")) << c.what;
    vzl::phone_clock::advance(std::chrono::seconds(2));
    auto while_hung = answer_while_hung(c.read_age, c.patience);
    EXPECT_EQ(while_hung.first, known.first) << c.what;
    EXPECT_TRUE(while_hung.second) << c.what;
  }
}

}  // namespace
}  // namespace phones_test

namespace phones_test {
namespace {

// The system's own multiplexer runs only while a phone is plugged in. Its
// socket being absent is no phone when it is installed to start then, and the
// service missing only when it is not installed; an address from the
// environment that does not answer is missing whatever is installed.
TEST_F(PhoneList, SystemMultiplexerThatStartsWhenAPhoneIsPluggedIn) {
  namespace fs = std::filesystem;
  const fs::path root = dir_ / "root";
  auto install = [&] {
    fs::create_directories(root / "usr/sbin");
    fs::create_directories(root / "usr/lib/udev/rules.d");
    std::ofstream(root / "usr/sbin/usbmuxd") << "#!/bin/sh\n";
    fs::permissions(root / "usr/sbin/usbmuxd", fs::perms::owner_all);
    std::ofstream(root / "usr/lib/udev/rules.d/39-usbmuxd.rules") << "SUBSYSTEM==\"usb\"\n";
  };
  auto uninstall = [&] {
    std::error_code ec;
    fs::remove(root / "usr/sbin/usbmuxd", ec);
  };
  auto read = [&] {
    vzl::phone_clock::advance(vzl::phone_clock::scaled(std::chrono::seconds(3)));
    return run(vzl::current_phones(*state_));
  };
  add_phone({"cable", "Cable"});
  install();
  vzl::set_system_root_for_tests(root);
  mux_->stop();
  EXPECT_FALSE(read().second) << "an address from the environment";

  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  vzl::reset_mux_choice_for_tests();
  vzl::set_system_root_for_tests(root);
  vzl::choose_mux();
  ASSERT_EQ(vzl::mux_choice().kind, vzl::MuxChoiceKind::System);
  uninstall();
  auto missing = read();
  EXPECT_TRUE(missing.first.empty());
  EXPECT_FALSE(missing.second) << "nothing installed";
  install();
  auto waiting = read();
  EXPECT_TRUE(waiting.first.empty());
  EXPECT_TRUE(waiting.second) << "installed, no phone plugged in";

  fs::create_directories(root / "var/run");
  ASSERT_TRUE(mux_->listen_unix((root / "var/run/usbmuxd").string()));
  auto plugged = read();
  EXPECT_TRUE(plugged.second);
  ASSERT_EQ(plugged.first.size(), 1u);
  EXPECT_EQ(plugged.first[0].udid, "cable");
}

}  // namespace
}  // namespace phones_test
