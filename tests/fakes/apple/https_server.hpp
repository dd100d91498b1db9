// A small HTTPS server on 127.0.0.1 for the fakes: it runs on a thread of its
// own, answers each request through a handler and records what it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace fakes::apple {

// Holds one reply back, already made, until the test opens the gate; the
// server serves other connections meanwhile. For tests of what a client does
// while a request of its own is on its way.
class ReplyGate {
 public:
  ReplyGate() = default;
  ReplyGate(const ReplyGate&) = delete;
  ReplyGate& operator=(const ReplyGate&) = delete;

  // Lets the reply go (now, or as soon as it is made).
  void open();
  // Blocks until the request reached the gate; false when `bound` passed first.
  bool wait_arrived(std::chrono::milliseconds bound);

  // The server's side: the reply is ready; `wake` is called once the gate
  // opens. False when it is open already.
  bool arrive(std::function<void()> wake);
  // The server no longer waits (its wait ended or was dropped).
  void leave();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
  std::function<void()> wake_;
};

struct FakeRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  // First value of a header, compared without case; empty when absent.
  std::string header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
  std::string path() const { return target.substr(0, target.find('?')); }
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before answering (to test time limits).
  std::chrono::milliseconds delay{0};
  // Sent in chunks, without a declared length.
  bool chunked = false;
  // Sent only once this gate opens.
  std::shared_ptr<ReplyGate> gate;
};

using Handler = std::function<FakeResponse(const FakeRequest&)>;

// The server side of one WebSocket connection, for fakes that speak WebSocket.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // The next text message; nothing when the client closed, left or sent
  // something other than text.
  virtual boost::asio::awaitable<std::optional<std::string>> read_text() = 0;
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<bool> send_binary(std::string bytes) = 0;
  virtual boost::asio::awaitable<bool> send_ping() = 0;
  virtual boost::asio::awaitable<bool> send_close() = 0;
  // Reads until the client leaves; true when it sent a Close message first.
  virtual boost::asio::awaitable<bool> wait_for_close() = 0;
  // The Pong messages the client has sent so far.
  virtual int pongs() const = 0;
};
using WsHandler = std::function<boost::asio::awaitable<void>(WsPeer&, const FakeRequest&)>;

// Answers queued for paths: each replaces the normal answer of one request.
class ScriptedAnswers {
 public:
  void queue(const std::string& path, FakeResponse response);
  std::optional<FakeResponse> take(const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<FakeResponse>> queued_;
};

class HttpsServer {
 public:
  // Serves TLS with the test CA's server certificate (plain HTTP when tls is false).
  explicit HttpsServer(Handler handler, bool tls = true);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // WebSocket upgrades of requests to `path` go to this handler.
  void set_ws_handler(const std::string& path, WsHandler handler);

  unsigned short port() const;
  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<FakeRequest> requests() const;
  void clear_requests();
  // The ALPN protocols each TLS client offered ("h2", "http/1.1"), one list
  // per handshake that offered any.
  std::vector<std::vector<std::string>> alpn_offers() const;
  // TLS handshakes completed since the server started, and how many of them
  // resumed an earlier session.
  struct Handshakes {
    int completed = 0;
    int resumed = 0;
  };
  Handshakes handshakes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes::apple
