// The phone's side of one connection: plain or TLS, with raw bytes and the
// 4-byte big-endian framed property lists of the phone's services.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>

#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace fakes::phone {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;

class FakeConn {
 public:
  explicit FakeConn(Socket s);
  ~FakeConn();
  FakeConn(const FakeConn&) = delete;
  FakeConn& operator=(const FakeConn&) = delete;

  // False when the peer closed or the stream failed.
  vz::Task<bool> read_exact(void* out, size_t n);
  // `n` bytes into `out`, read in pieces so that a peer that announces more
  // than it sends costs no more memory than it sent. False when the stream
  // ended first.
  vz::Task<bool> read_body(std::string& out, size_t n);
  vz::Task<bool> write_all(std::string_view bytes);
  // One framed message; nothing when the stream ended or the body is not a
  // property list.
  vz::Task<std::optional<vz::Plist>> read_message();
  vz::Task<bool> write_message(const vz::Plist& value, bool binary = false);
  // Server side of TLS; the context must outlive the connection.
  vz::Task<bool> start_tls_server(std::shared_ptr<asio::ssl::context> ctx);
  // Ends TLS with a close_notify each way and goes on in plain text on the
  // same socket. False when the stream broke.
  vz::Task<bool> stop_tls();
  // The client's certificate after TLS (nullptr before or without one).
  X509* peer_certificate() const;
  // How many certificates the client presented (its own and any chain).
  int peer_certificate_count() const;

  bool is_tls() const { return tls_ != nullptr; }
  void close();

 private:
  std::optional<Socket> plain_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<asio::ssl::stream<Socket>> tls_;
  bool left_tls_ = false;  // a session ended on this connection
};

// The largest framed message the phone takes.
inline constexpr size_t kMaxMessage = 16u * 1024 * 1024;

// Frames a message body for the phone's services (4-byte big-endian length).
std::string frame_body(std::string_view body);
// Frames a property list so: in XML unless `binary` or XML cannot hold it.
std::string frame_message(const vz::Plist& value, bool binary);

}  // namespace fakes::phone
