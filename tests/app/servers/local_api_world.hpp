// The local API served on an ephemeral port of 127.0.0.1 inside the test,
// and a client that speaks to it with the headers a browser would send.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/servers/local_api.hpp"
#include "app/settings.hpp"
#include "service/velto_world.hpp"

namespace velto_test {

struct ApiAnswer {
  long status = 0;
  std::string body;
  vz::http::Headers headers;
  std::string header(std::string_view name) const { return headers.get(name).value_or(""); }
};

class LocalApiWorld : public VeltoWorld {
 public:
  explicit LocalApiWorld(vzl::LocalApiConfig config = {}) {
    config.port = 0;
    boost::asio::co_spawn(io, vzl::serve_local_api(state, config, [this](uint16_t p) { port = p; }),
                          boost::asio::detached);
    drive([&] { return port != 0 || state->local_api_status.copy().has_value(); });
    vz::http::ClientOptions options;
    options.max_redirects = 0;
    plain = *vz::http::Client::create(options);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string url(const std::string& path) const { return "http://" + host() + path; }

  // A request with Origin and Host as given (an empty value leaves the
  // header out).
  ApiAnswer call(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                 std::string origin = "https://velto.app", std::optional<std::string> host_header = {},
                 std::string content_type = "application/json") {
    vz::http::Request r;
    r.method = method;
    r.url = url(path);
    r.headers.add("Host", host_header.value_or(host()));
    if (!origin.empty()) r.headers.add("Origin", origin);
    if (body && !content_type.empty()) r.headers.add("Content-Type", content_type);
    r.body = std::move(body);
    auto sent = run(plain->send(std::move(r)));
    if (!sent) throw std::runtime_error("request failed: " + sent.error().chain_text());
    return ApiAnswer{sent->status, sent->body, sent->headers};
  }

  // Lets installs act for an Apple ID: a remembered one with a saved password.
  void remember_apple_id() {
    ASSERT_TRUE(vzl::Settings::change(state->data_dir, [](vzl::Settings& s) { s.rememberedEmail = "mia@icloud.com"; }));
    state->load_saved_password = [](const std::string&) { return std::optional<std::string>("pw"); };
  }

  uint16_t port = 0;
  std::shared_ptr<vz::http::Client> plain;
};

}  // namespace velto_test
