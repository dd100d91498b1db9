/*
 * Opens a WebSocket client connection over plain TCP or TLS and exchanges whole text messages on
 * it as coroutines. An address is first split into its parts, which decide the stream kind;
 * connecting, the TLS handshake and the WebSocket handshake then follow in that order. Later
 * operations go through the one stream that was made. Each sets a time limit on the TCP layer at
 * the bottom, waits, lifts the limit, and turns the error code into a result.
 */
#include "vz/websocket.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "trust_store.hpp"
#include "vz/openssl_ptr.hpp"

namespace vz::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Makes awaited operations give their error code as a value in a tuple instead of throwing it, so
// every stage can map it to its own error kind.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

Error ws_error(WsError kind, std::string_view what, const boost::system::error_code& ec) {
  return Error(kind, fmt::format("{}: {}", what, ec.message()));
}

// The codes that mean the peer is gone, with or without a proper Close. Receiving and closing
// treat them as a normal end; sending reports them as a failure.
bool ended(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::broken_pipe;
}

// Trusts the system's roots and `anchors` (PEM or DER).
Status set_trust(asio::ssl::context& ctx, const std::vector<std::string>& anchors) {
  // Owns the certificates until the store has been built; `certs` below only borrows from it.
  std::vector<OpensslPtr<X509, X509_free>> parsed;
  for (const std::string& cert : anchors) {
    OpensslPtr<X509, X509_free> x;
    if (cert.find("-----BEGIN") != std::string::npos) {
      OpensslPtr<BIO, BIO_free_all> bio(BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())));
      x.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    } else {
      const unsigned char* d = reinterpret_cast<const unsigned char*>(cert.data());
      x.reset(d2i_X509(nullptr, &d, static_cast<long>(cert.size())));
    }
    // One unreadable anchor fails the whole setup rather than being skipped.
    if (!x) return Error(WsError::Tls, "a trust anchor of the WebSocket client is not a certificate");
    parsed.push_back(std::move(x));
  }
  std::vector<X509*> certs;
  for (const auto& x : parsed) certs.push_back(x.get());
  // The context takes ownership of the store and frees its previous one.
  SSL_CTX_set_cert_store(ctx.native_handle(), tls::trust_store(certs));
  return ok();
}

struct Target {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;  // path and query
  bool is_ip = false;
};

Result<Target> parse_target(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error(WsError::InvalidUrl, "invalid WebSocket address");
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "ws" && scheme != "wss") return Error(WsError::InvalidUrl, "a WebSocket address starts with ws:// or wss://");
  if (u->has_userinfo()) return Error(WsError::InvalidUrl, "a WebSocket address must not carry a user name or password");
  Target t;
  t.secure = scheme == "wss";
  // is_ip decides later how the server's certificate is matched. Address kinds other than these
  // three are refused.
  switch (u->host_type()) {
    case boost::urls::host_type::ipv6: t.host = u->host_ipv6_address().to_string(); t.is_ip = true; break;
    case boost::urls::host_type::ipv4: t.host = u->host_ipv4_address().to_string(); t.is_ip = true; break;
    case boost::urls::host_type::name: t.host = u->host_name(); break;
    default: return Error(WsError::InvalidUrl, "the WebSocket address names no usable host");
  }
  if (t.host.empty()) return Error(WsError::InvalidUrl, "the WebSocket address names no host");
  t.port = u->has_port() ? std::string(u->port()) : std::string(t.secure ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.path = u->encoded_path().empty() ? std::string("/") : std::string(u->encoded_path());
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

}  // namespace

// connect sets exactly one of `plain` and `secure`, and the other methods rely on that. `ssl` is
// declared before `secure`, so the stream is destroyed before its context.
struct Connection::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {}
  ClientOptions options;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Secure> secure;

  beast::tcp_stream& lowest() {
    return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure);
  }

  // `f` must accept either stream type and give compatible results for both, since the two calls
  // are arms of one conditional.
  template <class F>
  auto with_stream(F&& f) {
    return plain ? f(*plain) : f(*secure);
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the unique_ptr needs its full type to delete it.
Connection::~Connection() = default;

// Any early return destroys `impl` and with it the socket, so a failed attempt leaves nothing
// open.
Task<Result<std::unique_ptr<Connection>>> Connection::connect(std::string url, ClientOptions options) {
  auto target = parse_target(url);
  if (!target) co_return std::move(target).error();
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(std::move(options));

  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(target->host, target->port, tuple_awaitable);
  if (rec) co_return ws_error(WsError::Connect, "failed to resolve the WebSocket host", rec);

  if (target->secure) {
    // Verification and trust are set before the stream is made, because the stream's SSL object
    // takes its verify mode from the context when it is created.
    impl->ssl.set_verify_mode(asio::ssl::verify_peer);
    if (auto bad = set_trust(impl->ssl, impl->options.extra_anchors); !bad) co_return std::move(bad).error();
    impl->secure = std::make_unique<Secure>(executor, impl->ssl);
  } else {
    impl->plain = std::make_unique<Plain>(executor);
  }
  auto& lowest = impl->lowest();
  // One deadline for the TCP connect, the TLS handshake and the WebSocket handshake together; it
  // is not renewed between them.
  lowest.expires_after(impl->options.open_timeout);
  const auto timed_out = [] { return Error(WsError::Timeout, "timed out opening the WebSocket connection"); };
  auto [cec, ep] = co_await lowest.async_connect(endpoints, tuple_awaitable);
  if (cec == beast::error::timeout) co_return timed_out();
  if (cec) co_return ws_error(WsError::Connect, "failed to connect to the WebSocket server", cec);

  if (impl->secure) {
    SSL* ssl = impl->secure->next_layer().native_handle();
    // Chain verification alone would accept a trusted certificate issued for another host, so the
    // expected name or address is set before the handshake. Server name indication is sent for
    // names only, as it does not allow IP addresses.
    if (target->is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target->host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target->host.c_str());
      SSL_set1_host(ssl, target->host.c_str());
    }
    auto [hec] = co_await impl->secure->next_layer().async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (hec == beast::error::timeout) co_return timed_out();
    if (hec) co_return ws_error(WsError::Tls, "TLS handshake with the WebSocket server failed", hec);
  }

  boost::system::error_code wec;
  // Set before the handshake so that the limits hold from the first message. A larger incoming
  // message fails its read, and an outgoing message is not split into several frames.
  impl->with_stream([&](auto& ws) {
    ws.read_message_max(impl->options.max_message_bytes);
    ws.auto_fragment(false);
    return 0;
  });
  if (impl->plain) {
    std::tie(wec) = co_await impl->plain->async_handshake(target->host_header, target->path, tuple_awaitable);
  } else {
    std::tie(wec) = co_await impl->secure->async_handshake(target->host_header, target->path, tuple_awaitable);
  }
  if (wec == beast::error::timeout) co_return timed_out();
  if (wec) co_return ws_error(WsError::Handshake, "the WebSocket handshake failed", wec);
  // Lifts the opening deadline; each later operation sets its own. `lowest` refers into the
  // heap-allocated stream, so it stays valid when `impl` moves.
  lowest.expires_never();
  co_return std::make_unique<Connection>(std::move(impl));
}

// `text` is taken by value so that it lives in the coroutine's frame for as long as the write
// reads from it.
Task<Status> Connection::send_text(std::string text) {
  auto& lowest = impl_->lowest();
  lowest.expires_after(impl_->options.message_timeout);
  boost::system::error_code ec;
  if (impl_->plain) {
    impl_->plain->text(true);
    std::tie(ec, std::ignore) = co_await impl_->plain->async_write(asio::buffer(text), tuple_awaitable);
  } else {
    impl_->secure->text(true);
    std::tie(ec, std::ignore) = co_await impl_->secure->async_write(asio::buffer(text), tuple_awaitable);
  }
  // Lifted before the error is looked at, so no return path leaves the old deadline behind.
  lowest.expires_never();
  if (ec == beast::error::timeout) co_return Error(WsError::Timeout, "timed out sending a WebSocket message");
  if (ec) co_return ws_error(WsError::Write, "failed to send a WebSocket message", ec);
  co_return ok();
}

// A Ping met on the way is answered with a Pong by the read itself and a Pong
// is passed over; neither ends the wait, whose time limit still holds for
// the whole of it. A Close ends it as the connection's end.
Task<Result<std::optional<std::string>>> Connection::receive_text() {
  auto& lowest = impl_->lowest();
  lowest.expires_after(impl_->options.message_timeout);
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  bool text = false;
  if (impl_->plain) {
    std::tie(ec, std::ignore) = co_await impl_->plain->async_read(buffer, tuple_awaitable);
    text = impl_->plain->got_text();
  } else {
    std::tie(ec, std::ignore) = co_await impl_->secure->async_read(buffer, tuple_awaitable);
    text = impl_->secure->got_text();
  }
  lowest.expires_never();
  // Checked before the other errors, so that the peer's leaving is a successful result holding
  // nothing.
  if (ec && ended(ec)) co_return std::optional<std::string>();
  if (ec == beast::error::timeout) co_return Error(WsError::Timeout, "timed out waiting for a WebSocket message");
  if (ec) co_return ws_error(WsError::Read, "failed to read a WebSocket message", ec);
  // A message that is not text also gives an empty optional. An empty text message differs from
  // both: it gives an optional holding an empty string.
  if (!text) co_return std::optional<std::string>();
  co_return std::optional<std::string>(beast::buffers_to_string(buffer.data()));
}

// Sends a Close and waits for the peer's, within the message time limit.
Task<Status> Connection::close() {
  auto& lowest = impl_->lowest();
  lowest.expires_after(impl_->options.message_timeout);
  boost::system::error_code ec;
  if (impl_->plain) {
    std::tie(ec) = co_await impl_->plain->async_close(websocket::close_reason(), tuple_awaitable);
  } else {
    std::tie(ec) = co_await impl_->secure->async_close(websocket::close_reason(), tuple_awaitable);
  }
  lowest.expires_never();
  if (ec == beast::error::timeout) co_return Error(WsError::Timeout, "timed out closing the WebSocket connection");
  // A peer that has already gone counts as closed, so only other errors are reported.
  if (ec && !ended(ec)) co_return ws_error(WsError::Write, "failed to close the WebSocket connection", ec);
  co_return ok();
}

}  // namespace vz::ws
