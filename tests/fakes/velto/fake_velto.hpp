// A fake Velto service over HTTPS (with the fakes' test CA): every endpoint
// of the service API answers as the service does by default, a test can
// queue answers per endpoint, and every request is recorded.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "https_server.hpp"
#include "test_ca.hpp"

namespace fakes::velto {

using fakes::apple::FakeRequest;
using fakes::apple::FakeResponse;

class FakeVelto {
 public:
  FakeVelto();

  // "https://127.0.0.1:<port>": what VELTO_ZOZEVADIR_API points at.
  std::string base_url() const { return server_.base_url(); }
  // The CA certificate (PEM) that the client under test must trust.
  static const std::string& ca_pem() { return fakes::apple::test_ca().ca_pem; }

  // Queues one answer for "METHOD /path" (the path without the query); it
  // replaces the default answer of the next such request.
  void queue(const std::string& method, const std::string& path, FakeResponse response);
  // Every request so far, in order; those of one endpoint.
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  std::vector<FakeRequest> requests(const std::string& method, const std::string& path) const;
  void clear_requests() { server_.clear_requests(); }

  // The account link: the connect code and claim secret that the next
  // connect answers, and what the claim answers once the code is confirmed.
  std::string connect_code = "ABCD-2345";
  std::string claim_secret = std::string(64, 'c');
  std::optional<long long> poll_ms = 1000;
  std::string token = std::string(64, 'a');
  std::string account = "mia@example.com";
  // The user confirmed the code in the browser: the claim answers the token.
  void confirm();
  // Replaces `token` while the server may be answering requests.
  void set_token(std::string value);
  // The tokens a DELETE of /api/zozevadir/token dropped: from then on the
  // service answers them 401, as it does any token it does not know.
  std::vector<std::string> deleted_tokens() const;
  // Called when a DELETE of the link's token arrives, before it is answered
  // (and before the token counts as dropped, so the call may stop the caller
  // first). Runs on the server's thread.
  void on_token_delete(std::function<void()> hook);

  // The device build the service hands out.
  std::string ipa_url = "https://api.velto.app/ipa/velto.ipa";
  std::optional<std::string> build_id = "build-1";
  std::optional<std::string> bundle_id = "one.velto.ios";

  // The device build of one app of the account (its id as the path carries
  // it once decoded); apps without one get the build above.
  struct Build {
    std::string ipaUrl;
    std::optional<std::string> buildId;
  };
  void set_app_build(const std::string& app_id, Build build);

  // The account as the updates and apps answers show it: the apps on each
  // phone (RemoteInstall objects), the install requests (RemoteRequest
  // objects), the poll interval, and the account's apps (AccountApp objects).
  void set_updates(nlohmann::json installs, nlohmann::json requests,
                   std::optional<long long> poll_seconds = std::nullopt);
  void set_apps(nlohmann::json apps);

  // The bodies of the install reports and of the failed-request reports, in
  // the order they came.
  std::vector<nlohmann::json> install_reports() const;
  std::vector<nlohmann::json> failed_requests() const;

 private:
  FakeResponse handle(const FakeRequest& r);
  bool authorized(const FakeRequest& r) const;

  mutable std::mutex mu_;
  bool confirmed_ = false;
  std::vector<std::string> deleted_;
  std::function<void()> on_delete_;
  std::map<std::string, Build> app_builds_;
  nlohmann::json installs_ = nlohmann::json::array();
  nlohmann::json requests_ = nlohmann::json::array();
  std::optional<long long> poll_seconds_;
  nlohmann::json apps_ = nlohmann::json::array();
  std::map<std::string, std::vector<FakeResponse>> queued_;
  fakes::apple::HttpsServer server_;
};

// A JSON answer with the given status.
FakeResponse json_answer(int status, std::string body);

}  // namespace fakes::velto
