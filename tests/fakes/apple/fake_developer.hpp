// A stateful fake of Apple's developer services over HTTPS: the property-list
// actions under /services/QH65B2/ with their envelope, headers and resultCode
// answers, teams and App IDs with the free-account quota, and the JSON PATCH
// of /services/v1/bundleIds/{id}. Further actions are added with `on_action`.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "https_server.hpp"
#include "vz/plist.hpp"
#include "vz/time.hpp"

namespace fakes::apple {

class FakeDeveloperServices {
 public:
  FakeDeveloperServices();

  // "https://127.0.0.1:<port>": what the client uses as its services base.
  std::string base_url() const { return server_.base_url(); }
  HttpsServer& server() { return server_; }

  // Result codes this fake answers with (the fake's own choice where Apple's
  // are not fixed by the protocol).
  static constexpr int64_t kSessionExpired = 1100;    // wrong token or identity
  static constexpr int64_t kInvalidTeam = 1300;       // unknown teamId
  static constexpr int64_t kMissingField = 3000;      // a required request field is absent
  static constexpr int64_t kAppIdUnavailable = 9401;  // identifier already registered
  static constexpr int64_t kAppIdLimit = 9400;        // free-account quota used up
  static constexpr int64_t kNoSuchAppId = 9100;       // unknown appIdId

  struct Team {
    std::string team_id;
    std::string name;
    std::string type = "Individual";
    std::string status = "active";
    std::vector<std::string> memberships = {"Xcode Free Provisioning Program"};
  };
  struct AppIdRecord {
    std::string app_id_id;
    std::string identifier;
    std::string name;
    vz::PlistDict features;
    vz::UtcTime expiration;
    std::vector<std::string> capabilities;  // turned on through the JSON API
  };

  // Everything the fake keeps; handlers of added actions may keep more in `extra`.
  struct State {
    std::string token = "xcode-token";
    std::string adsid = "001234-05-abcdef";
    std::vector<Team> teams = {Team{"TEAM123456", "Alice Example"}};
    std::map<std::string, std::vector<AppIdRecord>> app_ids;  // by teamId
    // The free-account quota: ten new App IDs in a rolling week.
    uint64_t max_app_ids = 10;
    std::chrono::hours app_id_lifetime{24 * 7};
    std::vector<vz::UtcTime> app_id_creations;
    int next_id = 1;
    std::map<std::string, vz::PlistDict> extra;

    Team* team(const std::string& id);
    int64_t available_app_ids(vz::UtcTime now) const;
  };

  // One property-list call as the fake understood it.
  struct Call {
    std::string action;
    std::string platform;  // "", "ios", "tvos", "watchos"
    vz::PlistDict request;
    FakeRequest http;
  };

  // Runs `f` on the state under the fake's lock.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lk(mu_);
    return f(state_);
  }

  // An action handler gives the reply's entries (resultCode 0 is added when
  // it sets none). It runs under the fake's lock, after the envelope and the
  // session were checked.
  using ActionHandler = std::function<vz::PlistDict(const Call&, State&)>;
  void on_action(const std::string& action, ActionHandler handler);

  // The next call of `action` (or JSON request to `path`) gets this answer.
  void queue_action(const std::string& action, FakeResponse response);
  void queue_path(const std::string& path, FakeResponse response);

  // The next reply of `action` is made when its request arrives (from the
  // state of that moment) and sent when the returned gate opens.
  std::shared_ptr<ReplyGate> hold_next(const std::string& action);

  std::vector<Call> calls() const;
  std::vector<FakeRequest> json_requests() const;

  // Reply helpers for handlers.
  static vz::PlistDict error_reply(int64_t code, const std::string& result_string,
                                   std::optional<std::string> user_string = std::nullopt);
  static FakeResponse plist_response(const vz::PlistDict& reply, int status = 200);
  static vz::PlistDict app_id_dict(const AppIdRecord& a);

  // The clock the fake stamps App IDs with (tests move it).
  void set_now(vz::UtcTime t);
  vz::UtcTime now() const;

 private:
  FakeResponse handle(const FakeRequest& r);
  FakeResponse action(const FakeRequest& r, const std::string& platform, const std::string& name);
  FakeResponse bundle_id_patch(const FakeRequest& r, const std::string& raw_id);

  vz::PlistDict list_teams(const Call& c);
  vz::PlistDict list_app_ids(const Call& c);
  vz::PlistDict add_app_id(const Call& c);
  vz::PlistDict update_app_id(const Call& c);

  mutable std::mutex mu_;
  State state_;
  std::optional<vz::UtcTime> now_;
  std::map<std::string, ActionHandler> handlers_;
  std::map<std::string, std::vector<std::shared_ptr<ReplyGate>>> holds_;
  ScriptedAnswers scripted_;
  std::vector<Call> calls_;
  std::vector<FakeRequest> json_requests_;
  HttpsServer server_;
};

}  // namespace fakes::apple
