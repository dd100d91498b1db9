// The LAN server for the service's own iPhone app: requests signed with the
// key this computer gave the app, the server with its multicast-DNS
// announcement and peer filter, and its routes (/hello, /update,
// /update/{id}).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include "app/servers/http_server.hpp"
#include "app/state.hpp"
#include "platform/mdns.hpp"
#include "vz/async.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

inline constexpr const char* kLanTarget = "velto_zozevadir_lib::lan";
inline constexpr uint16_t kLanPort = 47822;
inline constexpr const char* kLanServiceType = "_velto-zozevadir._tcp.local.";

// ---- signed requests ----------------------------------------------------------

inline constexpr const char* kLanNotOurApp = "Velto Zozevadir only takes requests from the Velto app it installed.";
inline constexpr const char* kLanClockSkew =
    "Your iPhone's clock and this computer's clock disagree, so turn on Set Automatically for the date and time on "
    "both.";
inline constexpr const char* kLanUnknownPhone =
    "This computer did not install Velto on this iPhone, so open Velto Zozevadir on the computer that did.";

// Whether some saved phone holds a usable launcherSecret.
bool any_launcher_secret(AppState& state);

// The clocks of the check: the wall clock for the time window, a monotonic
// one for the ages of nonces. Tests set both.
struct LanClock {
  std::function<int64_t()> wall_seconds;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  static LanClock system();
};

// Nonces held at most. A new nonce that arrives while the cache is full
// takes a place: the nonces whose signed time has left the window go first
// (the time check refuses them anyway), then the oldest ones of the phone
// that holds the most, which raises that phone's floor; so a flood signed
// with one key cannot lock the other phones out, and no replay gets in.
inline constexpr size_t kLanNonceLimit = 10'000;

// "VELTO-LAN-1\n{method}\n{path}\n{time}\n{nonce}\n{sha256 of body}".
std::string signing_text(std::string_view method, std::string_view path, int64_t time, std::string_view nonce,
                         std::string_view body);
// The HMAC-SHA256 of `text` under the stored secret equals the sent
// signature (both hex); compared in constant time.
bool verify_signature(std::string_view secret, std::string_view text, std::string_view signature);
// Accepts (and records) a nonce of `device` that is not in use; the caller
// holds the cache's lock.
bool check_nonce(LanNonceCache& cache, const std::string& device, const std::string& nonce, int64_t signed_at,
                 int64_t wall_now, std::chrono::steady_clock::time_point now);

// The phone's udid, or the 401 sentence.
struct SignedCheck {
  std::optional<std::string> udid;
  const char* refusal = nullptr;
};
// The whole check of one request: `method` is the route's method, `path` the
// target without its query, `body` empty for GET routes.
SignedCheck check_signed_request(AppState& state, std::string_view method, std::string_view path,
                                 const boost::beast::http::fields& headers, std::string_view body,
                                 const LanClock& clock);

// ---- the server and its announcement -------------------------------------------

inline constexpr const char* kLanCannotStart =
    "Updates from your iPhone can't reach this computer, so restart Velto Zozevadir.";
inline constexpr const char* kLanNoResponder =
    "Your iPhone can't find this computer on the Wi-Fi, so restart Velto Zozevadir.";
inline constexpr const char* kLanStopped =
    "Updates from your iPhone stopped reaching this computer, so restart Velto Zozevadir.";
inline constexpr const char* kLanOwnNetworkOnly = "Velto Zozevadir only answers on your own network.";
inline constexpr const char* kLanBusy =
    "Zozevadir is busy with other connections from this address, so try again in a moment.";
inline constexpr const char* kLanFull = "Zozevadir is busy with other connections, so try again in a moment.";

struct LanConfig {
  // Every IPv4 interface; tests listen on loopback or a private link.
  boost::asio::ip::address_v4 address = boost::asio::ip::address_v4::any();
  // When it is taken, a port the system chooses.
  uint16_t port = kLanPort;
  // It faces the whole local network: fewer connections than the local API,
  // a share of them for each host (beyond it: kLanBusy), and a connection
  // still waiting for its request a second after it came gives its slot up
  // to one whose request has been read. Those beyond the slots wait in a
  // waiting room while their requests are read, so that a phone's request
  // is picked out of a flood of connections that send nothing or half a
  // request; a full room turns out, with kLanFull, one whose request has
  // not begun to come within its second (or a stranger's for a phone, or
  // one of an address holding several for an address's first), and tells
  // a further connection that can have no place the same at once. A peer
  // is known once a phone of ours was last seen at its address; others get
  // a body deadline fit for what phones send (an update request is a few
  // hundred bytes, the other requests have none).
  http_server::Limits limits = {.max_connections = 32,
                                .max_per_address = 8,
                                .take_waiting_slots = true,
                                .slot_grace = std::chrono::seconds(1),
                                .max_waiting = 256,
                                .stranger_body_timeout = std::chrono::seconds(5)};
  LanClock clock = LanClock::system();
  // Told the port once the server listens (tests).
  std::function<void(uint16_t)> on_listening;
};

// Starts the server task unless one exists; returns at once.
void ensure_lan_server(const std::shared_ptr<AppState>& state, LanConfig config = {});
// The server task: binds, announces, serves until serving ends, then
// withdraws the announcement.
vz::Task<void> run_lan_server(std::shared_ptr<AppState> state, LanConfig config);
// Ends serving (at exit, or in tests) without counting it as a failure; the
// announcement says goodbye.
void stop_lan_server(AppState& state);

// Whether a saved phone was last seen at `address`.
bool is_phone_address(AppState& state, const boost::asio::ip::address& address);

// 10/8, 172.16/12, 192.168/16, 169.254/16, 127/8, fc00::/7, ::1, fe80::/10,
// and IPv4 written as ::ffff:a.b.c.d by the IPv4 rule.
bool is_local_address(const boost::asio::ip::address& address);
// {"error": sentence} with the status.
http_server::Response lan_error(http_server::http::status status, std::string sentence);

// The companion's names on the link, from the first 8 characters of its id:
// "Velto Zozevadir 3f2a9c1e" and "velto-companion-3f2a9c1e.local."; nothing
// when the id does not give a usable name.
vz::Result<vz::platform::mdns::ServiceInfo> lan_service_info(const std::string& companion_id, uint16_t port);

// One request through the peer filter and the routes.
vz::Task<http_server::Response> lan_answer(std::shared_ptr<AppState> state, LanClock clock,
                                           http_server::Incoming& in);

// ---- the routes ------------------------------------------------------------------

inline constexpr const char* kLanBadRequest = "Zozevadir did not understand that request.";
inline constexpr const char* kLanOnlyVeltoApps = "Zozevadir only updates apps made with Velto.";
inline constexpr const char* kLanSignedOut =
    "Velto Zozevadir on your computer is signed out of your Apple ID, so open it and sign in.";
inline constexpr const char* kLanNoSuchUpdate = "Zozevadir has no update with that id.";

// The routes behind the peer filter.
vz::Task<http_server::Response> lan_route(std::shared_ptr<AppState> state, LanClock clock,
                                          http_server::Incoming& in);

}  // namespace velto_zozevadir_lib
