// The local HTTP API on 127.0.0.1 through which the service's web page, in
// the user's browser, links the account, starts installs, follows them and
// reads the companion's status. Only the service's two web origins, naming
// this address and port in Host, are let in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/servers/http_server.hpp"
#include "app/service/velto.hpp"
#include "vz/async.hpp"
#include "vz/json.hpp"

namespace velto_zozevadir_lib {

struct AppState;

struct LocalApiConfig {
  // 0 lets the system choose (tests); the program uses the fixed port.
  uint16_t port = 47821;
  std::vector<std::string> origins = {std::string(kSiteOrigin), std::string(kSiteWwwOrigin)};
  std::string site_host = std::string(kSiteHost);
  http_server::Limits limits;
};

// Binds 127.0.0.1 and serves until the process ends or serving fails; keeps
// the local API status (`apiError`) up to date. `on_listening` is told the
// bound port.
vz::Task<void> serve_local_api(std::shared_ptr<AppState> state, LocalApiConfig config = {},
                               std::function<void(uint16_t)> on_listening = {});

// The API status sentences.
std::string port_taken_sentence(uint16_t port);
std::string cannot_listen_sentence(uint16_t port);
std::string serving_ended_sentence(const std::string& site_host, const std::string& error);

// One request through the guard and the routes, for a server bound to
// `port`.
vz::Task<http_server::Response> local_api_answer(std::shared_ptr<AppState> state, const LocalApiConfig& config,
                                                 uint16_t port, http_server::Incoming& in);

// {"error": message} with the status.
http_server::Response api_error(http_server::http::status status, std::string message);

// The answer of GET /status (without the guard's headers).
vz::Task<vz::Json> api_status(std::shared_ptr<AppState> state, bool full_check);

// The install request of POST /install once its body was read.
struct InstallBody {
  std::string ipaUrl;
  std::optional<std::string> bundleIdHint;
  std::optional<std::string> appName;
  std::optional<std::string> udid;
  std::optional<std::string> appId;
};
http_server::Response api_install(const std::shared_ptr<AppState>& state, const InstallBody& body);

// Whether a phone identifier is fit to pass on: 1 to 64 hex digits and "-".
bool is_udid_text(std::string_view text);

}  // namespace velto_zozevadir_lib
