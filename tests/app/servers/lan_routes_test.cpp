// The LAN routes against a simulated iPhone app over loopback: /hello,
// /update and /update/{id}, the order of their refusals, and a whole
// update from greeting to following the job.
#include <gtest/gtest.h>

#include "app/jobs.hpp"
#include "app/servers/job_status.hpp"
#include "app/service/velto.hpp"
#include "app/wireless.hpp"
#include "keychain_secret.hpp"
#include "lan_world.hpp"

using namespace lan_test;
using http::verb;
using vz::Json;

namespace {

class LanRoutes : public ::testing::Test {
 protected:
  void SetUp() override { port_ = w_.start(); ASSERT_NE(port_, 0); }

  Answer call(verb method, const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
              const std::string& body = "") {
    return http_call(asio::ip::address_v4::loopback(), port_, method, target, headers, body);
  }
  // Signed by `who` for the path of the target.
  Answer signed_call(Signer& who, verb method, const std::string& target, const std::string& body = "") {
    std::string path = target.substr(0, target.find('?'));
    std::string m = method == verb::post ? "POST" : "GET";
    return call(method, target, who.headers(m, path, method == verb::post ? body : ""), body);
  }
  Answer update(const Json& body) { return signed_call(w_.phone, verb::post, "/update", body.dump()); }
  std::optional<std::string> last_ip(const std::string& udid) {
    for (const auto& d : w_.state->wireless_list.copy().devices)
      if (d.udid == udid) return d.lastIp;
    return std::nullopt;
  }
  static std::string error_body(const std::string& sentence) { return Json{{"error", sentence}}.dump(); }

  LanWorld w_;
  uint16_t port_ = 0;
  const std::string url_ = "https://api.velto.app/ipa/a.ipa";
};

}  // namespace

TEST_F(LanRoutes, HelloTellsTheCompanionAndWhetherThePhoneGetsWifiUpdates) {
  w_.state->wireless_list.with([](vzl::Wireless& wl) { wl.zozevadirId.clear(); });
  auto a = signed_call(w_.phone, verb::get, "/hello");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.header("cache-control"), "no-store");
  auto id = vzl::load_wireless(w_.state->data_dir).zozevadirId;  // made and saved
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(a.body, R"({"app":"velto-companion","signedIn":false,"version":"0.1.11","wifiUpdates":true,"zozevadirId":")" +
                        id + "\"}");
  EXPECT_EQ(last_ip(kPhone), "127.0.0.1");

  w_.remember_apple_id();
  auto b = signed_call(w_.other, verb::get, "/hello?x=1");  // the query is not signed
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(Json::parse(b.body)["wifiUpdates"], false);
  EXPECT_EQ(Json::parse(b.body)["signedIn"], true);
  EXPECT_EQ(Json::parse(b.body)["zozevadirId"], id);

  // A GET is checked against the digest of no body, whatever it carries.
  auto headers = w_.phone.headers("GET", "/hello");
  EXPECT_EQ(call(verb::get, "/hello", headers, "ignored").status, 200);

  // A refusal is a 401 with its sentence, notes no address and keeps no-store.
  w_.state->wireless_list.with([](vzl::Wireless& wl) { wl.devices[1].lastIp.reset(); });
  auto forged = call(verb::get, "/hello", w_.phone.headers("GET", "/elsewhere"));
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, error_body(vzl::kLanNotOurApp));
  EXPECT_EQ(forged.header("cache-control"), "no-store");
  w_.other.now += 1000;
  EXPECT_EQ(signed_call(w_.other, verb::get, "/hello").body, error_body(vzl::kLanClockSkew));
  EXPECT_FALSE(last_ip(kOtherPhone));

  // The server's own answers carry no-store as well.
  auto missing = call(verb::get, "/nowhere", {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("cache-control"), "no-store");
  auto wrong = call(verb::post, "/hello", {});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("cache-control"), "no-store");
}

TEST_F(LanRoutes, UpdateRefusesInOrder) {
  // Too large: refused before anything else.
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    std::string head = "POST /update HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n";
    asio::write(s, asio::buffer(head));
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(s, buffer, res);
    EXPECT_EQ(res.result_int(), 413u);
  }
  EXPECT_EQ(call(verb::post, "/update", {}, "{}").body, error_body(vzl::kLanNotOurApp));

  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"", 400, error_body(vzl::kLanBadRequest)},
      {R"("a string")", 400, error_body(vzl::kLanBadRequest)},
      {R"({"bundleId":"one.velto.app"})", 400, error_body(vzl::kLanBadRequest)},
      {R"({"ipaUrl":")" + url_ + R"(","ipaUrl":")" + url_ + R"(","bundleId":"one.velto.app"})", 400,
       error_body(vzl::kLanBadRequest)},
      {R"({"ipaUrl":")" + url_ + R"(","bundleId":7})", 400, error_body(vzl::kLanBadRequest)},
      {R"({"ipaUrl":"https://evil.example/a.ipa","bundleId":"not valid"})", 400,
       error_body("Zozevadir only installs apps downloaded from Velto.")},
  };
  for (const auto& c : cases) {
    w_.state->wireless_list.with([](vzl::Wireless& wl) { wl.devices[0].lastIp.reset(); });
    auto a = signed_call(w_.phone, verb::post, "/update", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
    EXPECT_EQ(last_ip(kPhone), "127.0.0.1") << c.body;  // noted whatever comes after the signature
  }
  for (const std::string& id : std::vector<std::string>{"one.velto", "One.Velto.app", "one.velto..app", "one.velto.my_app", "one.velto.café",
                         "com.example.app", "one.velto." + std::string(91, 'a')}) {
    auto a = update({{"ipaUrl", url_}, {"bundleId", id}});
    EXPECT_EQ(a.status, 400) << id;
    EXPECT_EQ(a.body, error_body(vzl::kLanOnlyVeltoApps)) << id;
  }
  auto signed_out = update({{"ipaUrl", url_}, {"bundleId", "one.velto.my-app"}});
  EXPECT_EQ(signed_out.status, 409);
  EXPECT_EQ(signed_out.body, Json({{"error", vzl::kLanSignedOut}, {"needsSignIn", true}}).dump());
  // A remembered Apple ID whose password a locked or stopped keyring keeps
  // asks for the keyring to be unlocked or started.
  ASSERT_TRUE(vzl::Settings::change(w_.state->data_dir, [](vzl::Settings& s) { s.rememberedEmail = "mia@icloud.com"; }));
  using KeychainError = vz::platform::keychain::KeychainError;
  const std::pair<KeychainError, std::string> keychain_cases[] = {
      {KeychainError::Locked, "This computer's keychain is locked, so unlock it and try again."},
      {KeychainError::Unavailable, "Your desktop's keyring is not running, so start it and try again."},
  };
  for (const auto& [failure, said] : keychain_cases) {
    w_.state->load_saved_password = [failure](const std::string&) -> vz::Result<std::optional<std::string>> {
      return vz::Error(failure, "the keychain failed");
    };
    auto kept_away = update({{"ipaUrl", url_}, {"bundleId", "one.velto.my-app"}});
    EXPECT_EQ(kept_away.status, 409);
    EXPECT_EQ(kept_away.body, Json({{"error", said}}).dump());
  }
  EXPECT_TRUE(vzl::all_jobs(*w_.state).empty());
  EXPECT_TRUE(w_.started_jobs().empty());
}

TEST_F(LanRoutes, AnUpdateStartsAJobForThePhoneAndOnlyThatPhoneFollowsIt) {
  w_.remember_apple_id();
  struct Case {
    Json body;
    std::string appName, bundleId;
    std::optional<std::string> appId;
  } cases[] = {
      {{{"ipaUrl", url_}, {"bundleId", "  one.velto.my-app "}, {"appId", "app-1"}, {"appName", std::string(100, 'n')},
        {"extra", 1}},
       std::string(80, 'n'), "one.velto.my-app", "app-1"},
      {{{"ipaUrl", url_}, {"bundleId", "one.velto.2app"}, {"appName", nullptr}, {"appId", nullptr}}, "",
       "one.velto.2app", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = update(c.body);
    ASSERT_EQ(a.status, 202) << a.body;
    Json answer = Json::parse(a.body);
    std::string id = answer["id"];
    EXPECT_EQ(a.body, Json({{"appId", c.appId ? Json(*c.appId) : Json(nullptr)}, {"id", id}, {"state", "downloading"}})
                          .dump());
    auto job = vzl::job_by_id(*w_.state, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->appName, c.appName);
    EXPECT_EQ(job->bundleId, c.bundleId);
    EXPECT_EQ(job->deviceUdid, std::string(kPhone));
    EXPECT_EQ(job->appId, c.appId);
  }
  auto started = w_.started_jobs();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].second.ipaUrl, url_);
  EXPECT_EQ(started[0].second.udid, std::string(kPhone));
  EXPECT_EQ(started[0].second.bundleId, std::string("one.velto.my-app"));
  ASSERT_TRUE(std::holds_alternative<vzl::IpaSource::Download>(started[0].second.source.from));

  // The phone follows its job; the answer is the one job status form.
  std::string id = started[0].first;
  vzl::set_job_state(*w_.state, id, vzl::JobState::Installing, "Installing on your iPhone");
  auto follow = signed_call(w_.phone, verb::get, "/update/" + id);
  EXPECT_EQ(follow.status, 200);
  EXPECT_EQ(follow.body, vzl::job_status_json(*vzl::job_by_id(*w_.state, id)));
  EXPECT_EQ(follow.header("cache-control"), "no-store");
  // Another phone, an unknown id and an unsigned request learn nothing.
  EXPECT_EQ(signed_call(w_.other, verb::get, "/update/" + id).body, error_body(vzl::kLanNoSuchUpdate));
  EXPECT_EQ(signed_call(w_.phone, verb::get, "/update/nope").status, 404);
  EXPECT_EQ(call(verb::get, "/update/" + id, {}).status, 401);

  // A job started another way is answered when it is for this phone.
  vzl::InstallRequest from_window;
  from_window.udid = kPhone;
  std::string window_job = vzl::start_install_job(w_.state, from_window);
  EXPECT_EQ(signed_call(w_.phone, verb::get, "/update/" + window_job).status, 200);
}
