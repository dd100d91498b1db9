// The presence heartbeat: the record the companion posts to the service to
// say it is running and what it sees, its two wire forms, the task that
// decides when to send it, and the closing notice sent at exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_views.hpp"
#include "app/phone.hpp"
#include "app/service/velto.hpp"
#include "app/snapshot_sources.hpp"
#include "vz/async.hpp"
#include "vz/http_client.hpp"
#include "vz/json.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

struct AppState;

struct HeartbeatDevice {
  std::string udid;
  std::string name;
  bool wifi = false;
  bool nearby = false;
  std::optional<std::string> productType;
  std::optional<std::string> iosVersion;
  std::optional<std::string> connection;  // "usb" or "wifi"
  bool wifiUpdates = false;
  std::string trust;
  std::string developerMode;
  bool restarting = false;
  std::optional<uint64_t> freeStorageMb;
  std::optional<FreeApps> freeApps;
  std::optional<std::vector<AppEntry>> apps;
  bool veltoApp = false;
  bool operator==(const HeartbeatDevice&) const = default;
};

struct Heartbeat {
  std::string version;
  std::string os = "mac";
  bool appleSignedIn = false;
  std::vector<HeartbeatDevice> devices;
  std::optional<Problem> problem;
  std::optional<std::string> wifiName;
  std::optional<bool> closing;
  vz::Json computer;           // the computer facts
  vz::Json apple;              // the Apple account section
  vz::Json job = nullptr;      // the current install job, null when none
  bool operator==(const Heartbeat&) const = default;
};

struct HeartbeatAnswer {
  std::optional<uint64_t> everyMs;
};

// The snapshot from the state and a phone list (none when no list is cached).
Heartbeat presence_snapshot(AppState& state, const std::optional<std::vector<Phone>>& phones);

// The typed form: compact JSON, keys in the record's own order.
std::string heartbeat_typed(const Heartbeat& body);
// The older form: keys in ascending byte order, "problem" as the sentence.
std::string heartbeat_older(const Heartbeat& body);
// Reads a 2xx answer; anything unreadable is an answer without everyMs.
HeartbeatAnswer parse_heartbeat_answer(std::string_view body);

vz::Task<vz::Result<HeartbeatAnswer>> send_heartbeat(const std::string& token, const vz::http::Client& client,
                                                     const Heartbeat& body);
vz::Task<vz::Result<HeartbeatAnswer>> send_presence(const std::string& token, const vz::http::Client& client,
                                                    const Heartbeat& body, bool older,
                                                    std::optional<std::chrono::milliseconds> timeout = {});

// What the task waits with and how it reads a fresh phone list; tests put
// their own in place.
struct PresenceDeps {
  PollClock clock;
  std::function<vz::Task<std::optional<std::vector<Phone>>>(AppState&)> fresh_phones;
  static PresenceDeps real();
};

// The interval for an answer's everyMs (60 s without one, else 15 s to 600 s).
std::chrono::milliseconds presence_interval(std::optional<uint64_t> every_ms);

// Runs until the process ends (or the HTTP client cannot be made).
vz::Task<void> presence_task(std::shared_ptr<AppState> state, PresenceDeps deps = PresenceDeps::real());
// The closing notice: one beat with "closing" true, cut short after 2 s.
vz::Task<void> tell_closing(std::shared_ptr<AppState> state);
// The same, blocking the calling thread until it ends.
void tell_closing_blocking(std::shared_ptr<AppState> state);

}  // namespace velto_zozevadir_lib
