// A LAN server test world: the state with two phones set up for the
// service's iPhone app, a stub job runner, a run time on threads of its own
// (inside a network namespace when asked), a plain blocking HTTP client,
// connections that send half a request, and floods of them that open each
// again as soon as the server closes it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/servers/lan.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "lan_signer.hpp"
#include "netns.hpp"
#include "test_dir.hpp"

namespace lan_test {

namespace vzl = velto_zozevadir_lib;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr const char* kCompanionId = "3f2a9c1e-0000-4000-8000-000000000000";
inline constexpr const char* kPhone = "00008030-001A2B3C4D5E802E";  // Wi-Fi connections on
inline constexpr const char* kOtherPhone = "00008110-000C1D2E3F40401E";

struct Answer {
  int status = 0;
  std::string body;
  http::fields headers;
  bool has(std::string_view name) const { return headers.find(name) != headers.end(); }
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

// One request on a connection of its own, from `from` when given.
inline Answer http_call(const asio::ip::address& to, uint16_t port, http::verb method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "",
                        std::optional<asio::ip::address> from = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(to.is_v4() ? tcp::v4() : tcp::v6());
  if (from) socket.bind(tcp::endpoint(*from, 0));
  socket.connect(tcp::endpoint(to, port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "companion.local");
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  if (!body.empty()) req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  Answer a;
  a.status = static_cast<int>(res.result_int());
  a.body = res.body();
  for (const auto& f : res) a.headers.insert(f.name_string(), f.value());
  return a;
}

// `count` connections from `from` that never send a byte; each has been
// accepted by the system once this returns.
inline std::vector<std::unique_ptr<tcp::socket>> silent_connections(asio::io_context& io,
                                                                     const asio::ip::address& from,
                                                                     const asio::ip::address& to, uint16_t port,
                                                                     int count) {
  std::vector<std::unique_ptr<tcp::socket>> out;
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(to.is_v4() ? tcp::v4() : tcp::v6());
    s->bind(tcp::endpoint(from, 0));
    s->connect(tcp::endpoint(to, port));
    out.push_back(std::move(s));
  }
  return out;
}

// Half a request: a header without its end, or a whole header that
// announces a body of 1,000 bytes followed by ten of them; or nothing.
enum class Half { Header, Body, Nothing };
inline std::string half_request(Half half) {
  if (half == Half::Nothing) return "";
  if (half == Half::Header) return "GET /hello HTTP/1.1\r\nHost: companion.local\r\nx-velto-device: 0000";
  return "POST /update HTTP/1.1\r\nHost: companion.local\r\nContent-Type: application/json\r\n"
         "Content-Length: 1000\r\n\r\n{\"ipaUrl\":";
}

// The floods of half requests from one host's four addresses that a
// phone's request is tested and measured behind.
struct HalfFlood {
  const char* what;
  Half half;
  int count;
};
inline constexpr HalfFlood kHalfFloods[] = {
    {"32 half headers", Half::Header, 32}, {"32 half bodies", Half::Body, 32}, {"96 half bodies", Half::Body, 96}};

// `count` connections, from each address of `from` in turn, that each send
// half a request and nothing more; each has been accepted by the system
// once this returns.
inline std::vector<std::unique_ptr<tcp::socket>> half_requests(asio::io_context& io,
                                                               const std::vector<asio::ip::address>& from,
                                                               const asio::ip::address& to, uint16_t port, int count,
                                                               Half half) {
  std::vector<std::unique_ptr<tcp::socket>> out;
  const std::string bytes = half_request(half);
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(to.is_v4() ? tcp::v4() : tcp::v6());
    s->bind(tcp::endpoint(from[static_cast<size_t>(i) % from.size()], 0));
    s->connect(tcp::endpoint(to, port));
    asio::write(*s, asio::buffer(bytes));
    out.push_back(std::move(s));
  }
  return out;
}

// What the server sent on a connection until it closed it, and whether it
// ended it with a reset rather than a clean end.
struct Sent {
  std::string bytes;
  bool reset = false;
};

// What the server sent on `socket` until it closed it, or nothing when it
// had not closed it within `bound`.
inline std::optional<Sent> read_to_end(tcp::socket& socket, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  Sent got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{socket.native_handle(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return got;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      got.reset = true;
      return got;
    }
  }
}

// What the server sent on `socket` until it closed it (a reset counts as a
// close), or nothing when it had not closed it within `bound`.
inline std::optional<std::string> read_until_closed(tcp::socket& socket, std::chrono::milliseconds bound) {
  auto sent = read_to_end(socket, bound);
  if (!sent) return std::nullopt;
  return std::move(sent->bytes);
}

// The answers in what a server sent, in order: those that came whole, and
// how many bytes of one more came cut.
struct Answers {
  std::vector<Answer> whole;
  size_t cut = 0;
};
inline Answers parse_answers(std::string_view bytes) {
  Answers out;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_done()) {
      out.cut = bytes.size();
      break;
    }
    const auto& res = parser.get();
    Answer a;
    a.status = static_cast<int>(res.result_int());
    a.body = res.body();
    for (const auto& f : res) a.headers.insert(f.name_string(), f.value());
    out.whole.push_back(std::move(a));
    bytes.remove_prefix(used);
  }
  return out;
}

// The answer in what a server sent; status 0 when it holds none.
inline Answer parse_answer(const std::string& bytes) {
  Answers answers = parse_answers(bytes);
  return answers.whole.empty() ? Answer{} : answers.whole.front();
}

// One request (asking for the connection to close after its answer) on a
// connection of its own from `from`, sent `delay` after the connection was
// made, as a phone on Wi-Fi may; its answer, or an exception when the
// server closed the connection without one or sent none within `bound`.
inline Answer late_call(const asio::ip::address& to, uint16_t port, const asio::ip::address& from,
                        const std::string& request, std::chrono::milliseconds delay, std::chrono::milliseconds bound) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(to.is_v4() ? tcp::v4() : tcp::v6());
  socket.bind(tcp::endpoint(from, 0));
  socket.connect(tcp::endpoint(to, port));
  std::this_thread::sleep_for(delay);
  asio::write(socket, asio::buffer(request));
  auto sent = read_until_closed(socket, bound);
  if (!sent) throw std::runtime_error("no answer in time");
  Answer a = parse_answer(*sent);
  if (a.status == 0) throw std::runtime_error("closed without an answer");
  return a;
}

// A phone's tries (`call`, which gives an answer), a twentieth of a second
// apart, until it is told something other than that the companion is busy
// or `bound` has passed since the first: the last answer, and how long the
// first and the last took to come since then.
struct Tries {
  Answer last;
  double first_ms = 0;
  double last_ms = 0;
  int count = 0;
};
template <class Call>
Tries ask_until_not_busy(Call call, std::chrono::milliseconds bound) {
  const std::string full = R"({"error":")" + std::string(velto_zozevadir_lib::kLanFull) + R"("})";
  auto started = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(); };
  Tries t;
  for (;;) {
    t.last = call();
    t.last_ms = since();
    if (++t.count == 1) t.first_ms = t.last_ms;
    if (t.last.status != 503 || t.last.body != full || std::chrono::steady_clock::now() - started > bound) return t;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Whether the server has neither closed `socket` nor sent anything on it.
inline bool still_open(tcp::socket& socket) {
  char c;
  ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Whether all that was written on `socket` has reached the peer's system:
// none of it waits there to be acknowledged.
inline bool delivered(tcp::socket& socket) {
  int unacknowledged = 0;
  return ::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

// Connections from `from`, each address in turn, that each send half a
// request (or nothing) and are opened again as soon as the server closes
// them, on a thread of their own (in network namespace `netns` when given)
// until this ends; at most kMaxOpened connections in all.
class ReopeningFlood {
 public:
  static constexpr size_t kMaxOpened = 200'000;

  ReopeningFlood(const std::vector<asio::ip::address>& from, tcp::endpoint to, int count, Half half,
                 std::string netns = "")
      : bytes_(half_request(half)), to_(to) {
    for (int i = 0; i < count; ++i)
      asio::co_spawn(io_, keep(from[static_cast<size_t>(i) % from.size()]), asio::detached);
    thread_ = std::thread([this, netns] {
      if (!netns.empty()) netns_test::NetnsPair::enter(netns);
      io_.run();
    });
  }
  ~ReopeningFlood() {
    io_.stop();
    thread_.join();
  }
  ReopeningFlood(const ReopeningFlood&) = delete;
  ReopeningFlood& operator=(const ReopeningFlood&) = delete;
  size_t opened() const { return opened_.load(); }

 private:
  asio::awaitable<void> keep(asio::ip::address from) {
    while (opened_++ < kMaxOpened) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      s.open(to_.protocol(), ec);
      if (!ec) s.bind(tcp::endpoint(from, 0), ec);
      if (!ec) co_await s.async_connect(to_, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && !bytes_.empty())
        co_await asio::async_write(s, asio::buffer(bytes_), asio::redirect_error(asio::use_awaitable, ec));
      std::array<char, 512> scratch;
      while (!ec) co_await s.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::io_context io_;
  std::string bytes_;
  tcp::endpoint to_;
  std::atomic<size_t> opened_{0};
  std::thread thread_;
};

inline const std::string kBusyBody = R"({"error":")" + std::string(vzl::kLanBusy) + R"("})";
inline const std::string kFullBody = R"({"error":")" + std::string(vzl::kLanFull) + R"("})";

// What clients of the LAN server got for their requests: 200, 503 with a
// busy sentence, something else, or nothing (the connection closed or
// failed under the request).
struct LoadTally {
  std::atomic<int> ok{0}, busy{0}, other{0}, unanswered{0};
  int answered() const { return ok + busy + other; }
};

// A phone's signed /hello as it goes on the wire.
inline std::string signed_hello_bytes(Signer& phone, bool close = false) {
  http::request<http::empty_body> req{http::verb::get, "/hello", 11};
  req.set(http::field::host, "companion.local");
  if (close) req.set(http::field::connection, "close");
  for (const auto& [k, v] : phone.headers("GET", "/hello")) req.insert(k, v);
  std::ostringstream out;
  out << req;
  return out.str();
}

// A phone's signed POST /update with `body` as it goes on the wire.
inline std::string signed_update_bytes(Signer& phone, const std::string& body) {
  http::request<http::string_body> req{http::verb::post, "/update", 11};
  req.set(http::field::host, "companion.local");
  req.set(http::field::content_type, "application/json");
  for (const auto& [k, v] : phone.headers("POST", "/update", body)) req.insert(k, v);
  req.body() = body;
  req.prepare_payload();
  std::ostringstream out;
  out << req;
  return out.str();
}

// One client's requests in turn, each on the connection of the one before
// when the server kept it open, else on a new one from `from`.
inline asio::awaitable<void> ask_in_turn(asio::io_context& io, asio::ip::address from, tcp::endpoint to,
                                         std::vector<std::string> requests, LoadTally& tally) {
  std::optional<tcp::socket> s;
  boost::beast::flat_buffer buffer;
  for (const std::string& bytes : requests) {
    boost::system::error_code ec;
    if (!s) {
      s.emplace(io);
      buffer.clear();
      s->open(to.protocol(), ec);
      if (!ec) s->bind(tcp::endpoint(from, 0), ec);
      if (!ec) co_await s->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) co_await asio::async_write(*s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    http::response<http::string_body> res;
    if (!ec) co_await http::async_read(*s, buffer, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ++tally.unanswered;
      s.reset();
      continue;
    }
    if (res.result_int() == 200) {
      ++tally.ok;
    } else if (res.result_int() == 503 && (res.body() == kBusyBody || res.body() == kFullBody)) {
      ++tally.busy;
    } else {
      ++tally.other;
    }
    if (!res.keep_alive()) s.reset();
  }
}

// Adds each of `addresses` (/24) to interface `dev` of namespace `ns`.
inline bool add_addresses(const std::string& ns, const std::string& dev, const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    auto r = vz::platform::run_program(netns_test::kIp, {"-n", ns, "addr", "add", a + "/24", "dev", dev},
                                       std::chrono::seconds(10));
    if (!r || !r->success) return false;
  }
  return true;
}

inline uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

class LanWorld {
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  bool on_link_ = false;

 public:
  // The run time's threads (`threads` of them) live in `netns` when it is
  // given; without one, the responder works on loopback on a port of its
  // own, heard by no one.
  explicit LanWorld(std::string netns = "", int threads = 2)
      : work_(asio::make_work_guard(io_)), on_link_(!netns.empty()) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, netns] {
        if (!netns.empty()) netns_test::NetnsPair::enter(netns);
        io_.run();
      });
    state = std::make_shared<vzl::AppState>(dir.path, io_.get_executor());
    vzl::Wireless w;
    w.zozevadirId = kCompanionId;
    w.devices.push_back(vzl::WirelessDevice{.udid = kPhone, .name = "Mia's iPhone", .wifiEnabledAt = vz::utc_now(),
                                            .launcherSecret = key_hex(0x5a)});
    w.devices.push_back(vzl::WirelessDevice{.udid = kOtherPhone, .name = "Leo's iPhone",
                                            .launcherSecret = key_hex(0x6b)});
    state->wireless_list.set(w);
    state->run_install_job = [this](std::shared_ptr<vzl::AppState>, std::string id, vzl::InstallRequest request) {
      std::lock_guard lock(mu_);
      jobs_started.emplace_back(std::move(id), std::move(request));
    };
    if (netns.empty()) {
      auto daemon = vz::platform::mdns::Daemon::create({.port = free_udp_port(), .interfaces = {"lo"}});
      std::call_once(state->mdns_once, [&] { state->mdns_daemon = daemon ? *daemon : nullptr; });
    }
    phone.udid = kPhone;
    phone.secret_hex = key_hex(0x5a);
    other.udid = kOtherPhone;
    other.secret_hex = key_hex(0x6b);
  }
  ~LanWorld() {
    vzl::stop_lan_server(*state);
    wait_until([&] { return !state->lan_status.copy().started; });
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts the server and waits until it listens (or gave up): on
  // loopback, or on every address of its end of a private link.
  uint16_t start(vzl::LanConfig config = {}) {
    if (config.address.is_unspecified() && !on_link_) config.address = asio::ip::address_v4::loopback();
    config.port = config.port == vzl::kLanPort ? 0 : config.port;
    config.clock = vzl::LanClock{[this] { return phone.now; }, [] { return std::chrono::steady_clock::now(); }};
    vzl::ensure_lan_server(state, config);
    wait_until([&] {
      auto s = state->lan_status.copy();
      return s.port.has_value() || !s.started;
    });
    return state->lan_status.copy().port.value_or(0);
  }
  void stop() {
    vzl::stop_lan_server(*state);
    wait_until([&] { return !state->lan_status.copy().started; });
  }

  // A hold of every thread of the run time, let go when it is dropped: what
  // arrives meanwhile waits in the system, to be taken up in the order it
  // came when the run time has one thread.
  struct Held {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::shared_ptr<std::atomic<size_t>> holding = std::make_shared<std::atomic<size_t>>(0);
    ~Held() { gate.set_value(); }
  };
  // Queues a hold behind what the run time has queued so far; one of its
  // own threads may call this.
  std::unique_ptr<Held> queue_hold() {
    auto held = std::make_unique<Held>();
    for (size_t i = 0; i < threads_.size(); ++i) asio::post(io_, [open = held->open, holding = held->holding] {
        ++*holding;
        open.wait();
      });
    return held;
  }
  bool held_by_all(const Held& held) const { return held.holding->load() == threads_.size(); }
  std::unique_ptr<Held> hold_threads() {
    auto held = queue_hold();
    wait_until([&] { return held_by_all(*held); });
    return held;
  }

  // No phone was seen at any address yet: each comes as a stranger.
  void forget_addresses() {
    state->wireless_list.with([](vzl::Wireless& list) {
      for (auto& d : list.devices) d.lastIp.reset();
    });
  }

  // An Apple ID to act for: a remembered one with a saved password.
  void remember_apple_id() {
    ASSERT_TRUE(vzl::Settings::change(state->data_dir, [](vzl::Settings& s) { s.rememberedEmail = "mia@icloud.com"; }));
    state->load_saved_password = [](const std::string&) { return std::optional<std::string>("pw"); };
  }

  std::vector<std::pair<std::string, vzl::InstallRequest>> started_jobs() {
    std::lock_guard lock(mu_);
    return jobs_started;
  }

  template <class F>
  static void wait_until(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  TestDir dir;
  std::shared_ptr<vzl::AppState> state;
  Signer phone, other;

 private:
  std::vector<std::pair<std::string, vzl::InstallRequest>> jobs_started;
};

}  // namespace lan_test
