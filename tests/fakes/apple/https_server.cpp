/*
 * Runs a small HTTP or HTTPS server on a loopback port, with all connections handled as coroutines
 * on one background thread. An accepted socket goes through the optional TLS handshake to serve(),
 * which records the request and then hands it either to a WebSocket handler registered for its
 * path or to the general handler. The reply may be held by a gate and then a delay before it is
 * written, and the connection closes after it. Tests read the recorded requests, ALPN offers and
 * handshake counts from their own threads, so these are shared under one mutex.
 */
#include "https_server.hpp"

#include <cctype>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_ca.hpp"

namespace fakes::apple {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return {};
}

size_t FakeRequest::header_count(std::string_view name) const {
  size_t c = 0;
  // Each match adds 1, so a header sent twice gives 2, while header() would return just the first
  // value.
  for (const auto& [n, v] : headers) c += iequal(n, name);
  return c;
}

void ReplyGate::open() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    open_ = true;
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  // Called after the lock is released, so the callback never runs under mu_. A second open() finds
  // no callback and changes nothing, and a gate stays open once opened.
  if (wake) wake();
}

bool ReplyGate::wait_arrived(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  // The predicate covers an arrival that came before this call. arrived_ is never reset, so later
  // calls return true at once.
  return cv_.wait_for(lk, bound, [&] { return arrived_; });
}

bool ReplyGate::arrive(std::function<void()> wake) {
  {
    std::lock_guard lk(mu_);
    arrived_ = true;
    // Stored under the same lock that sets arrived_, so a test released by wait_arrived() that
    // calls open() straight away finds the callback in place.
    if (!open_) wake_ = std::move(wake);
  }
  cv_.notify_all();
  std::lock_guard lk(mu_);
  return !open_;
}

void ReplyGate::leave() {
  std::lock_guard lk(mu_);
  // The callback refers to a timer in the waiting coroutine; once it is dropped, a later open()
  // just sets the flag.
  wake_ = nullptr;
}

void ScriptedAnswers::queue(const std::string& path, FakeResponse response) {
  std::lock_guard lk(mu_);
  queued_[path].push_back(std::move(response));
}

std::optional<FakeResponse> ScriptedAnswers::take(const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = queued_.find(path);
  // A path whose answers are used up keeps its empty deque, hence both checks. With 429 and then
  // 503 queued, successive calls give 429, 503 and nothing.
  if (it == queued_.end() || it->second.empty()) return std::nullopt;
  FakeResponse r = std::move(it->second.front());
  it->second.pop_front();
  return r;
}

namespace {
namespace websocket = beast::websocket;

template <class Stream>
class WsPeerImpl : public WsPeer {
 public:
  // A Close frame from the client is noted as it arrives: the read that saw
  // it may still end in a transport error, when the client tears the
  // connection down before our reply or our TLS close has gone out.
  explicit WsPeerImpl(websocket::stream<Stream&>& ws) : ws_(ws) {
    // Beast runs this callback from inside read operations, so pongs() advances while read_text()
    // or wait_for_close() is pending.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) closed_ = true;
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  }
  asio::awaitable<std::optional<std::string>> read_text() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      closed_ = closed_ || ec == websocket::error::closed;
      co_return std::nullopt;
    }
    // A binary message has already been consumed here and is dropped, so the caller sees the same
    // empty result as for a closed connection.
    if (!ws_.got_text()) co_return std::nullopt;
    co_return beast::buffers_to_string(buffer.data());
  }
  asio::awaitable<bool> send_text(std::string text) override {
    // The text or binary mode stays set on the stream between messages, so each send chooses its
    // own. The by-value argument lives in the coroutine frame and keeps the buffer valid during
    // the write.
    ws_.text(true);
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  asio::awaitable<bool> send_binary(std::string bytes) override {
    ws_.binary(true);
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  asio::awaitable<bool> send_ping() override {
    boost::system::error_code ec;
    co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  asio::awaitable<bool> send_close() override {
    boost::system::error_code ec;
    // Sends the Close frame and then waits for the client's, so true means that the closing
    // handshake finished.
    co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  asio::awaitable<bool> wait_for_close() override {
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      // Data messages that arrive before the end are discarded. closed_ counts as well because the
      // final read may report a transport error after a Close frame was seen.
      if (ec) co_return closed_ || ec == websocket::error::closed;
    }
  }
  int pongs() const override { return pongs_; }

 private:
  websocket::stream<Stream&>& ws_;
  bool closed_ = false;
  int pongs_ = 0;
};
}  // namespace

struct HttpsServer::Impl {
  Handler handler;
  bool tls;
  // Must stay declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Guards requests, alpn_offers, handshakes and ws_handlers. handler and tls are set before the
  // thread starts and are read without it.
  mutable std::mutex mu;
  std::vector<FakeRequest> requests;
  std::vector<std::vector<std::string>> alpn_offers;
  HttpsServer::Handshakes handshakes;
  std::map<std::string, WsHandler> ws_handlers;

  // Records the client's offer and selects nothing (the server speaks HTTP/1.1).
  static int on_alpn(SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int inlen,
                     void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::vector<std::string> offer;
    // The offer is a run of names, each after a length byte. For 2 "h2" 8 "http/1.1" (inlen 12), i
    // goes 0, 1, 3, 4, 12 and two names are stored. A length that runs past the end stops the loop
    // and keeps the names read so far.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i++];
      if (i + n > inlen) break;
      offer.emplace_back(reinterpret_cast<const char*>(in + i), n);
      i += n;
    }
    std::lock_guard lk(self->mu);
    self->alpn_offers.push_back(std::move(offer));
    return SSL_TLSEXT_ERR_NOACK;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      FakeRequest fr;
      fr.method = std::string(req.method_string());
      fr.target = std::string(req.target());
      for (const auto& f : req) fr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      fr.body = req.body();
      WsHandler ws_handler;
      {
        std::lock_guard lk(mu);
        // Recorded before the handler runs, so a test that waits for a gated request can already
        // find it in requests().
        requests.push_back(fr);
        auto found = ws_handlers.find(fr.path());
        // The handler is copied under the lock and run after it is released. A plain request to a
        // WebSocket path falls through to the general handler.
        if (found != ws_handlers.end() && websocket::is_upgrade(req)) ws_handler = found->second;
      }
      if (ws_handler) {
        websocket::stream<Stream&> ws(stream);
        co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        WsPeerImpl<Stream> peer(ws);
        co_await ws_handler(peer, fr);
        co_return;
      }
      // Runs on the server's only thread, so a handler that blocks stalls every other connection;
      // a gate or delay suspends just this one.
      FakeResponse answer = handler(fr);
      if (answer.gate) {
        // The wake-up reaches the timer on this server's thread; a wait the
        // server drops (it stops) is forgotten by the gate first.
        asio::steady_timer held(io, asio::steady_timer::time_point::max());
        // Must be declared after the timer, so that it is destroyed first and the gate lets go of
        // its callback before the timer is gone.
        struct Leave {
          ReplyGate& gate;
          ~Leave() { gate.leave(); }
        } leave{*answer.gate};
        if (answer.gate->arrive([&held, ex = io.get_executor()] { asio::post(ex, [&held] { held.cancel(); }); })) {
          // The timer never expires by itself; cancelling it ends the wait. The cancel is posted
          // to this same thread, so it runs after this coroutine has suspended, even if the gate
          // opens just before the wait begins.
          co_await held.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      if (answer.delay.count() > 0) {
        asio::steady_timer t(io);
        t.expires_after(answer.delay);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      http::response<http::string_body> res;
      res.result(static_cast<unsigned>(answer.status));
      res.version(11);
      // insert() keeps repeated names, so two Set-Cookie entries go out as two header lines.
      for (const auto& [n, v] : answer.headers) res.insert(n, v);
      res.body() = answer.body;
      res.keep_alive(false);
      if (answer.chunked) {
        res.chunked(true);
      } else {
        // Takes Content-Length from the body, so the body has to be set first.
        res.prepare_payload();
      }
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    if (tls) {
      beast::ssl_stream<tcp::socket> stream(std::move(socket), ssl);
      boost::system::error_code ec;
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        // Counted once the handshake has succeeded; failed attempts leave both numbers alone.
        std::lock_guard lk(mu);
        ++handshakes.completed;
        if (SSL_session_reused(stream.native_handle())) ++handshakes.resumed;
      }
      co_await serve(stream);
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await serve(socket);
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Detached, so accepting goes on while earlier connections are held or delayed.
      asio::co_spawn(io, connection(std::move(s)), asio::detached);
    }
  }
};

HttpsServer::HttpsServer(Handler handler, bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls = tls;
  const TestCa& ca = test_ca();
  impl_->ssl.use_certificate_chain(asio::buffer(ca.server_cert_pem));
  impl_->ssl.use_private_key(asio::buffer(ca.server_key_pem), asio::ssl::context::pem);
  SSL_CTX_set_alpn_select_cb(impl_->ssl.native_handle(), &Impl::on_alpn, impl_.get());
  // Port 0 lets the system choose a free port, so several servers can run side by side; port()
  // reads back the real one.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts, because io.run() returns at once when it has no work. The
  // socket is already listening, so clients may connect as soon as the constructor returns.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsServer::~HttpsServer() {
  // Makes run() return without finishing pending waits, so a reply behind a closed gate can't
  // block the join. The thread must end before impl_ is destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpsServer::set_ws_handler(const std::string& path, WsHandler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->ws_handlers[path] = std::move(handler);
}

unsigned short HttpsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpsServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<FakeRequest> HttpsServer::requests() const {
  // The copy is made under the lock, so callers can walk it while the server records more.
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::vector<std::vector<std::string>> HttpsServer::alpn_offers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->alpn_offers;
}

HttpsServer::Handshakes HttpsServer::handshakes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handshakes;
}

void HttpsServer::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

}  // namespace fakes::apple
