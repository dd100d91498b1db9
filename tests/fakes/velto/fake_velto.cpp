/*
 * Answers the service's HTTP requests from settings a test can change while the server runs. The
 * server passes each request to handle, which prefers a queued answer, then serves the connect
 * calls, then demands the current token for the rest of the service's paths. Setters and handle
 * share one mutex, since requests arrive on the server's thread. The report getters keep no list
 * of their own but filter the server's record of requests and parse the bodies.
 */
#include "fake_velto.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace fakes::velto {

// The body must already be serialized JSON; it is sent as given.
FakeResponse json_answer(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  // A 204 or 304 answer carries no body.
  if (status != 204 && status != 304) r.body = std::move(body);
  return r;
}

// server_ is the last member of the class, so it is built after everything handle reads and
// destroyed before it.
FakeVelto::FakeVelto() : server_([this](const FakeRequest& r) { return handle(r); }) {}

void FakeVelto::queue(const std::string& method, const std::string& path, FakeResponse response) {
  std::lock_guard lk(mu_);
  // Answers for one endpoint wait in the order they were queued, under a key such as "GET
  // /api/zozevadir/apps".
  queued_[method + " " + path].push_back(std::move(response));
}

std::vector<FakeRequest> FakeVelto::requests(const std::string& method, const std::string& path) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.requests())
    if (r.method == method && r.path() == path) out.push_back(r);
  return out;
}

namespace {

// "%XX" sequences back to their bytes.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so stoi never sees bad input.
    // "a%20b" becomes "a b", while "a%2" stays "a%2".
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<nlohmann::json> bodies(const std::vector<FakeRequest>& requests) {
  std::vector<nlohmann::json> out;
  // With exceptions off, a body that is not JSON becomes a discarded value, so the results still
  // match the requests one to one.
  for (const auto& r : requests) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
  return out;
}

}  // namespace

void FakeVelto::set_app_build(const std::string& app_id, Build build) {
  std::lock_guard lk(mu_);
  app_builds_[app_id] = std::move(build);
}

void FakeVelto::set_updates(nlohmann::json installs, nlohmann::json requests, std::optional<long long> poll_seconds) {
  std::lock_guard lk(mu_);
  installs_ = std::move(installs);
  // All three settings are replaced together; leaving out the poll interval removes an earlier
  // one.
  requests_ = std::move(requests);
  poll_seconds_ = poll_seconds;
}

void FakeVelto::set_apps(nlohmann::json apps) {
  std::lock_guard lk(mu_);
  apps_ = std::move(apps);
}

std::vector<nlohmann::json> FakeVelto::install_reports() const {
  // Picked by method and path alone, so a report that was answered 401 or with a queued answer is
  // listed too.
  return bodies(requests("POST", "/api/zozevadir/installs"));
}

std::vector<nlohmann::json> FakeVelto::failed_requests() const {
  return bodies(requests("POST", "/api/zozevadir/install-requests/failed"));
}

void FakeVelto::confirm() {
  std::lock_guard lk(mu_);
  confirmed_ = true;
}

void FakeVelto::set_token(std::string value) {
  std::lock_guard lk(mu_);
  // Tokens already dropped stay dropped: setting one of them again still gets 401.
  token = std::move(value);
}

std::vector<std::string> FakeVelto::deleted_tokens() const {
  std::lock_guard lk(mu_);
  return deleted_;
}

void FakeVelto::on_token_delete(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  on_delete_ = std::move(hook);
}

// The caller must hold mu_. Locking it here would deadlock, as handle already holds it and the
// mutex is not recursive.
bool FakeVelto::authorized(const FakeRequest& r) const {
  return r.header("authorization") == "Zozevadir " + token &&
         std::find(deleted_.begin(), deleted_.end(), token) == deleted_.end();
}

FakeResponse FakeVelto::handle(const FakeRequest& r) {
  if (r.method == "DELETE" && r.path() == "/api/zozevadir/token") {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      // The hook is copied under the lock but called without it, so it may call methods that take
      // mu_, such as set_token. It runs before the token is checked, hence also for a DELETE that
      // ends in 401.
      hook = on_delete_;
    }
    if (hook) hook();
  }
  std::lock_guard lk(mu_);
  std::string key = r.method + " " + r.path();
  // A queued answer replaces the default with all its effects: a queued reply to the token's
  // DELETE leaves the token valid. It also skips the token check.
  if (auto it = queued_.find(key); it != queued_.end() && !it->second.empty()) {
    FakeResponse answer = it->second.front();
    it->second.erase(it->second.begin());
    return answer;
  }
  using nlohmann::json;
  const std::string& path = r.path();
  if (r.method == "HEAD" && path == "/api/health") return FakeResponse{};
  // The two connect calls stand above the token check because a client has no token until its
  // claim succeeds.
  if (r.method == "POST" && path == "/api/zozevadir/connect") {
    json body{{"code", connect_code}, {"secret", claim_secret}};
    if (poll_ms) body["pollMs"] = *poll_ms;
    return json_answer(200, body.dump());
  }
  if (r.method == "POST" && path == "/api/zozevadir/connect/claim") {
    auto sent = json::parse(r.body, nullptr, false);
    // A body that is not a JSON object gets 404, just like a wrong secret. With the right secret
    // the claim gives 202 until confirm is called, then 200 with the token.
    if (!sent.is_object() || sent.value("secret", "") != claim_secret) return json_answer(404, "{}");
    if (!confirmed_) return json_answer(202, "{}");
    return json_answer(200, json{{"account", account}, {"token", token}}.dump());
  }
  // Everything else acts for a linked account.
  if (path.starts_with("/api/zozevadir/") && !authorized(r)) return json_answer(401, R"({"error":"unlinked"})");
  if (r.method == "DELETE" && path == "/api/zozevadir/token") {
    // From here on authorized refuses this token, so a second DELETE with it gets 401.
    deleted_.push_back(token);
    return FakeResponse{204, {}, "", {}};
  }
  if (r.method == "POST" && path.ends_with("/device-build") &&
      (path == "/api/zozevadir/velto-app/device-build" || path.starts_with("/api/zozevadir/apps/"))) {
    static const std::string kApps = "/api/zozevadir/apps/";
    json body{{"ipaUrl", ipa_url}};
    body["buildId"] = build_id ? json(*build_id) : json(nullptr);
    body["bundleId"] = bundle_id ? json(*bundle_id) : json(nullptr);
    if (path.starts_with(kApps)) {
      // Cuts the id out between prefix and suffix, then decodes it:
      // "/api/zozevadir/apps/a%2Fb/device-build" gives "a%2Fb", looked up as "a/b".
      std::string segment = path.substr(kApps.size(), path.size() - kApps.size() - std::string("/device-build").size());
      if (auto it = app_builds_.find(percent_decode(segment)); it != app_builds_.end()) {
        // Replaces the whole default body: an app's own build carries no bundleId and leaves out a
        // missing buildId, where the default sends null.
        body = json{{"ipaUrl", it->second.ipaUrl}};
        if (it->second.buildId) body["buildId"] = *it->second.buildId;
      }
    }
    return json_answer(200, body.dump());
  }
  if (r.method == "POST" && path == "/api/zozevadir/installs") return json_answer(201, "{}");
  if (r.method == "POST" && path == "/api/zozevadir/install-requests/failed") return FakeResponse{204, {}, "", {}};
  if (r.method == "GET" && path == "/api/zozevadir/updates") {
    json body{{"installs", installs_}, {"requests", requests_}};
    if (poll_seconds_) body["pollSeconds"] = *poll_seconds_;
    return json_answer(200, body.dump());
  }
  if (r.method == "GET" && path == "/api/zozevadir/apps") return json_answer(200, json{{"apps", apps_}}.dump());
  if (r.method == "POST" && path == "/api/zozevadir/heartbeat") return json_answer(200, "{}");
  // Reached by unknown paths and by known paths with another method; under the service's prefix
  // only with a valid token.
  return json_answer(404, R"({"error":"not found"})");
}

}  // namespace fakes::velto
