// The link to the Velto service: its HTTPS API client (base address, device
// token, error kinds, device builds and reports), the download address
// policy and the account link with its claim poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/fresh.hpp"
#include "vz/async.hpp"
#include "vz/http_client.hpp"
#include "vz/json.hpp"
#include "vz/result.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

struct AppState;

// ---- settings of the build -------------------------------------------------

// The service's API, its web site and the two web origins its pages run on.
inline constexpr std::string_view kBuiltinApiBase = "https://api.velto.app";
inline constexpr std::string_view kBuiltinApiHost = "api.velto.app";
inline constexpr std::string_view kSiteOrigin = "https://velto.app";
inline constexpr std::string_view kSiteWwwOrigin = "https://www.velto.app";
inline constexpr std::string_view kSiteHost = "velto.app";
inline constexpr std::string_view kUserAgent = "VeltoZozevadir/0.1.11";

// ---- the service API client -----------------------------------------------

// The kind of every failed service call. A Refused error carries its HTTP
// status (uint16_t) as the error's detail.
enum class ServiceError { Unlinked, Unavailable, Refused };

vz::Error service_error(ServiceError kind, uint16_t status = 0);
// The kind of a service call's error (Unavailable for any other error).
ServiceError service_error_kind(const vz::Error& e);
// The status of a Refused error; 0 otherwise.
uint16_t refused_status(const vz::Error& e);
// "Unlinked", "Unavailable", "Refused(404)".
std::string service_error_text(const vz::Error& e);
// 200-299 success; 401 Unlinked; 429, 500-599 Unavailable; else Refused.
vz::Status service_status(uint16_t status);

// Trust anchors handed to every service client beside the system's roots
// (the fakes' test CA); empty in the program.
void set_service_trust_anchors(std::vector<std::string> pem);

// The one client configuration of every service call: 15 s to connect,
// 60 s per request, the companion's user agent, and no redirects, so the
// account token never leaves the service's own address.
std::optional<std::shared_ptr<vz::http::Client>> http_client();
// The service's base address: VELTO_ZOZEVADIR_API when it is an https URL
// with a host (trimmed, trailing "/" removed), else the built-in address.
std::string api_base();

// The device token store. The program keeps the token in the keychain; tests
// put a store of their own in its place.
struct DeviceTokenStore {
  std::function<vz::Result<std::optional<std::string>>()> read;
  std::function<vz::Status(const std::string&)> write;
  std::function<vz::Status()> remove;
};
// Replaces the store; an empty store puts the keychain back.
void set_device_token_store(DeviceTokenStore store);
DeviceTokenStore device_token_store();

// Exactly 64 characters of 0-9 and a-f.
bool is_device_token(std::string_view text);
// The stored token when it is well formed; nothing when there is none or it
// has another form. A keychain that has an item it will not give (locked,
// unreadable) is an error, never "not linked".
vz::Result<std::optional<std::string>> read_device_token();
// Removes the stored token; a failure is logged and answered (the token may
// still be there, as in a locked keyring).
vz::Status delete_device_token();
// The device token of the link the window shows: nothing, without asking
// the keychain, while the settings show no linked account (none linked, a
// forget begun, a reset done), and nothing while the last installation's
// token is still to be forgotten (finish_reset_forget is asked first).
// Whatever sends the token reads it here.
vz::Result<std::optional<std::string>> read_link_token(const std::filesystem::path& data_dir);

struct DeviceBuild {
  std::string ipaUrl;
  std::optional<std::string> buildId;
  std::optional<std::string> bundleId;
};

struct InstallReport {
  std::string udid;
  std::string appId;
  std::string bundleId;
  std::optional<vz::UtcTime> expiresAt;
  std::optional<std::string> buildId;
};

// Answers read from the service are never larger than this.
inline constexpr size_t kMaxServiceAnswer = 1'000'000;

// A service request: base address + path, the JSON content type when there
// is a body, the authorization header when a token is given; answers are
// read up to kMaxServiceAnswer bytes (or dropped unless keep_body). No answer (or an unreadable one) is
// Unavailable; the status is left to the caller.
vz::Task<vz::Result<vz::http::Response>> service_request(const vz::http::Client& client, std::string method,
                                                         std::string_view path, std::optional<std::string> body,
                                                         const std::optional<std::string>& token,
                                                         std::optional<std::chrono::milliseconds> timeout = {},
                                                         bool keep_body = true);

// Reads a successful answer as a JSON object: Unavailable when it is not one.
vz::Result<vz::Json> parse_service_json(const vz::http::Response& response);
vz::Result<DeviceBuild> parse_device_build(const vz::http::Response& response);
vz::Task<vz::Result<DeviceBuild>> request_velto_app_build(const vz::http::Client& client, const std::string& token);
std::string install_report_body(const InstallReport& report);
vz::Task<vz::Status> report_install(const vz::http::Client& client, const std::string& token,
                                    const InstallReport& report);
vz::Task<void> report_request_failed(const vz::http::Client& client, const std::string& token,
                                     const std::string& udid, const std::string& app_id,
                                     const std::string& message);

// ---- the download address policy --------------------------------------------

inline constexpr std::string_view kOnlyFromVelto = "Zozevadir only installs apps downloaded from Velto.";

// A parsed http(s) address in its normalised form.
struct WebUrl {
  std::string scheme;    // lower case
  bool has_credentials = false;
  std::string host;      // lower case; IPv4 in dotted form, IPv6 in brackets
  std::optional<uint16_t> port;  // absent when it is the scheme's default
  std::string path_query_fragment;
  std::string href;      // the whole normalised address
};
// Parses an http or https address by the web's URL rules (other schemes:
// nothing).
std::optional<WebUrl> parse_web_url(std::string_view text);

// The download address when the companion may download from it; otherwise
// the one refusal sentence (kOnlyFromVelto).
vz::Result<WebUrl> check_ipa_url(std::string_view address);
// The bundle identifier, trimmed, when it is one: at most 100 bytes, two or
// more "."-separated parts of ASCII letters, digits and "-", beginning with
// a letter; nothing otherwise.
std::optional<std::string> is_valid_bundle_id(std::string_view text);
// Whether the comma-separated list names the host (pieces trimmed, ASCII
// case ignored).
bool list_has_host(std::string_view list, std::string_view host);

// ---- the account link ----------------------------------------------------------

inline constexpr std::string_view kCouldNotReachVelto =
    "Zozevadir couldn't reach Velto, so check the internet and try again.";
inline constexpr std::string_view kNoBrowser = "Zozevadir could not open your browser.";
inline constexpr std::string_view kTookTooLong = "That took too long, so press Connect again.";
inline constexpr std::string_view kKeychainWouldNotKeep =
    "This computer's keychain would not keep the link to your Velto account, so try again.";
inline constexpr std::string_view kKeychainWouldNotGive =
    "This computer's keychain would not give Zozevadir the link to your Velto account, so unlock it and try again.";
inline constexpr std::string_view kCouldNotSaveLink =
    "Zozevadir could not save the link to your Velto account, so try again.";
inline constexpr std::string_view kCouldNotRemoveLink =
    "Zozevadir could not remove the link to your Velto account, so try again.";
inline constexpr std::string_view kKeychainWouldNotForget =
    "This computer's keychain would not remove the link to your Velto account, so try again.";

enum class LinkError { Failed };

bool is_connect_code(std::string_view text);
bool is_account_label(std::string_view text);

struct ConnectStart {
  std::string code;
  std::string secret;
  std::optional<uint64_t> pollMs;
};
// The claim poll's interval for a pollMs (2 s without one; else 1 s to 10 s).
std::chrono::milliseconds claim_interval(std::optional<uint64_t> poll_ms);

// The clock of the claim poll; tests put a fake one in its place.
struct PollClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<vz::Task<void>(std::chrono::steady_clock::duration)> sleep;
  static PollClock real();
};

// Opens an address in the default browser; false when it could not.
using BrowserOpener = std::function<bool(const std::string&)>;

// The window's connect command: a code from the service, the companion page
// in the browser, and a claim poll in the background. Fails with one sentence.
vz::Task<vz::Status> connect_velto(std::shared_ptr<AppState> state, BrowserOpener open,
                                   PollClock clock = PollClock::real());
// Polls the service until the code is claimed, cancelled or out of time.
vz::Task<void> claim_link(std::string code, std::string secret, std::chrono::milliseconds interval,
                          std::shared_ptr<vz::http::Client> client, std::shared_ptr<AppState> state,
                          PollClock clock);
// Stores the token and the trimmed label as one step; fails with one sentence.
// It first finishes what a new installation's reset left the keychain to
// forget; a link whose token the senders would still not get after it is
// forgotten again and fails, so no link is shown that nothing can use. The
// link it replaced is then put back as it was; where the keychain will not
// take it back, the updater's problem says the companion is no longer linked.
vz::Status link_velto_account(AppState& state, const std::string& token, const std::string& account);
// Tells the service the token is no longer used and forgets the link, or
// fails with one sentence and changes nothing: a keychain that will not give
// or delete the token (locked, not running, failing) stops it before the
// service is told. The forget is recorded before the token is deleted, so a
// kill at any moment leaves a forget the next start finishes.
vz::Task<vz::Status> unlink_velto(std::shared_ptr<AppState> state);
// Forgets the link here (the updater does when the service no longer knows
// it): the label goes and the forget is recorded in one write, then the
// token, then the record. A token the keychain does not delete now stays
// recorded as forgotten; no label shows it, so nothing sends it, and the
// next start that can delete it finishes the forget.
void forget_velto_link(AppState& state);
// The id a link's label is kept under in the settings: the first 16 hex
// digits of the SHA-256 of its device token.
std::string link_id(std::string_view token);
// At start-up, after a crash amid a link or a forget: first finishes a
// forget that was begun (its token deleted, its record and id cleared; never
// undone), then makes the label in the settings the one of the device token
// in the keychain. Without a token it clears only link ids left without a
// label. A keychain that will not say, a token of no link noted in the
// settings, or a label without a token leaves everything as it is.
void settle_velto_link(const std::filesystem::path& data_dir);
// Asks the keychain to finish what a new installation's reset left it to
// forget (fresh.hpp): the last installation's device token, unless this
// installation linked the token the keychain holds now, and its saved
// passwords. Answers what is still to do.
KeychainForget finish_reset_forget(const std::filesystem::path& data_dir);

}  // namespace velto_zozevadir_lib
