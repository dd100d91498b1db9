// The service API client against the fake Velto service, and the download
// address policy.
#include <gtest/gtest.h>

#include "velto_world.hpp"

using namespace velto_test;
using fakes::velto::json_answer;
using vzl::ServiceError;

namespace {

// This value meets the 64 lower-case hex rule, and the fake service accepts it as the account
// token; 64 of the letter b has the same shape but gets a 401.
const std::string kToken(64, 'a');

}  // namespace

// The loop changes the variable between calls and expects a new answer each time, so api_base()
// has to read the environment on every call and keep no earlier result.
TEST(ServiceClient, BaseAddressFromTheEnvironment) {
  EnvGuard env;
  struct Case {
    std::optional<std::string> env;
    std::string base;
  } cases[] = {
      {std::nullopt, "https://api.velto.app"},
      {"", "https://api.velto.app"},
      {"not a url", "https://api.velto.app"},
      {"http://example.com", "https://api.velto.app"},
      {"https://", "https://api.velto.app"},
      {"  https://example.com/v2///  ", "https://example.com/v2"},
      {"HTTPS://Example.com:8443", "HTTPS://Example.com:8443"},
  };
  for (const auto& c : cases) {
    env.set("VELTO_ZOZEVADIR_API", c.env);
    EXPECT_EQ(vzl::api_base(), c.base) << c.env.value_or("(unset)");
  }
}

// Statuses fall into four groups: 2xx is success, 401 is Unlinked, 429 and 5xx are Unavailable,
// and the other statuses tried are Refused.
TEST(ServiceClient, StatusRule) {
  EXPECT_TRUE(vzl::service_status(200));
  EXPECT_TRUE(vzl::service_status(204));
  EXPECT_TRUE(vzl::service_status(299));
  EXPECT_EQ(vzl::service_error_text(vzl::service_status(401).error()), "Unlinked");
  // 599 is the upper edge of this group: 600, in the next loop, counts as Refused.
  for (uint16_t s : {429, 500, 503, 599})
    EXPECT_EQ(vzl::service_error_text(vzl::service_status(s).error()), "Unavailable") << s;
  // Redirects count as refusals too. Refused carries its number, so a caller can tell a 404 from a
  // 409 through refused_status, while Unavailable has one text for all its statuses.
  for (uint16_t s : {300, 302, 400, 403, 404, 409, 422, 600}) {
    auto e = vzl::service_status(s).error();
    EXPECT_EQ(vzl::service_error_kind(e), ServiceError::Refused);
    EXPECT_EQ(vzl::refused_status(e), s);
    EXPECT_EQ(vzl::service_error_text(e), "Refused(" + std::to_string(s) + ")");
  }
}

TEST(ServiceClient, DeviceTokenMustBe64LowerHex) {
  MemoryTokenStore tokens;
  // The store works on the local object itself: the loop changes tokens.value after this call and
  // the next read sees it.
  vzl::set_device_token_store(tokens.store());
  struct Case {
    std::optional<std::string> stored;
    bool valid;
  } cases[] = {
      {std::nullopt, false},         {std::string(64, 'a'), true}, {std::string(63, 'a'), false},
      {std::string(65, 'a'), false}, {"A" + std::string(63, 'a'), false},
      {std::string(32, '0') + std::string(32, 'f'), true},
  };
  // The result has two layers. The outer one says whether the keychain answered, the inner one
  // whether it held a usable token. A malformed value, such as 63 characters or a leading capital
  // A, reads as no token and not as an error.
  for (const auto& c : cases) {
    tokens.value = c.stored;
    auto read = vzl::read_device_token();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->has_value(), c.valid) << c.stored.value_or("(none)");
  }
  // A token the keychain will not give is an error, never "no token".
  tokens.fail_read = true;
  EXPECT_FALSE(vzl::read_device_token());
  // The store is process-wide and reaches into the local tokens object, so it has to be replaced
  // before that object goes out of scope.
  vzl::set_device_token_store({});
}

TEST(ServiceClient, VeltoAppBuildRequestAndAnswer) {
  VeltoWorld w;
  auto client = w.client();
  auto build = w.run(vzl::request_velto_app_build(*client, kToken));
  ASSERT_TRUE(build) << build.error().chain_text();
  EXPECT_EQ(build->ipaUrl, w.velto.ipa_url);
  EXPECT_EQ(build->buildId, std::optional<std::string>("build-1"));
  EXPECT_EQ(build->bundleId, std::optional<std::string>("one.velto.ios"));

  // The fake records what it received, so these checks cover the bytes sent and not only the
  // parsed answer. The size is asserted first because the lines below index element 0.
  auto sent = w.velto.requests("POST", "/api/zozevadir/velto-app/device-build");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Zozevadir " + kToken);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("user-agent"), "VeltoZozevadir/0.1.11");
  // The request has no parameters but still sends an empty JSON object, to match its content type.
  EXPECT_EQ(sent[0].body, "{}");

  // A wrong token is the service's 401.
  auto unlinked = w.run(vzl::request_velto_app_build(*client, std::string(64, 'b')));
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(vzl::service_error_kind(unlinked.error()), ServiceError::Unlinked);
}

// A 200 is not enough: the body must be one JSON object with a string ipaUrl. Unknown keys and
// outer spaces are ignored, and a null buildId equals a missing one. A wrongly typed optional
// field, such as bundleId 5, or text after the object spoils the whole answer, which then counts
// as Unavailable and not as Refused.
TEST(ServiceClient, DeviceBuildAnswerShapes) {
  VeltoWorld w;
  auto client = w.client();
  const std::string path = "/api/zozevadir/velto-app/device-build";
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> build_id;
  } cases[] = {
      {R"({"ipaUrl":"https://x/a.ipa","buildId":null,"extra":[1,2]})", true, std::nullopt},
      {R"(  {"ipaUrl":"https://x/a.ipa","buildId":"b7"}  )", true, "b7"},
      {R"({"buildId":"b7"})", false, std::nullopt},
      {R"({"ipaUrl":null})", false, std::nullopt},
      {R"({"ipaUrl":"https://x/a.ipa","bundleId":5})", false, std::nullopt},
      {R"({"ipaUrl":"https://x/a.ipa"} x)", false, std::nullopt},
      {R"(["ipaUrl"])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A queued answer replaces the fake's usual one for a single request, so each pass queues its
    // own before the call.
    w.velto.queue("POST", path, json_answer(200, c.body));
    auto build = w.run(vzl::request_velto_app_build(*client, kToken));
    EXPECT_EQ(build.ok(), c.ok) << c.body;
    if (build) EXPECT_EQ(build->buildId, c.build_id) << c.body;
    else EXPECT_EQ(vzl::service_error_kind(build.error()), ServiceError::Unavailable) << c.body;
  }
}

TEST(ServiceClient, AnswerSizeLimit) {
  VeltoWorld w;
  auto client = w.client();
  const std::string path = "/api/zozevadir/velto-app/device-build";
  // Trailing spaces keep the JSON valid at any length, so only the size can make a padded answer
  // fail. The size must be at least that of the text, or resize would cut it.
  auto padded = [](size_t size) {
    std::string body = R"({"ipaUrl":"https://x/a.ipa"})";
    body.resize(size, ' ');
    return body;
  };
  // The limit is inclusive: 1,000,000 bytes pass and one more fails. A chunked answer announces no
  // total length, so those two rows need the client to count the bytes as they arrive.
  struct Case {
    size_t size;
    bool chunked;
    bool ok;
  } cases[] = {{1'000'000, false, true}, {1'000'001, false, false}, {1'000'000, true, true}, {1'000'001, true, false}};
  for (const auto& c : cases) {
    auto answer = json_answer(200, padded(c.size));
    answer.chunked = c.chunked;
    w.velto.queue("POST", path, answer);
    auto build = w.run(vzl::request_velto_app_build(*client, kToken));
    EXPECT_EQ(build.ok(), c.ok) << c.size << (c.chunked ? " chunked" : "");
  }
}

TEST(ServiceClient, StatusesOfTheDeviceBuild) {
  VeltoWorld w;
  auto client = w.client();
  const std::string path = "/api/zozevadir/velto-app/device-build";
  // Only one answer is queued per pass and the fake's usual answer is a success, so a hidden retry
  // inside the call would make ASSERT_FALSE fail.
  for (int status : {422, 429, 503}) {
    w.velto.queue("POST", path, json_answer(status, "{}"));
    auto build = w.run(vzl::request_velto_app_build(*client, kToken));
    ASSERT_FALSE(build);
    EXPECT_EQ(vzl::service_error_text(build.error()), status == 422 ? "Refused(422)" : "Unavailable");
  }
}

// The account token never follows a redirect to another address.
TEST(ServiceClient, RedirectsAreNotFollowed) {
  VeltoWorld w;
  // A second server is the redirect's target, so a followed redirect would show up in its request
  // list.
  fakes::apple::HttpsServer elsewhere([](const fakes::apple::FakeRequest&) { return fakes::apple::FakeResponse{}; });
  fakes::apple::FakeResponse redirect{302, {{"Location", elsewhere.base_url() + "/steal"}}, "", {}};
  w.velto.queue("POST", "/api/zozevadir/velto-app/device-build", redirect);
  auto build = w.run(vzl::request_velto_app_build(*w.client(), kToken));
  ASSERT_FALSE(build);
  // The 302 itself comes back as the refusal; an attempt to follow it would have ended in the
  // other server's answer or a connection error.
  EXPECT_EQ(vzl::service_error_text(build.error()), "Refused(302)");
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Verification stays on: without the test CA the fake is not trusted.
TEST(ServiceClient, UntrustedCertificateIsNoAnswer) {
  VeltoWorld w;
  // This has to come after the world is built, since with the world's own setup the fake's
  // certificate is accepted.
  vzl::set_service_trust_anchors({});
  auto build = w.run(vzl::request_velto_app_build(*w.client(), kToken));
  ASSERT_FALSE(build);
  EXPECT_EQ(vzl::service_error_kind(build.error()), ServiceError::Unavailable);
  // The TLS handshake fails before any HTTP is written, so the request and its token never reach
  // the server.
  EXPECT_TRUE(w.velto.requests().empty());
}

TEST(ServiceClient, InstallReports) {
  VeltoWorld w;
  auto client = w.client();
  vzl::InstallReport report{"00008030-001", "app-1", "one.velto.app.x.T1", std::nullopt, std::nullopt};
  // The two empty optionals are written differently: expiresAt appears as null, while the buildId
  // key is left out.
  EXPECT_EQ(vzl::install_report_body(report),
            R"({"udid":"00008030-001","appId":"app-1","bundleId":"one.velto.app.x.T1","expiresAt":null})");
  // The fraction must survive the round trip: .250 goes in and .250Z is expected in the body.
  report.expiresAt = vz::parse_rfc3339("2026-03-01T10:20:30.250Z");
  report.buildId = "b9";
  auto sent = w.run(vzl::report_install(*client, kToken, report));
  EXPECT_TRUE(sent) << sent.error().chain_text();
  auto requests = w.velto.requests("POST", "/api/zozevadir/installs");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"udid":"00008030-001","appId":"app-1","bundleId":"one.velto.app.x.T1",)"
            R"("expiresAt":"2026-03-01T10:20:30.250Z","buildId":"b9"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");

  w.velto.queue("POST", "/api/zozevadir/installs", json_answer(409, "{}"));
  auto refused = w.run(vzl::report_install(*client, kToken, report));
  ASSERT_FALSE(refused);
  EXPECT_EQ(vzl::refused_status(refused.error()), 409);

  // The failed-request report never fails and sends its keys in byte order.
  w.velto.queue("POST", "/api/zozevadir/install-requests/failed", json_answer(500, "{}"));
  // A 500 is queued for this call, yet there is no result to check: the coroutine returns nothing
  // and swallows the error, unlike report_install, which hands back the 409 above.
  w.run_void(vzl::report_request_failed(*client, kToken, "U1", "app-1", "No phone."));
  auto failed = w.velto.requests("POST", "/api/zozevadir/install-requests/failed");
  ASSERT_EQ(failed.size(), 1u);
  // The keys come out as appId, message, udid, although the arguments are passed as udid, app id,
  // message.
  EXPECT_EQ(failed[0].body, R"({"appId":"app-1","message":"No phone.","udid":"U1"})");
}

// ---- the download address policy ------------------------------------------------

TEST(DownloadPolicy, Addresses) {
  EnvGuard env;
  struct Case {
    std::string address;
    std::optional<std::string> local;
    // A comma-separated list of bare host names; empty entries are skipped and case is ignored. An
    // entry with a port or a scheme matches nothing. Listed hosts still need https, even with
    // local downloads on.
    std::optional<std::string> hosts;
    std::optional<std::string> accepted;  // the normalised address, or refused
  } cases[] = {
      {"https://api.velto.app/ipa/a.ipa", {}, {}, "https://api.velto.app/ipa/a.ipa"},
      {"HTTPS://API.Velto.APP/ipa/a.ipa", {}, {}, "https://api.velto.app/ipa/a.ipa"},
      {"https://api.velto.app:8443/a.ipa", {}, {}, "https://api.velto.app:8443/a.ipa"},
      {"https://api.velto.app:443/a.ipa", {}, {}, "https://api.velto.app/a.ipa"},
      {"  https://api.velto.app/a.ipa \n", {}, {}, "https://api.velto.app/a.ipa"},
      {"https://api.velto.app/x/../a b.ipa?q=1 2#f", {}, {}, "https://api.velto.app/a%20b.ipa?q=1%202#f"},
      {"https://api.velto.app", {}, {}, "https://api.velto.app/"},
      {"http://api.velto.app/a.ipa", {}, {}, std::nullopt},
      {"https://user@api.velto.app/a.ipa", {}, {}, std::nullopt},
      {"https://user:pw@api.velto.app/a.ipa", {}, {}, std::nullopt},
      {"https://:pw@api.velto.app/a.ipa", {}, {}, std::nullopt},
      {"https://@api.velto.app/a.ipa", {}, {}, "https://api.velto.app/a.ipa"},
      {"https://api.velto.app.evil.com/a.ipa", {}, {}, std::nullopt},
      {"https://evil.com\\@api.velto.app/a.ipa", {}, {}, std::nullopt},
      {"ftp://api.velto.app/a.ipa", {}, {}, std::nullopt},
      {"file:///etc/passwd", {}, {}, std::nullopt},
      {"data:text/plain,hi", {}, {}, std::nullopt},
      {"not an address", {}, {}, std::nullopt},
      {"https://api.velto.app:99999/a.ipa", {}, {}, std::nullopt},
      // local downloads
      {"http://localhost:8080/a.ipa", {}, {}, std::nullopt},
      {"http://127.0.0.1/a.ipa", {}, {}, std::nullopt},
      {"http://localhost:8080/a.ipa", " ON ", {}, "http://localhost:8080/a.ipa"},
      {"http://127.1:9/a.ipa", "on", {}, "http://127.0.0.1:9/a.ipa"},
      {"http://0x7f.0.0.1/a.ipa", "on", {}, "http://127.0.0.1/a.ipa"},
      {"http://[::1]:8080/a.ipa", "on", {}, std::nullopt},
      {"http://localhost/a.ipa", "1", {}, std::nullopt},
      {"http://localhost/a.ipa", "yes", {}, std::nullopt},
      {"https://localhost/a.ipa", "on", {}, std::nullopt},
      {"https://localhost/a.ipa", "on", "localhost", "https://localhost/a.ipa"},
      // further hosts
      {"https://cdn.example.com/a.ipa", {}, " , CDN.Example.com ,,other.org", "https://cdn.example.com/a.ipa"},
      {"https://cdn.example.com/a.ipa", {}, "cdn.example.com:443", std::nullopt},
      {"https://cdn.example.com/a.ipa", {}, "https://cdn.example.com", std::nullopt},
      {"http://cdn.example.com/a.ipa", "on", "cdn.example.com", std::nullopt},
      {"https://[::1]/a.ipa", {}, "[::1]", "https://[::1]/a.ipa"},
      {"https://[0:0::1]/a.ipa", {}, "[::1]", "https://[::1]/a.ipa"},
  };
  for (const auto& c : cases) {
    // Both variables are set on every pass, with nullopt for unset, so no case inherits the
    // setting of the one before.
    env.set("VELTO_ZOZEVADIR_LOCAL_IPA", c.local);
    env.set("VELTO_ZOZEVADIR_API_HOSTS", c.hosts);
    auto checked = vzl::check_ipa_url(c.address);
    if (c.accepted) {
      ASSERT_TRUE(checked) << c.address;
      EXPECT_EQ(checked->href, *c.accepted) << c.address;
    } else {
      ASSERT_FALSE(checked) << c.address;
      // Every refusal gives the same sentence, whichever rule the address broke.
      EXPECT_EQ(checked.error().message(), "Zozevadir only installs apps downloaded from Velto.") << c.address;
    }
  }
}

// Pointing the API elsewhere does not allow downloads from there.
TEST(DownloadPolicy, ApiAddressIsNotADownloadHost) {
  EnvGuard env;
  env.set("VELTO_ZOZEVADIR_API", "https://staging.example.com");
  env.set("VELTO_ZOZEVADIR_API_HOSTS", std::nullopt);
  // The API variable moves only the base address of the service calls; the same download passes
  // below once its host is listed.
  EXPECT_FALSE(vzl::check_ipa_url("https://staging.example.com/a.ipa"));
  env.set("VELTO_ZOZEVADIR_API_HOSTS", "staging.example.com");
  EXPECT_TRUE(vzl::check_ipa_url("https://staging.example.com/a.ipa"));
}
