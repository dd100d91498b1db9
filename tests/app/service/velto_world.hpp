// A test world for the service link: the fake Velto service, its CA handed
// to the service client, a token store in memory, the environment set for
// the test and restored after it, and a runner for the link's coroutines.
#pragma once

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/fresh.hpp"
#include "app/service/velto.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "fake_velto.hpp"
#include "keychain_secret.hpp"
#include "support/run_task.hpp"
#include "test_dir.hpp"

namespace velto_test {

namespace vzl = velto_zozevadir_lib;

// Sets environment variables for one test; puts the old values back after.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Thrown by the token store in place of a kill of the process: what was
// saved before it stays, nothing after it happens.
struct Killed {};

// The device token kept in memory; a test can make it fail as a locked
// keyring does (or with another failure), or stop the caller as a kill
// would, just before or after a write or a removal.
struct MemoryTokenStore {
  enum class Kill { None, BeforeWrite, AfterWrite, BeforeRemove, AfterRemove };
  using KeychainError = vz::platform::keychain::KeychainError;
  std::mutex mu;
  std::optional<std::string> value;
  bool fail_write = false;
  bool fail_read = false;
  bool fail_remove = false;
  // What a failing call answers.
  KeychainError failure = KeychainError::Locked;
  Kill kill = Kill::None;
  int writes = 0;
  // Asked at each call: true fails it, as a keyring that stops or errs at
  // that moment does.
  std::function<bool()> refuses;

  vzl::DeviceTokenStore store() {
    return vzl::DeviceTokenStore{
        [this]() -> vz::Result<std::optional<std::string>> {
          std::lock_guard lk(mu);
          if (refused() || fail_read) return vz::Error(failure, "the keychain will not read");
          return value;
        },
        [this](const std::string& v) -> vz::Status {
          std::lock_guard lk(mu);
          if (refused() || fail_write) return vz::Error(failure, "the keychain will not write");
          if (kill == Kill::BeforeWrite) throw Killed{};
          value = v;
          ++writes;
          if (kill == Kill::AfterWrite) throw Killed{};
          return vz::ok();
        },
        [this]() -> vz::Status {
          std::lock_guard lk(mu);
          if (refused() || fail_remove) return vz::Error(failure, "the keychain will not delete");
          if (kill == Kill::BeforeRemove) throw Killed{};
          value.reset();
          if (kill == Kill::AfterRemove) throw Killed{};
          return vz::ok();
        },
    };
  }
  bool refused() { return refuses && refuses(); }
  std::optional<std::string> get() {
    std::lock_guard lk(mu);
    return value;
  }
};

class VeltoWorld {
 public:
  VeltoWorld() {
    env.set("VELTO_ZOZEVADIR_API", velto.base_url());
    env.set("VELTO_ZOZEVADIR_API_HOSTS", std::nullopt);
    env.set("VELTO_ZOZEVADIR_LOCAL_IPA", std::nullopt);
    vzl::set_service_trust_anchors({fakes::velto::FakeVelto::ca_pem()});
    vzl::set_device_token_store(tokens.store());
    state = std::make_shared<vzl::AppState>(dir.path, io.get_executor());
  }
  ~VeltoWorld() {
    vzl::set_device_token_store({});
    vzl::set_service_trust_anchors({});
  }

  // Linked to an account as the window shows one: the token in the store
  // and its label in the settings.
  void link(const std::string& token, const std::string& label = "mia@example.com") {
    tokens.value = token;
    if (!vzl::Settings::change(state->data_dir, [&](vzl::Settings& s) { s.veltoAccount = label; }))
      throw std::runtime_error("could not save the settings");
  }

  // The last installation of the program at `exe`, linked to `token` as
  // mia@example.com, then a newer build in its place.
  void leave_last_installation(const std::filesystem::path& exe, const std::string& token) {
    std::ofstream(exe) << "the last build";
    if (!vzl::check_fresh_install(state->data_dir, exe) || !vzl::link_velto_account(*state, token, "mia@example.com"))
      throw std::runtime_error("could not leave the last installation");
    std::ofstream(exe, std::ios::app) << ", and this one";
  }
  // A start of the program at `exe` as start-up makes it: the reset check,
  // the keychain's forget, the link settled. Answers whether it was a new
  // installation.
  bool start(const std::filesystem::path& exe) {
    bool reset = vzl::check_fresh_install(state->data_dir, exe);
    (void)vzl::finish_reset_forget(state->data_dir);
    vzl::settle_velto_link(state->data_dir);
    return reset;
  }

  std::shared_ptr<vz::http::Client> client() {
    auto c = vzl::http_client();
    if (!c) throw std::runtime_error("no client");
    return *c;
  }

  // Runs `task` to its end on the world's io_context.
  template <class T>
  T run(vz::Task<T> task) {
    return vz_test::run_on(io, std::move(task), kHangBound);
  }
  void run_void(vz::Task<void> task) {
    run([](vz::Task<void> t) -> vz::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  // Runs the io_context until `until` holds; the 150 s of real time are a
  // guard against a hang, not a time limit.
  template <class F>
  void drive(F until) {
    vz_test::drive(io, until, kHangBound);
  }
  static constexpr std::chrono::seconds kHangBound{150};

  EnvGuard env;
  fakes::velto::FakeVelto velto;
  MemoryTokenStore tokens;
  boost::asio::io_context io;
  TestDir dir;
  std::shared_ptr<vzl::AppState> state;
};

}  // namespace velto_test
