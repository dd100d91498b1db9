#include "fake_velto.hpp"

#include <nlohmann/json.hpp>

namespace fakes::velto {

FakeResponse json_answer(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  // A 204 or 304 answer carries no body.
  if (status != 204 && status != 304) r.body = std::move(body);
  return r;
}

FakeVelto::FakeVelto() : server_([this](const FakeRequest& r) { return handle(r); }) {}

void FakeVelto::queue(const std::string& method, const std::string& path, FakeResponse response) {
  std::lock_guard lk(mu_);
  queued_[method + " " + path].push_back(std::move(response));
}

std::vector<FakeRequest> FakeVelto::requests(const std::string& method, const std::string& path) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.requests())
    if (r.method == method && r.path() == path) out.push_back(r);
  return out;
}

void FakeVelto::confirm() {
  std::lock_guard lk(mu_);
  confirmed_ = true;
}

bool FakeVelto::authorized(const FakeRequest& r) const { return r.header("authorization") == "Zozevadir " + token; }

FakeResponse FakeVelto::handle(const FakeRequest& r) {
  std::lock_guard lk(mu_);
  std::string key = r.method + " " + r.path();
  if (auto it = queued_.find(key); it != queued_.end() && !it->second.empty()) {
    FakeResponse answer = it->second.front();
    it->second.erase(it->second.begin());
    return answer;
  }
  using nlohmann::json;
  const std::string& path = r.path();
  if (r.method == "HEAD" && path == "/api/health") return FakeResponse{};
  if (r.method == "POST" && path == "/api/zozevadir/connect") {
    json body{{"code", connect_code}, {"secret", claim_secret}};
    if (poll_ms) body["pollMs"] = *poll_ms;
    return json_answer(200, body.dump());
  }
  if (r.method == "POST" && path == "/api/zozevadir/connect/claim") {
    auto sent = json::parse(r.body, nullptr, false);
    if (!sent.is_object() || sent.value("secret", "") != claim_secret) return json_answer(404, "{}");
    if (!confirmed_) return json_answer(202, "{}");
    return json_answer(200, json{{"account", account}, {"token", token}}.dump());
  }
  // Everything else acts for a linked account.
  if (path.starts_with("/api/zozevadir/") && !authorized(r)) return json_answer(401, R"({"error":"unlinked"})");
  if (r.method == "DELETE" && path == "/api/zozevadir/token") return FakeResponse{204, {}, "", {}};
  if (r.method == "POST" && path.ends_with("/device-build") &&
      (path == "/api/zozevadir/velto-app/device-build" || path.starts_with("/api/zozevadir/apps/"))) {
    json body{{"ipaUrl", ipa_url}};
    body["buildId"] = build_id ? json(*build_id) : json(nullptr);
    body["bundleId"] = bundle_id ? json(*bundle_id) : json(nullptr);
    return json_answer(200, body.dump());
  }
  if (r.method == "POST" && path == "/api/zozevadir/installs") return json_answer(201, "{}");
  if (r.method == "POST" && path == "/api/zozevadir/install-requests/failed") return FakeResponse{204, {}, "", {}};
  if (r.method == "GET" && path == "/api/zozevadir/updates") return json_answer(200, R"({"updates":[]})");
  if (r.method == "GET" && path == "/api/zozevadir/apps") return json_answer(200, R"({"apps":[]})");
  if (r.method == "POST" && path == "/api/zozevadir/heartbeat") return json_answer(200, "{}");
  return json_answer(404, R"({"error":"not found"})");
}

}  // namespace fakes::velto
