// Simulated phones behind the simulated multiplexer, the managed state, and
// a runner for the phone code's coroutines on one io_context in the test's
// thread. Time limits are scaled down so that the tests stay short.
#pragma once

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <deque>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/clock.hpp"
#include "app/phones/mux.hpp"
#include "app/state.hpp"
#include "fakes/phone/mux.hpp"
#include "fakes/phone/phone.hpp"
#include "fakes/phone/phone_services.hpp"
#include "fakes/phone/trust_dialog.hpp"
#include "support/run_task.hpp"
#include "test_dir.hpp"

namespace phones_test {

namespace asio = boost::asio;
namespace vzl = velto_zozevadir_lib;

// Copies of this struct share the same simulated phone, services and dialog, because it holds them
// by shared pointer. A change made through one copy shows in the others.
struct SimPhone {
  std::shared_ptr<fakes::phone::FakePhone> phone;
  std::shared_ptr<fakes::phone::FakePhoneServices> services;
  std::shared_ptr<fakes::phone::FakeTrustDialog> dialog;
  uint32_t device_id = 0;
  std::string udid() const { return phone->info().udid; }
};

// Tests fill this by position, so a new field belongs at the end. With the defaults, {"old", "Old
// iPhone", "15.8"} is a paired phone on a cable.
struct PhoneSpec {
  std::string udid;
  std::string name = "Test iPhone";
  std::string version = "17.4";
  bool paired = true;
  std::string connection = "USB";
};

class PhonesWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the state is loaded and any phone code runs, so that they meet the scaled limits
    // from the start. The virtual call reaches a fixture's override because SetUp runs after
    // construction.
    vzl::phone_clock::set_scale(scale());
    mux_ = fakes::phone::FakeMux::create(io_.get_executor());
    std::string socket = (dir_ / "mux.sock").string();
    ASSERT_TRUE(mux_->listen_unix(socket));
    ::setenv("USBMUXD_SOCKET_ADDRESS", socket.c_str(), 1);
    // Drops a choice left by an earlier test, so that choose_mux decides with this test's socket
    // address already in the environment.
    vzl::reset_mux_choice_for_tests();
    vzl::choose_mux();
    state_ = vzl::AppState::load(dir_ / "data", io_.get_executor());
  }
  void TearDown() override {
    for (auto& p : phones_) p.phone->stop();
    mux_->stop();
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    vzl::reset_mux_choice_for_tests();
    vzl::phone_clock::set_scale(1.0);
  }
  // Factor applied to the phone code's time limits: at 0.1 a limit of 180 s lasts 18 s. Fixtures
  // override it where a busy machine needs longer or a test waits a deadline out.
  virtual double scale() const { return 0.1; }

  SimPhone& add_phone(const PhoneSpec& spec) {
    fakes::phone::PhoneInfo info;
    info.udid = spec.udid;
    info.name = spec.name;
    info.product_version = spec.version;
    // The folder is named after the udid, so two phones in one test need different ones.
    info.folder = dir_ / ("phone-" + spec.udid);
    SimPhone sim;
    sim.phone = fakes::phone::FakePhone::create(info);
    sim.services = std::make_shared<fakes::phone::FakePhoneServices>(info.folder);
    fakes::phone::install_phone_services(*sim.phone, sim.services);
    sim.dialog = std::make_shared<fakes::phone::FakeTrustDialog>();
    fakes::phone::install_trust_dialog(*sim.phone, sim.dialog);
    sim.device_id = next_id_++;
    attach(sim, spec.connection);
    if (spec.paired) pair(sim);
    phones_.push_back(sim);
    // The reference stays valid while more phones are added, since a deque does not move its
    // elements when it grows at the end.
    return phones_.back();
  }
  // Calling this again for the same phone lists it once more under the same device id, for
  // instance by cable after its network entry.
  void attach(const SimPhone& sim, const std::string& connection) {
    fakes::phone::MuxEntry e{sim.phone, sim.device_id, connection, std::nullopt};
    if (connection == "Network") e.network_address = fakes::phone::sockaddr_bytes(asio::ip::make_address("10.0.0.9"));
    mux_->attach(e);
  }
  // The multiplexer keeps a record that the phone trusts.
  void pair(const SimPhone& sim) {
    // The last digit of the host id comes from the device id: device 3 ends in 3, and device 12 in
    // 2. An earlier record for the same udid is replaced.
    mux_->pair_records()[sim.udid()] =
        vz::plist_to_xml(vz::Plist(sim.phone->pair_new_host("0A1B2C3D-0000-4000-8000-00000000000" +
                                                                std::to_string(sim.device_id % 10),
                                                            mux_->buid()))).value();
  }
  // Passing nullopt removes the key, so the phone reports no status at all, which differs from
  // reporting false.
  static void set_developer_mode(const SimPhone& sim, std::optional<bool> on) {
    auto& d = sim.phone->domain("com.apple.security.mac.amfi");
    if (on) d.set("DeveloperModeStatus", *on);
    else d.erase("DeveloperModeStatus");
  }
  // Counts from the multiplexer's creation, not from the last call, so a test that wants the
  // requests of one step compares two counts.
  int mux_requests(const std::string& type) const {
    int n = 0;
    for (const auto& r : mux_->requests()) {
      const vz::Plist* t = r.body.find("MessageType");
      if (t && t->as_string() && *t->as_string() == type) ++n;
    }
    return n;
  }
  static int phone_requests(const SimPhone& sim, const std::string& request) {
    int n = 0;
    for (const auto& r : sim.phone->requests()) {
      const vz::Plist* t = r.find("Request");
      if (t && t->as_string() && *t->as_string() == request) ++n;
    }
    return n;
  }

  // How often the phone's name was read (once per phone-list read).
  static int name_reads(const SimPhone& sim) {
    int n = 0;
    for (const auto& r : sim.phone->requests()) {
      const vz::Plist* k = r.find("Key");
      if (k && k->as_string() && *k->as_string() == "DeviceName") ++n;
    }
    return n;
  }
  static int service_starts(const SimPhone& sim, const std::string& service) {
    int n = 0;
    for (const auto& r : sim.phone->requests()) {
      const vz::Plist* t = r.find("Request");
      const vz::Plist* s = r.find("Service");
      if (t && t->as_string() && *t->as_string() == "StartService" && s && s->as_string() && *s->as_string() == service)
        ++n;
    }
    return n;
  }

  // Runs `task` to its end, driving the simulated phones meanwhile.
  template <class T>
  T run(vz::Task<T> task) {
    // The 30 s given here are not multiplied by scale().
    return vz_test::run_on(io_, std::move(task), std::chrono::seconds(30));
  }
  void run_void(vz::Task<void> task) {
    // Wraps the task in one that returns a bool, so that run has a value to hand back. The task is
    // passed as a parameter, so the coroutine's own frame keeps it alive.
    run([](vz::Task<void> t) -> vz::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }

  // Declared first and so destroyed last: the multiplexer and the state are built on its executor
  // and must go before it. The directory likewise outlives the state loaded from it.
  asio::io_context io_;
  TestDir dir_;
  std::shared_ptr<fakes::phone::FakeMux> mux_;
  std::shared_ptr<vzl::AppState> state_;
  std::deque<SimPhone> phones_;
  uint32_t next_id_ = 1;
};

}  // namespace phones_test
