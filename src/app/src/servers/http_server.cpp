// The shared HTTP server of the local API and the LAN server, and the pieces
// of requests and answers that their routes use.
#include "app/servers/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "app/wake.hpp"
#include "vz/utf8.hpp"

namespace velto_zozevadir_lib::http_server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

std::atomic<size_t> g_open{0};

// Peers turned away that are still being read from, at most.
constexpr size_t kMaxTurningAway = 256;

// One connection's slot as the accept loop sees it.
struct Seat {
  asio::ip::address address;
  bool known = false;
  // Waiting for (the rest of) a request, since the turn `since`.
  bool waiting = true;
  uint64_t since = 0;
  // Closes the connection on its own strand.
  std::function<void()> close;
};

// One server's taken slots, those of each peer address, the peers being
// turned away, and the signal its accept loop waits on while no slot can be
// had.
struct Seats {
  explicit Seats(vz::Executor ex) : freed(std::move(ex)) {}
  std::atomic<size_t> refusing{0};
  WakeSignal freed;

  size_t open() {
    std::lock_guard lock(mu_);
    return taken_.size();
  }
  size_t of(const asio::ip::address& a) {
    std::lock_guard lock(mu_);
    auto it = by_address_.find(a);
    return it == by_address_.end() ? 0 : it->second;
  }
  // Whether a new connection could get a slot now.
  bool room(const Limits& limits) {
    std::lock_guard lock(mu_);
    if (taken_.size() < limits.max_connections) return true;
    if (!limits.take_waiting_slots) return false;
    return std::any_of(taken_.begin(), taken_.end(), [](const auto& entry) { return entry.second.waiting; });
  }

  // A slot for a new connection, when one can be had: a free one, or (as
  // the limits allow) the slot of a waiting connection, which is closed.
  std::optional<uint64_t> take(const Limits& limits, Seat seat) {
    std::function<void()> close_taken;
    std::optional<uint64_t> id;
    {
      std::lock_guard lock(mu_);
      if (taken_.size() >= limits.max_connections) {
        if (!limits.take_waiting_slots) return std::nullopt;
        auto victim = taken_.end();
        for (auto it = taken_.begin(); it != taken_.end(); ++it) {
          if (!it->second.waiting) continue;
          if (victim == taken_.end() || gives_way_before(it->second, victim->second)) victim = it;
        }
        if (victim == taken_.end()) return std::nullopt;
        close_taken = std::move(victim->second.close);
        drop(victim);
      }
      seat.waiting = true;
      seat.since = ++turn_;
      ++by_address_[seat.address];
      id = ++next_id_;
      taken_.emplace(*id, std::move(seat));
    }
    if (close_taken) close_taken();
    return id;
  }

  // The connection `id` waits for (the rest of) a request, or has one to
  // answer. False when its slot was taken meanwhile: it then ends.
  bool note(uint64_t id, bool waiting, bool known) {
    bool began = false;
    {
      std::lock_guard lock(mu_);
      auto it = taken_.find(id);
      if (it == taken_.end()) return false;
      Seat& seat = it->second;
      began = waiting && !seat.waiting;
      if (began) seat.since = ++turn_;
      seat.waiting = waiting;
      seat.known = known;
    }
    // A full accept loop may now take this slot.
    if (began) freed.wake();
    return true;
  }

  // The connection `id` ended.
  void release(uint64_t id) {
    {
      std::lock_guard lock(mu_);
      if (auto it = taken_.find(id); it != taken_.end()) drop(it);
    }
    freed.wake();
  }

 private:
  // Which of two waiting connections gives its slot up first: a stranger's
  // before a known peer's, then one of the address holding more slots, then
  // the one waiting longer.
  bool gives_way_before(const Seat& a, const Seat& b) const {
    if (a.known != b.known) return !a.known;
    size_t held_a = by_address_.at(a.address), held_b = by_address_.at(b.address);
    if (held_a != held_b) return held_a > held_b;
    return a.since < b.since;
  }
  void drop(std::map<uint64_t, Seat>::iterator it) {
    if (auto held = by_address_.find(it->second.address); held != by_address_.end() && --held->second == 0)
      by_address_.erase(held);
    taken_.erase(it);
  }

  std::mutex mu_;
  std::map<uint64_t, Seat> taken_;                   // under mu_
  std::map<asio::ip::address, size_t> by_address_;  // under mu_
  uint64_t next_id_ = 0;                            // under mu_
  uint64_t turn_ = 0;                               // under mu_
};

// Holds a connection's slot, and counts it among the open connections, for
// as long as its task lives.
struct Slot {
  std::shared_ptr<Seats> seats;
  uint64_t id = 0;
  Slot(std::shared_ptr<Seats> s, uint64_t i) : seats(std::move(s)), id(i) { ++g_open; }
  Slot(Slot&& other) noexcept : seats(std::move(other.seats)), id(other.id) {}
  ~Slot() {
    if (!seats) return;
    seats->release(id);
    --g_open;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
};

using Known = std::function<bool(const asio::ip::address&)>;

vz::Task<void> connection(std::shared_ptr<beast::tcp_stream> stream, tcp::endpoint peer, Limits limits,
                          std::shared_ptr<Handler> handler, Known known, Slot slot) {
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  auto is_known = [&] { return known && known(peer.address()); };
  std::chrono::milliseconds stranger_body_timeout =
      limits.stranger_body_timeout.count() > 0 ? limits.stranger_body_timeout : limits.body_timeout;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);
    stream->expires_after(limits.header_timeout);
    co_await http::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // A declared length over the limit is known with the header.
    bool too_large = ec == http::error::body_limit;
    if (ec && !too_large) break;
    bool peer_known = is_known();
    if (!too_large && !parser.is_done()) {
      if (!slot.seats->note(slot.id, true, peer_known)) break;
      stream->expires_after(peer_known ? limits.body_timeout : stranger_body_timeout);
      co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec) {
        break;
      }
    }
    // From here on the request is answered; its slot is no longer up for
    // taking, unless it was taken already.
    if (!slot.seats->note(slot.id, false, peer_known)) break;
    stream->expires_never();
    Incoming in{parser.release(), too_large, peer};
    if (too_large) in.request.body().clear();
    Response res = co_await (*handler)(in);
    // While every slot is taken, clients may wait in the listen queue: an
    // answer then ends its connection so that they get their turn.
    bool keep_alive = in.request.keep_alive() && !too_large && slot.seats->open() < limits.max_connections;
    res.version(11);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    stream->expires_after(limits.write_timeout);
    co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) break;
    if (!slot.seats->note(slot.id, true, is_known())) break;
  }
  stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  stream->close();
}

// A peer turned away: its answer at once, then what it sent is read and
// dropped until it closes (bounded in time and bytes), so that closing does
// not reset the answer away before the peer has read it.
vz::Task<void> turn_away(tcp::socket socket, Response res, Limits limits, std::shared_ptr<Seats> seats) {
  struct Count {
    std::shared_ptr<Seats> seats;
    ~Count() { --seats->refusing; }
  } count{seats};
  boost::system::error_code ec;
  beast::tcp_stream stream(std::move(socket));
  res.version(11);
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(limits.refusal_timeout);
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  size_t dropped = 0;
  std::array<char, 4096> scratch;
  while (!ec && dropped <= limits.max_header_bytes + limits.max_body_bytes) {
    dropped += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.close();
}

// Turns a peer away with `res`, in no slot; while many are being turned
// away, further ones get their answer only if it leaves at once, and are
// closed.
void refuse(tcp::socket socket, Response res, const Limits& limits, const std::shared_ptr<Seats>& seats) {
  if (seats->refusing.load() >= kMaxTurningAway) {
    res.version(11);
    res.keep_alive(false);
    res.prepare_payload();
    std::ostringstream bytes;
    bytes << res;
    std::string text = bytes.str();
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (!ec) socket.write_some(asio::buffer(text), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  ++seats->refusing;
  auto strand = socket.get_executor();
  asio::co_spawn(strand, turn_away(std::move(socket), std::move(res), limits, seats), asio::detached);
}

// Ends when the acceptor is closed (its waits are then cancelled).
vz::Task<void> acceptor_closed(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  co_await acceptor.async_wait(tcp::acceptor::wait_error, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

size_t open_connections() { return g_open.load(); }

vz::Task<boost::system::error_code> serve(tcp::acceptor& acceptor, Limits limits, Handler handler, Peers peers) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  auto seats = std::make_shared<Seats>(co_await asio::this_coro::executor);
  Response over_share = peers.over_share ? *peers.over_share : empty_answer(http::status::service_unavailable);
  for (;;) {
    boost::system::error_code ec;
    // While no slot can be had nothing is accepted: further clients wait in
    // the system's listen queue until one can. Closing the acceptor ends
    // the wait as it ends an accept.
    while (!seats->room(limits) && acceptor.is_open()) {
      co_await seats->freed.wait_or(acceptor_closed(acceptor));
    }
    // Each connection on a strand of its own: its time-out timer and its
    // reads never run at once on the multi-threaded run time.
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open ||
        ec == boost::system::errc::too_many_files_open_in_system) {
      // A passing shortage: breathe and go on accepting.
      co_await vz::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (ec) co_return ec;
    auto strand = socket.get_executor();
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already
    if (peers.filter) {
      // Turned away before anything is read.
      if (std::optional<Response> refusal = peers.filter(peer)) {
        refuse(std::move(socket), std::move(*refusal), limits, seats);
        continue;
      }
    }
    // Only this loop takes slots, so the share cannot grow until it does.
    if (limits.max_per_address != 0 && seats->of(peer.address()) >= limits.max_per_address) {
      refuse(std::move(socket), over_share, limits, seats);
      continue;
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    Seat seat{.address = peer.address(), .known = peers.known && peers.known(peer.address())};
    seat.close = [strand, weak = std::weak_ptr<beast::tcp_stream>(stream)] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) s->close();
      });
    };
    // The slot taken between the check above and here: wait for another.
    std::optional<uint64_t> id;
    while (!(id = seats->take(limits, seat)) && acceptor.is_open()) {
      co_await seats->freed.wait_or(acceptor_closed(acceptor));
    }
    if (!id) continue;
    asio::co_spawn(strand, connection(std::move(stream), peer, limits, shared, peers.known, Slot(seats, *id)),
                   asio::detached);
  }
}

Response text_answer(http::status status, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

Response json_answer(http::status status, const vz::Json& body) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump(-1, ' ', false, vz::Json::error_handler_t::replace);
  return res;
}

Response empty_answer(http::status status) { return Response{status, 11}; }

std::optional<Response> refuse_other_methods(http::verb method, http::verb allowed, const char* allow) {
  if (method == allowed) return std::nullopt;
  Response res = empty_answer(http::status::method_not_allowed);
  res.set(http::field::allow, allow);
  return res;
}

std::optional<Target> parse_target(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  Target out;
  out.path = std::string(parsed->encoded_path());
  for (auto seg : parsed->segments()) out.segments.push_back(vz::lossy_utf8(seg));
  if (parsed->has_query()) out.query = std::string(parsed->encoded_query());
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      auto hex = [](char h) {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      if (c == '+') {
        out.push_back(' ');
      } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
        i += 2;
      } else {
        out.push_back(c);
      }
    }
    return vz::lossy_utf8(out);
  };
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out.emplace_back(decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

bool is_json_content_type(std::string_view value) {
  std::string essence(value.substr(0, value.find(';')));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.erase(0, 1);
  for (char& c : essence)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  size_t slash = essence.find('/');
  if (slash == std::string::npos || essence.substr(0, slash) != "application") return false;
  std::string subtype = essence.substr(slash + 1);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace velto_zozevadir_lib::http_server
