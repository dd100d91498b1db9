/*
 * Drives the remote v3 anisette provider against a fake server on this machine and checks what it
 * sends, what it makes of each reply and which error it reports. provider() builds a client that
 * trusts the test CA and, unless told otherwise, already holds a provisioned state; know() teaches
 * the server that same identity, so the two have to agree. Tests queue a reply for a path where
 * they need a special answer, finish each call with run(), then read the result and the requests
 * the server recorded.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_anisette.hpp"
#include "memory_storage.hpp"
#include "tandril/anisette/remote_v3.hpp"
#include "tandril/util/crypto.hpp"
#include "test_ca.hpp"
#include "test_util.hpp"
#include "vz/json.hpp"
#include "vz/log.hpp"

using namespace tandril::anisette;
using namespace tandril::anisette::remote_v3;
using fakes::apple::FakeAnisetteServer;
using fakes::apple::FakeResponse;
using tandril_test::run;

namespace {

// The bytes 0x00 to 0x0f, appended one by one because a plain string literal would end at the
// leading zero byte. Every byte differs, so a wrong order or a dropped byte shows up in the
// derived device id.
std::string identifier() {
  std::string id;
  for (int i = 0; i < 16; ++i) id.push_back(static_cast<char>(i));
  return id;
}

// With `provisioned` false no state is set at all, which lets a test load its own or leave the
// provider empty.
std::unique_ptr<RemoteV3AnisetteProvider> provider(const std::string& url, bool provisioned = true) {
  vz::http::ClientOptions o;
  o.extra_anchors.push_back(fakes::apple::test_ca().ca_pem);
  auto p = std::make_unique<RemoteV3AnisetteProvider>(url, std::make_unique<tandril_test::MemoryStorage>(),
                                                      *vz::http::Client::create(o));
  if (provisioned) p->set_state(AnisetteState{identifier(), std::string("adi-blob")});
  return p;
}

// Holds the base64 form of the two values that provider() puts in the state. Change one place and
// the other has to follow, or the server no longer knows the client.
void know(FakeAnisetteServer& server) {
  server.known_identifier_b64 = tandril::util::crypto::base64_encode(identifier());
  server.known_adi_pb_b64 = tandril::util::crypto::base64_encode("adi-blob");
}

FakeResponse json(std::string body) { return FakeResponse{200, {{"Content-Type", "application/json"}}, std::move(body)}; }

}  // namespace

TEST(RemoteAnisette, DerivedValues) {
  EXPECT_EQ(device_id_text(identifier()), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(local_user_digest(identifier()).size(), 64u);
  // No ADI blob is given: the local headers need the identifier alone.
  auto h = local_anisette_headers(AnisetteState{identifier(), std::nullopt});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->items[0].first, "X-Apple-I-MD-LU");
  EXPECT_EQ(h->items[1].second, "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST(RemoteAnisette, UnprovisionedNeedsProvisioningWithoutTraffic) {
  FakeAnisetteServer server;
  // There are two ways to be unprovisioned: no state was ever set, or the state has an identifier
  // but no ADI blob. Both count as a successful answer that asks for provisioning, with
  // server_rejected false because no server was asked.
  for (bool loaded : {false, true}) {
    auto p = provider(server.base_url(), false);
    if (loaded) p->set_state(AnisetteState{identifier(), std::nullopt});
    auto r = run(p->get_anisette_headers());
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<NeedsProvisioning>(*r));
    EXPECT_FALSE(std::get<NeedsProvisioning>(*r).server_rejected);
  }
  // Looked at after both rounds, so even a request for the client info would fail the test.
  EXPECT_TRUE(server.server().requests().empty());
}

TEST(RemoteAnisette, HeadersForAKnownIdentity) {
  FakeAnisetteServer server;
  know(server);
  auto p = provider(server.base_url());
  auto r = run(p->get_anisette_headers());
  ASSERT_TRUE(r) << r.error().message();
  auto d = std::get<AnisetteDataPtr>(*r);
  EXPECT_EQ(d->one_time_password, "otp-1");
  EXPECT_EQ(d->machine_id, "machine-id");
  EXPECT_EQ(d->routing_info, "17106176");
  EXPECT_EQ(d->client_info, server.client_info);
  EXPECT_EQ(d->device_id, "00010203-0405-0607-0809-0a0b0c0d0e0f");
  auto reqs = server.server().requests();
  // Client info is fetched before the headers, so index 1 below is the headers request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path(), "/v3/client_info");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(reqs[1].body);
  // A plain request has two fields; the resync request further down has five, among them sim,
  // device_id and md_lu.
  EXPECT_EQ(body.size(), 2u);

  auto resynced = run(p->get_anisette_headers_for("c3luYw=="));
  ASSERT_TRUE(resynced);
  // back() picks the newest request, so this holds whether or not the client info is fetched
  // again.
  auto body2 = nlohmann::json::parse(server.server().requests().back().body);
  EXPECT_EQ(body2.size(), 5u);
  EXPECT_EQ(body2["sim"], "c3luYw==");
  EXPECT_EQ(body2["device_id"], "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(body2["md_lu"], local_user_digest(identifier()));

  // Resync text that is not UTF-8 (Apple's text read from a reply) cannot go
  // into JSON: an error, not an exception, and nothing is sent.
  const size_t sent = server.server().requests().size();
  // The length counts six bytes: s, y, 0xFF, 0xFE, n and c. Neither 0xFF nor 0xFE can occur in
  // UTF-8.
  auto refused = run(p->get_anisette_headers_for(std::string("sy\xFF\xFEnc", 6)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().find_kind<vz::JsonError>());
  // Starts at the first request made after the count was taken, and rules out just the headers
  // path; a repeated client info request would be accepted.
  for (size_t i = sent; i < server.server().requests().size(); ++i)
    EXPECT_NE(server.server().requests()[i].path(), "/v3/get_headers");
}

TEST(RemoteAnisette, ServerAnswers) {
  // The two GetHeadersError rows show that the number in the message decides: -45061 asks for
  // provisioning again, -45054 is a plain failure. Invalid covers a missing routing field, keys in
  // the wrong case, an unknown result and JSON that is cut off, while an unknown extra key does no
  // harm.
  struct Case {
    std::string body;
    enum { Rejected, Failed, Invalid, Ready } expect;
  } cases[] = {
      {R"j({"result":"GetHeadersError","message":"ADI failed (-45061) somewhere"})j", Case::Rejected},
      {R"j({"result":"GetHeadersError","message":"ADI failed (-45054)"})j", Case::Failed},
      {R"j({"result":"Headers","X-Apple-I-MD":"a","X-Apple-I-MD-M":"b"})j", Case::Invalid},
      {R"j({"result":"Headers","x-apple-i-md":"a","x-apple-i-md-m":"b","x-apple-i-md-rinfo":"c"})j", Case::Invalid},
      {R"j({"result":"Other"})j", Case::Invalid},
      {R"j({"result":"Headers","X-Apple-I-MD-M":"secret-machine)j", Case::Invalid},
      {R"j({"result":"Headers","X-Apple-I-MD":"a","X-Apple-I-MD-M":"b","X-Apple-I-MD-RINFO":"c","extra":1})j", Case::Ready},
  };
  for (const auto& c : cases) {
    FakeAnisetteServer server;
    know(server);
    server.queue("/v3/get_headers", json(c.body));
    auto p = provider(server.base_url());
    // Has to exist before the call, or the warning checked in the Rejected case would not be
    // caught.
    vz::log::ScopedCapture capture;
    auto r = run(p->get_anisette_headers());
    switch (c.expect) {
      case Case::Rejected:
        ASSERT_TRUE(r) << c.body;
        EXPECT_TRUE(std::get<NeedsProvisioning>(*r).server_rejected);
        EXPECT_TRUE(capture.contains(vz::log::Level::Warn, "tandril::anisette::remote_v3",
                                     "Server says anisette not provisioned"));
        break;
      case Case::Failed:
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message(), "Failed to get anisette headers");
        break;
      case Case::Invalid:
        ASSERT_FALSE(r) << c.body;
        // The cut-off body contains this text. The whole chain is searched, since a parser's
        // message deeper down could quote its input.
        EXPECT_EQ(r.error().chain_text().find("secret-machine"), std::string::npos) << r.error().chain_text();
        break;
      case Case::Ready:
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(std::get<AnisetteDataPtr>(*r)->routing_info, "c");
        break;
    }
  }
}

TEST(RemoteAnisette, ClientInfoFailures) {
  // The last two rows are well-formed replies that still must not parse: one lacks user_agent, the
  // other has it twice.
  struct Case {
    FakeResponse reply;
    const char* message;
  } cases[] = {
      {FakeResponse{500, {}, ""}, "anisette server returned an error for /v3/client_info"},
      {json(R"j({"client_info":"a"})j"), "Failed to parse /v3/client_info response"},
      {json(R"j({"client_info":"a","user_agent":"b","user_agent":"c"})j"), "Failed to parse /v3/client_info response"},
  };
  for (const auto& c : cases) {
    FakeAnisetteServer server;
    server.queue("/v3/client_info", c.reply);
    auto r = run(provider(server.base_url())->get_client_info());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  unsigned short port;
  {
    // The server is destroyed at the end of this block and only its port number is kept, so the
    // connection below finds nobody listening. That gives the "Failed to request" message, not the
    // one for an error status.
    FakeAnisetteServer gone;
    port = gone.server().port();
  }
  auto r = run(provider("https://127.0.0.1:" + std::to_string(port))->get_client_info());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to request /v3/client_info from anisette server");
}
