#include "fakes/phone/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace fakes::phone {
namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

FakeConn::FakeConn(Socket s) : plain_(std::move(s)) {}
FakeConn::~FakeConn() { close(); }

void FakeConn::close() {
  boost::system::error_code ignored;
  if (tls_) {
    tls_->lowest_layer().shutdown(Socket::shutdown_both, ignored);
    tls_->lowest_layer().close(ignored);
  }
  if (plain_) {
    plain_->shutdown(Socket::shutdown_both, ignored);
    plain_->close(ignored);
  }
}

vz::Task<bool> FakeConn::read_exact(void* out, size_t n) {
  boost::system::error_code ec;
  if (tls_) {
    std::tie(ec, std::ignore) = co_await asio::async_read(*tls_, asio::buffer(out, n), kTuple);
  } else if (plain_) {
    std::tie(ec, std::ignore) = co_await asio::async_read(*plain_, asio::buffer(out, n), kTuple);
  } else {
    co_return false;
  }
  co_return !ec;
}

vz::Task<bool> FakeConn::read_body(std::string& out, size_t n) {
  constexpr size_t kPiece = 64 * 1024;
  out.clear();
  while (out.size() < n) {
    size_t at = out.size();
    size_t piece = std::min(kPiece, n - at);
    out.resize(at + piece);
    if (!co_await read_exact(out.data() + at, piece)) co_return false;
  }
  co_return true;
}

vz::Task<bool> FakeConn::write_all(std::string_view bytes) {
  boost::system::error_code ec;
  if (tls_) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(bytes), kTuple);
  } else if (plain_) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*plain_, asio::buffer(bytes), kTuple);
  } else {
    co_return false;
  }
  co_return !ec;
}

std::string frame_body(std::string_view body) {
  auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(body);
}

std::string frame_message(const vz::Plist& value, bool binary) {
  // A phone answers in XML as a rule, and what XML cannot hold (U+0000 in
  // an app's Info.plist, say) in the binary form, which holds any text.
  std::string body;
  if (!binary) {
    if (auto xml = vz::plist_to_xml(value)) body = std::move(*xml);
    else binary = true;
  }
  if (binary) body = vz::plist_to_binary(value);
  return frame_body(body);
}

vz::Task<std::optional<vz::Plist>> FakeConn::read_message() {
  unsigned char head[4];
  if (!co_await read_exact(head, 4)) co_return std::nullopt;
  // After a session ends the computer's own close_notify may follow: a TLS
  // record (alert 0x15, or 0x17 under TLS 1.3) where a frame, whose first
  // byte is 0 below 16 MiB, would begin.
  while (left_tls_ && !tls_ && (head[0] == 0x15 || head[0] == 0x17) && head[1] == 0x03) {
    unsigned char rest;
    if (!co_await read_exact(&rest, 1)) co_return std::nullopt;
    size_t record = (size_t(head[3]) << 8) | rest;
    std::string skipped;
    if (!co_await read_body(skipped, record)) co_return std::nullopt;
    if (!co_await read_exact(head, 4)) co_return std::nullopt;
  }
  uint32_t n = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) |
               uint32_t(head[3]);
  if (n > kMaxMessage) co_return std::nullopt;
  std::string body;
  if (!co_await read_body(body, n)) co_return std::nullopt;
  auto parsed = vz::parse_plist(body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

vz::Task<bool> FakeConn::write_message(const vz::Plist& value, bool binary) {
  co_return co_await write_all(frame_message(value, binary));
}

vz::Task<bool> FakeConn::start_tls_server(std::shared_ptr<asio::ssl::context> ctx) {
  if (!plain_ || tls_) co_return false;
  ctx_ = std::move(ctx);
  tls_ = std::make_unique<asio::ssl::stream<Socket>>(std::move(*plain_), *ctx_);
  plain_.reset();
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, kTuple);
  co_return !ec;
}

vz::Task<bool> FakeConn::stop_tls() {
  if (!tls_) co_return false;
  // Send our close_notify without waiting for the computer's: its
  // close_notify arrives later as a record in the plain stream, which
  // read_message skips. (Waiting would let the TLS layer read past it into
  // the computer's first plain request.)
  SSL_set_shutdown(tls_->native_handle(), SSL_RECEIVED_SHUTDOWN);
  auto [ec] = co_await tls_->async_shutdown(kTuple);
  if (ec) co_return false;
  plain_.emplace(std::move(tls_->next_layer()));
  tls_.reset();
  ctx_.reset();
  left_tls_ = true;
  co_return true;
}

X509* FakeConn::peer_certificate() const {
  if (!tls_) return nullptr;
  return SSL_get0_peer_certificate(const_cast<asio::ssl::stream<Socket>&>(*tls_).native_handle());
}

int FakeConn::peer_certificate_count() const {
  X509* leaf = peer_certificate();
  if (!leaf) return 0;
  // On the server side the chain that the client sent excludes its own certificate.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(const_cast<asio::ssl::stream<Socket>&>(*tls_).native_handle());
  return 1 + (chain ? sk_X509_num(chain) : 0);
}

}  // namespace fakes::phone
