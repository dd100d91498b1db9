#include <algorithm>
#include <array>
#include <memory>
#include <thread>

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "https_server.hpp"
#include "test_ca.hpp"
#include "test_util.hpp"
#include "trust_store.hpp"
#include "vz/http_client.hpp"

using namespace vz::http;
using fakes::apple::FakeRequest;
using fakes::apple::FakeResponse;
using fakes::apple::HttpsServer;
using tandril_test::run;

namespace {
std::shared_ptr<Client> client(ClientOptions o = {}) {
  if (o.extra_anchors.empty()) o.extra_anchors.push_back(fakes::apple::test_ca().ca_pem);
  return *Client::create(std::move(o));
}
vz::Result<Response> get(const std::shared_ptr<Client>& c, std::string url, Headers h = {}) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(h);
  return run(c->send(std::move(r)));
}
// Answers every connection, once its first bytes have come, with the same
// bytes and hangs up: a server that does not speak HTTP, on a free port.
class GarbageServer {
 public:
  explicit GarbageServer(std::string reply) : reply_(std::move(reply)) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.bind(ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~GarbageServer() {
    io_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(s));
      auto buffer = std::make_shared<std::array<char, 4096>>();
      socket->async_read_some(boost::asio::buffer(*buffer), [this, socket, buffer](boost::system::error_code, size_t) {
        boost::asio::async_write(*socket, boost::asio::buffer(reply_), [socket](boost::system::error_code, size_t) {
          boost::system::error_code ignored;
          socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        });
      });
      accept();
    });
  }

  std::string reply_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};
}  // namespace

// The system's roots are read once and shared; a client's own anchors go into
// a store of its own, never into the shared one.
TEST(HttpClient, SystemRootsAreReadOnceAndAnchorsStayWithTheirClient) {
  auto count = [](X509_STORE* s) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(s)); };
  X509_STORE* system = vz::tls::trust_store({});
  X509_STORE* again = vz::tls::trust_store({});
  EXPECT_EQ(system, again);
  EXPECT_GT(count(system), 10) << "the system's CA bundle was not read";

  const std::string& pem = fakes::apple::test_ca().ca_pem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* anchor = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(anchor, nullptr);
  int before = count(system);
  X509_STORE* own = vz::tls::trust_store({anchor});
  EXPECT_NE(own, system);
  EXPECT_EQ(count(own), before + 1);
  EXPECT_EQ(count(system), before);
  X509_STORE_free(own);
  X509_free(anchor);
  X509_STORE_free(again);
  X509_STORE_free(system);
}

TEST(HttpClient, TrustsOnlyTheGivenTestCa) {
  HttpsServer server([](const FakeRequest&) { return FakeResponse{200, {}, "hello"}; });
  auto ok = get(client(), server.base_url() + "/x");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");

  auto untrusted = get(*Client::create({}), server.base_url() + "/x");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().is(HttpError::Tls)) << untrusted.error().message();
}

TEST(HttpClient, TimeLimitSurfacesAsTimeout) {
  HttpsServer server([](const FakeRequest&) {
    FakeResponse r;
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  ClientOptions o;
  o.total_timeout = std::chrono::milliseconds(300);
  auto r = get(client(o), server.base_url() + "/slow");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(HttpError::Timeout)) << r.error().message();
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
  unsigned short port;
  {
    HttpsServer server([](const FakeRequest&) { return FakeResponse{}; });
    port = server.port();
  }
  auto r = get(client(), "https://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(HttpError::Connect)) << r.error().message();
}

TEST(HttpClient, HeadersUserAgentAndTitleCase) {
  HttpsServer server([](const FakeRequest&) { return FakeResponse{}; });
  ClientOptions o;
  o.user_agent = "VeltoZozevadir/0.1.11";
  o.title_case_headers = true;
  Headers h;
  h.add("x-apple-i-md-m", "m");
  auto r = get(client(o), server.base_url() + "/", h);
  ASSERT_TRUE(r);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("User-Agent"), "VeltoZozevadir/0.1.11");
  bool found = false;
  for (const auto& [n, v] : req.headers) found |= n == "X-Apple-I-Md-M";
  EXPECT_TRUE(found);
  // Title case only exists in HTTP/1.1: HTTP/2 is never offered.
  ASSERT_FALSE(server.alpn_offers().empty());
  for (const auto& offer : server.alpn_offers()) {
    EXPECT_EQ(std::count(offer.begin(), offer.end(), "h2"), 0);
  }
}

TEST(HttpClient, InvalidHeaderValueIsRefusedBeforeSending) {
  HttpsServer server([](const FakeRequest&) { return FakeResponse{}; });
  Headers h;
  h.add("X-Test", "bad\nvalue");
  auto r = get(client(), server.base_url() + "/", h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(HttpError::InvalidHeader));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpHeaders, SetReplacesEveryValueInPlace) {
  Headers h;
  h.add("Content-Type", "a");
  h.add("Connection", "close");
  h.add("connection", "again");
  h.set("CONNECTION", "keep-alive");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.items[1].second, "keep-alive");
  EXPECT_EQ(h.count("connection"), 1u);
  EXPECT_EQ(title_case("x-apple-i-md-rinfo"), "X-Apple-I-Md-Rinfo");
}

TEST(HttpResponse, TextDecoding) {
  Response r;
  r.body = "\xef\xbb\xbfok\xff";
  EXPECT_EQ(r.text(), "ok\xef\xbf\xbd");
  // Each byte that does not start a well-formed sequence becomes one U+FFFD.
  const std::pair<std::string, std::string> lossy[] = {
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                        // four-byte character kept
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                          // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},          // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},                        // truncated
  };
  for (const auto& [in, out] : lossy) {
    r.body = in;
    EXPECT_EQ(r.text(), out);
  }
  r.headers.add("Content-Type", "text/plain; charset=ISO-8859-1");
  r.body = "caf\xe9";
  EXPECT_EQ(r.text(), "caf\xc3\xa9");
  EXPECT_EQ(status_error(429, "https://x/").message(), "HTTP status client error (429 Too Many Requests) for url (https://x/)");
  EXPECT_EQ(find_status(status_error(503, "u").wrap(HttpError::Send, "outer")), 503);
}

// A request cancelled by its time-out ends then, not when the reply comes:
// the server holds its reply far longer than a busy machine takes to send
// the request and cancel it.
TEST(HttpClient, CancelledRequestEndsEarly) {
  HttpsServer server([](const FakeRequest&) {
    FakeResponse r;
    r.delay = std::chrono::minutes(10);
    return r;
  });
  auto c = client();
  Request req;
  req.url = server.base_url() + "/slow";
  auto started = std::chrono::steady_clock::now();
  auto r = run(vz::with_timeout(c->send(req), std::chrono::milliseconds(200)));
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(2));
}

TEST(HttpClient, RefusesAReplyOverTheBodyLimit) {
  HttpsServer server([](const FakeRequest& r) {
    return FakeResponse{200, {}, std::string(r.path() == "/big" ? (1 << 20) + 1 : 1 << 20, 'x')};
  });
  ClientOptions o;
  o.max_body_bytes = 1 << 20;
  auto c = client(o);
  auto fits = get(c, server.base_url() + "/fits");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->body.size(), size_t{1} << 20);
  auto big = get(c, server.base_url() + "/big");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(HttpError::Body)) << big.error().message();
}

// A server whose answer is not HTTP is a failed exchange that says so, not a
// bad address; a scheme the client does not speak is still a bad address.
TEST(HttpClient, ReplyThatIsNotHttpIsSaidToBeSo) {
  const char* replies[] = {
      "hello, this is not a web server\r\n",
      "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n",
      "HTTP/9.9 200 OK\r\n\r\n",
      "\x16\x03\x01\x00\x05\x02\x00\x00\x01\x00 binary bytes",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    GarbageServer server(reply);
    auto r = get(client(), server.base_url() + "/status");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(HttpError::Send)) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("the server's reply is not HTTP: ", 0), 0u) << r.error().message();
  }
  auto scheme = get(client(), "gopher://127.0.0.1:1/");
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(scheme.error().is(HttpError::InvalidUrl)) << scheme.error().message();
}
