// A test world for the updater: the fake Velto service, a fake clock that
// either jumps over every sleep or holds sleepers until a test moves it, a
// stub job runner in place of the install pipeline, and the phone list,
// Wi-Fi reach and notifications under the test's control.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "app/errors.hpp"
#include "app/phones/reach.hpp"
#include "app/service/updater.hpp"
#include "app/settings.hpp"
#include "velto_world.hpp"

namespace updater_test {

namespace vzl = velto_zozevadir_lib;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class FakeClock {
 public:
  using Steady = std::chrono::steady_clock;
  explicit FakeClock(vz::UtcTime start) : utc_(start) {}

  // On: every sleep moves the clock to its end at once. Off: sleepers wait
  // for advance().
  bool auto_advance = true;

  vzl::UpdaterClock clock() {
    return vzl::UpdaterClock{[this] { return utc_; }, [this] { return mono_; },
                             [this](Steady::duration d) { return sleep(d); }};
  }
  vz::UtcTime utc() const { return utc_; }
  // The sleeps asked for, in order.
  std::vector<Steady::duration> sleeps;
  size_t sleeping() const { return sleepers_.size(); }

  void advance(Steady::duration d) {
    mono_ += d;
    utc_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    ++generation_;
    for (auto& t : sleepers_) t->cancel();
  }

 private:
  vz::Task<void> sleep(Steady::duration d) {
    sleeps.push_back(d);
    auto until = mono_ + d;
    auto ex = co_await asio::this_coro::executor;
    if (auto_advance) {
      if (until > mono_) advance(until - mono_);
      co_await asio::post(ex, asio::use_awaitable);
      co_return;
    }
    while (mono_ < until) {
      auto timer = std::make_shared<asio::steady_timer>(ex, Steady::time_point::max());
      sleepers_.push_back(timer);
      uint64_t generation = generation_;
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      std::erase(sleepers_, timer);
      // Cancelled from outside: the other side of a race won.
      if (generation == generation_) co_return;
    }
  }

  vz::UtcTime utc_;
  Steady::time_point mono_ = Steady::time_point{} + 1000h;
  uint64_t generation_ = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> sleepers_;
};

// Stands in for the install pipeline: records each request and ends the job
// as the test says, writing the install record as the pipeline does.
struct StubJobs {
  enum Mode { Done, Fail, Hold } mode = Done;
  std::string fail_message = "Your iPhone didn't take the app, so unlock it and try again.";
  std::chrono::seconds lasts = 604800s;  // the signed profile's life
  FakeClock* clock = nullptr;
  std::filesystem::path ipas;
  std::vector<vzl::InstallRequest> requests;
  std::vector<std::string> ids;

  void run(const std::shared_ptr<vzl::AppState>& state, const std::string& id, const vzl::InstallRequest& r) {
    requests.push_back(r);
    ids.push_back(id);
    if (mode == Hold) return;
    if (mode == Fail) {
      vzl::finish_job(*state, id, vzl::JobState::Failed, fail_message);
      return;
    }
    finish(*state, id, r);
  }
  void finish(vzl::AppState& state, const std::string& id, const vzl::InstallRequest& r) {
    auto expires = clock->utc() + lasts;
    state.job_table.with([&](vzl::JobTable& t) { t[id].expiresAt = expires; });
    std::string bundle = r.bundleId.value_or("");
    std::string udid = r.udid.value_or("");
    auto record = vzl::find_install_record(state, bundle, udid).value_or(vzl::InstallRecord{});
    record.bundleId = bundle;
    record.signedBundleId = bundle + ".TEAM";
    record.udid = udid;
    if (record.appName.empty()) record.appName = r.appName;
    record.ipaUrl = r.ipaUrl;
    if (record.ipaPath.empty()) record.ipaPath = (ipas / (bundle + ".ipa")).string();
    record.installedAt = clock->utc();
    record.expiresAt = expires;
    vzl::upsert_install_record(state, record);
    vzl::finish_job(state, id, vzl::JobState::Done, r.appName + " is on your iPhone");
  }
};

class UpdaterWorld : public velto_test::VeltoWorld {
 public:
  UpdaterWorld() : clock(*vz::parse_rfc3339("2026-12-16T12:00:00Z")) {
    jobs.clock = &clock;
    jobs.ipas = dir.path / "ipas";
    std::filesystem::create_directories(jobs.ipas);
    state->run_install_job = [this](std::shared_ptr<vzl::AppState> s, std::string id, vzl::InstallRequest r) {
      jobs.run(s, id, r);
    };
    link(velto.token);
    sign_in();
    phones.push_back(phone("U1"));
  }

  static vzl::Phone phone(std::string udid, std::string connection = vzl::kUsb, bool trusted = true) {
    vzl::Phone p;
    p.udid = std::move(udid);
    p.name = "iPhone " + p.udid;
    p.connection = std::move(connection);
    p.trusted = trusted;
    return p;
  }
  void sign_in() {
    vzl::SignInStatus s;
    s.state = "signedIn";
    s.email = "mia@example.com";
    vzl::set_sign_in_status(*state, s);
  }
  void sign_out() { vzl::set_sign_in_status(*state, vzl::SignInStatus{}); }
  void set_auto_update(bool on) {
    vzl::Settings s = vzl::Settings::load(dir.path);
    s.autoUpdate = on;
    ASSERT_TRUE(vzl::Settings::save(dir.path, s));
  }
  // An app this computer installed, with its saved package.
  vzl::InstallRecord add_record(std::string bundle, std::string udid, vz::UtcTime expires,
                                std::string name = "Notes") {
    vzl::InstallRecord r;
    r.bundleId = bundle;
    r.signedBundleId = bundle + ".TEAM";
    r.appName = std::move(name);
    r.udid = std::move(udid);
    r.installedAt = clock.utc() - 5 * 24h;
    r.expiresAt = expires;
    r.ipaUrl = ipa_url(bundle + ".ipa");
    r.ipaPath = (jobs.ipas / (bundle + ".ipa")).string();
    std::ofstream(r.ipaPath) << "package";
    vzl::upsert_install_record(*state, r);
    return r;
  }
  // Packages come from the service's own host (the stub jobs never fetch them).
  static std::string ipa_url(const std::string& name) { return "https://api.velto.app/ipa/" + name; }

  vzl::UpdaterEnv env() {
    vzl::UpdaterEnv e;
    e.clock = clock.clock();
    e.notify = [this](const std::string& text) { notes.push_back(text); };
    e.phones = [this](vzl::AppState&) { return listed(); };
    e.reach = [this](std::string udid, vzl::AppState&) { return reach_one(std::move(udid)); };
    return e;
  }
  std::shared_ptr<vz::http::Client> http() {
    if (!client_) client_ = client();
    return client_;
  }
  bool poll() { return run(vzl::updater_poll(state, http(), env(), memory)); }
  vzl::UpdaterStatus status() { return state->updater_status.copy(); }
  size_t requests_to(const std::string& method, const std::string& path) {
    return velto.requests(method, path).size();
  }

  FakeClock clock;
  StubJobs jobs;
  std::vector<vzl::Phone> phones;
  // Reach answers per udid; a missing udid is not found on the Wi-Fi.
  std::map<std::string, vz::Result<vzl::Phone>> wifi;
  std::vector<std::string> reached;
  std::vector<std::string> notes;
  vzl::UpdaterMemory memory;

 private:
  vz::Task<std::vector<vzl::Phone>> listed() { co_return phones; }
  vz::Task<vz::Result<vzl::Phone>> reach_one(std::string udid) {
    reached.push_back(udid);
    auto it = wifi.find(udid);
    if (it != wifi.end()) co_return it->second;
    co_return vzl::user_error(vzl::wifi_reach_message(vzl::WifiReachFailure::NotFound));
  }
  std::shared_ptr<vz::http::Client> client_;
};

}  // namespace updater_test
