// The WebSocket client: Boost.Beast over TLS (or plain TCP for ws://) on the
// awaiting coroutine's executor. Peer and host verification are always on;
// extra trust anchors are only ever handed in by code (a test CA).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vz/async.hpp"
#include "vz/result.hpp"

namespace vz::ws {

enum class WsError {
  InvalidUrl,  // not ws:// or wss://, user-info, no host
  Connect,     // name resolution or TCP connection failed
  Tls,         // TLS handshake or certificate check failed
  Handshake,   // the WebSocket upgrade was refused
  Timeout,     // a message did not arrive or leave in time
  Read,        // the connection failed while reading (a message over the size limit too)
  Write,
};

struct ClientOptions {
  // Certificates (PEM, or DER) trusted beside the system's roots.
  std::vector<std::string> extra_anchors;
  // Largest message accepted.
  std::size_t max_message_bytes = 1 << 20;
  // How long one message may take to arrive or to leave.
  std::chrono::milliseconds message_timeout{60'000};
  // How long the TCP connection, TLS and the WebSocket handshake may take together.
  std::chrono::milliseconds open_timeout{30'000};
};

class Connection {
 public:
  // Opens the TCP connection, TLS for wss:// and the WebSocket handshake,
  // all within the open time limit (Timeout when it runs out).
  static Task<Result<std::unique_ptr<Connection>>> connect(std::string url, ClientOptions options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one text message.
  Task<Status> send_text(std::string text);
  // The next message's text; nothing when the connection has ended or the
  // next message is not text (binary or close). A ping on the way gets its
  // pong and the wait goes on; a pong is passed over.
  Task<Result<std::optional<std::string>>> receive_text();
  // Sends a Close message without a status code.
  Task<Status> close();

  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::ws
