#include "fake_anisette.hpp"

#include <map>

#include <nlohmann/json.hpp>

namespace fakes::apple {

FakeAnisetteServer::FakeAnisetteServer() : server_([this](const FakeRequest& r) { return handle(r); }) {}

void FakeAnisetteServer::queue(const std::string& path, FakeResponse response) { scripted_.queue(path, std::move(response)); }

int FakeAnisetteServer::headers_served() const {
  std::lock_guard lk(mu_);
  return served_;
}

FakeResponse FakeAnisetteServer::handle(const FakeRequest& r) {
  std::string path = r.path();
  if (auto scripted = scripted_.take(path)) return *scripted;
  std::lock_guard lk(mu_);
  if (path == "/v3/client_info" && r.method == "GET") {
    nlohmann::json j = {{"client_info", client_info}, {"user_agent", user_agent}};
    return FakeResponse{200, {{"Content-Type", "application/json"}}, j.dump()};
  }
  if (path == "/v3/get_headers" && r.method == "POST") {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.contains("identifier") || !body.contains("adi_pb")) {
      return FakeResponse{400, {}, "bad request"};
    }
    if (body["identifier"] != known_identifier_b64 || body["adi_pb"] != known_adi_pb_b64) {
      nlohmann::json j = {{"result", "GetHeadersError"}, {"message", "ADI error: -45061 (not provisioned)"}};
      return FakeResponse{200, {{"Content-Type", "application/json"}}, j.dump()};
    }
    ++served_;
    nlohmann::json j = {{"result", "Headers"},
                        {"X-Apple-I-MD", "otp-" + std::to_string(served_)},
                        {"X-Apple-I-MD-M", "machine-id"},
                        {"X-Apple-I-MD-RINFO", "17106176"}};
    if (body.contains("sim")) j["X-Apple-I-MD"] = "otp-resync-" + body["sim"].get<std::string>();
    return FakeResponse{200, {{"Content-Type", "application/json"}}, j.dump()};
  }
  return FakeResponse{404, {}, "not found"};
}

}  // namespace fakes::apple
