// The shared HTTP server of the local API and the LAN server, and the pieces
// of requests and answers that their routes use.
#include "app/servers/http_server.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
using Clock = std::chrono::steady_clock;

std::atomic<size_t> g_open{0};
std::atomic<size_t> g_waiting{0};
std::atomic<size_t> g_waiting_header{0};
std::atomic<size_t> g_waiting_ready{0};

// Peers turned away, and connections past their last answer, that are
// still being read from: at most this many of each.
constexpr size_t kMaxLingering = 256;

Clock::time_point now_on(const Limits& limits) { return limits.clock ? limits.clock() : Clock::now(); }

// What a connection's task shares with the seats: how it is told that it
// got a slot, was turned out of the waiting room, or lost its slot.
struct Ticket {
  explicit Ticket(vz::Executor strand) : wake(std::move(strand)) {}
  // On the connection's strand: its wait for a slot, cut short once it has
  // one.
  asio::steady_timer wake;
  std::atomic<bool> has_slot{false};
  // Turned out of a full waiting room: it is answered that the server is busy.
  std::atomic<bool> turned_out{false};
  // Its slot was taken by another: what the peer had sent by then is still
  // read, and if anything of a request came it is answered that the server
  // is busy.
  std::atomic<bool> slot_taken{false};
  // On its own strand: end its reading at the bytes that have come (its
  // reads give them, then the end of the stream).
  std::function<void()> stop_reading;
  // On its own strand: stop its read.
  std::function<void()> cancel;
  // Its socket, while the connection has it: -1 once it is let go.
  std::atomic<int> fd{-1};
};

// Ends the connection's wait for a slot, on its strand.
void end_wait(const std::shared_ptr<Ticket>& t) {
  asio::post(t->wake.get_executor(), [t] { t->wake.cancel(); });
}

// Tells the connection that its slot was taken. Bytes may have come since
// it was found waiting with none: it reads what came before it ends.
void take_slot(const std::shared_ptr<Ticket>& t) {
  t->slot_taken = true;
  t->stop_reading();
}

// Whether bytes the peer sent wait in the socket, not yet read.
bool bytes_waiting(const Ticket& ticket) {
  int fd = ticket.fd.load();
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// A connection as the seats see it: in a slot, or in the waiting room.
struct Seat {
  asio::ip::address address;
  bool known = false;
  bool in_slot = false;
  // In a slot: waiting for (the rest of) a request, not answering one.
  bool waiting = true;
  // In the waiting room: its request's header has arrived; its request has
  // been read.
  bool header_read = false;
  bool ready = false;
  // Until then nobody takes its slot or its place.
  Clock::time_point grace_until;
  // The turn it began to wait (in a slot) or its request was read (in the
  // waiting room).
  uint64_t since = 0;
  std::shared_ptr<Ticket> ticket;
};

// One server's connections in slots and in its waiting room, those of each
// peer address, the peers being turned away, and the signal its accept loop
// waits on while no connection can be taken in.
struct Seats {
  explicit Seats(vz::Executor ex) : changed(std::move(ex)) {}
  // Peers turned away, and connections past their last answer, that
  // linger (let_go).
  std::atomic<size_t> refusing{0};
  std::atomic<size_t> closing{0};
  WakeSignal changed;

  enum class Where { Slot, WaitingRoom };

  size_t open() {
    std::lock_guard lock(mu_);
    return in_slots_;
  }
  // Slots and places in the waiting room held by an address.
  size_t of(const asio::ip::address& a) {
    std::lock_guard lock(mu_);
    auto it = by_address_.find(a);
    return it == by_address_.end() ? 0 : it->second;
  }

  // Whether a new connection of a peer known or not could be taken in now.
  bool room(const Limits& limits, bool known) {
    std::lock_guard lock(mu_);
    return has_room(limits, now_on(limits), known);
  }
  // When a connection's grace that keeps a new one out ends, if one does.
  std::optional<Clock::time_point> room_expected(const Limits& limits) {
    std::lock_guard lock(mu_);
    return next_grace_end(limits, /*slots=*/limits.max_waiting == 0, false);
  }

  // Takes a new connection in: a free slot, a place in the waiting room
  // (one that another gives up, as the limits allow), or the slot of one
  // past its grace (without a waiting room, as the limits allow). Nothing
  // when it must wait or be turned away; otherwise its id.
  std::optional<uint64_t> admit(const Limits& limits, const asio::ip::address& address, bool known,
                                 std::shared_ptr<Ticket> ticket) {
    std::shared_ptr<Ticket> taken, turned_out;
    std::optional<uint64_t> out;
    {
      std::lock_guard lock(mu_);
      Clock::time_point now = now_on(limits);
      auto add = [&](Where where) {
        Seat seat{.address = address, .known = known, .in_slot = where == Where::Slot,
                  .grace_until = now + limits.slot_grace, .since = ++turn_, .ticket = ticket};
        out = add_seat(std::move(seat));
      };
      if (in_slots_ < limits.max_connections) {
        add(Where::Slot);
      } else if (limits.max_waiting > 0) {
        if (waiting_ < limits.max_waiting) {
          add(Where::WaitingRoom);
        } else if (auto victim = who_leaves_the_room(now, address, known); victim != seats_.end()) {
          turned_out = victim->second.ticket;
          drop(victim);
          add(Where::WaitingRoom);
        }
      } else if (limits.take_waiting_slots) {
        if (auto victim = who_gives_way(now, /*slots=*/true, known); victim != seats_.end()) {
          taken = victim->second.ticket;
          drop(victim);
          add(Where::Slot);
        }
      }
    }
    if (taken) take_slot(taken);
    if (turned_out) {
      turned_out->turned_out = true;
      turned_out->cancel();
      end_wait(turned_out);
    }
    return out;
  }

  // The header of the waiting connection `id`'s request has arrived: it
  // keeps its place while the body comes (within the body's deadline).
  // False when it was turned out meanwhile.
  bool header_in(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = seats_.find(id);
    if (it == seats_.end()) return false;
    mark_header(it->second);
    return true;
  }

  // The request of the waiting connection `id` has been read: it gets the
  // next slot it can have. False when it was turned out meanwhile.
  bool ready(const Limits& limits, uint64_t id) {
    std::vector<std::shared_ptr<Ticket>> taken, seated;
    {
      std::lock_guard lock(mu_);
      auto it = seats_.find(id);
      if (it == seats_.end()) return false;
      mark_header(it->second);
      it->second.ready = true;
      it->second.since = ++turn_;
      ++g_waiting_ready;
      seat_ready(limits, taken, seated);
    }
    tell(taken, seated);
    return true;
  }

  // When, for the waiting connection `id`, a slot that keeps it waiting
  // comes free for it by its holder's grace ending, if one does.
  std::optional<Clock::time_point> slot_expected(const Limits& limits, uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = seats_.find(id);
    if (it == seats_.end() || !limits.take_waiting_slots) return std::nullopt;
    return next_grace_end(limits, true, it->second.known);
  }

  // Gives the free slots, and those whose holders' grace has ended, to the
  // waiting connections whose requests have been read.
  void seat_waiting(const Limits& limits) {
    std::vector<std::shared_ptr<Ticket>> taken, seated;
    {
      std::lock_guard lock(mu_);
      seat_ready(limits, taken, seated);
    }
    tell(taken, seated);
  }

  // The connection `id` in a slot waits for (the rest of) a request, its
  // grace beginning anew, or has one to answer. False when its slot was
  // taken meanwhile: it then ends.
  bool note(const Limits& limits, uint64_t id, bool waiting, bool known) {
    bool began = false;
    {
      std::lock_guard lock(mu_);
      auto it = seats_.find(id);
      if (it == seats_.end()) return false;
      Seat& seat = it->second;
      began = waiting && !seat.waiting;
      if (waiting) seat.grace_until = now_on(limits) + limits.slot_grace;
      if (began) seat.since = ++turn_;
      seat.waiting = waiting;
      seat.known = known;
    }
    // A full accept loop may take this slot once its grace ends.
    if (began) changed.wake();
    return true;
  }

  // The connection `id` ended.
  void release(const Limits& limits, uint64_t id) {
    std::vector<std::shared_ptr<Ticket>> taken, seated;
    {
      std::lock_guard lock(mu_);
      if (auto it = seats_.find(id); it != seats_.end()) drop(it);
      seat_ready(limits, taken, seated);
    }
    tell(taken, seated);
    changed.wake();
  }

 private:
  using Iter = std::map<uint64_t, Seat>::iterator;

  // The counts of where a connection sits (a slot or the waiting room), as
  // it comes there and as it leaves.
  void count_in(Seat& seat) {
    if (seat.in_slot) {
      ++in_slots_;
      ++g_open;
      seat.ticket->has_slot = true;
    } else {
      ++waiting_;
      ++g_waiting;
    }
  }
  void count_out(const Seat& seat) {
    if (seat.in_slot) {
      --in_slots_;
      --g_open;
    } else {
      --waiting_;
      --g_waiting;
      if (seat.header_read) --g_waiting_header;
      if (seat.ready) --g_waiting_ready;
    }
  }
  void mark_header(Seat& seat) {
    if (seat.in_slot || seat.header_read) return;
    seat.header_read = true;
    ++g_waiting_header;
  }

  uint64_t add_seat(Seat seat) {
    ++by_address_[seat.address];
    count_in(seat);
    uint64_t id = ++next_id_;
    seats_.emplace(id, std::move(seat));
    return id;
  }

  void drop(Iter it) {
    const Seat& seat = it->second;
    if (auto held = by_address_.find(seat.address); held != by_address_.end() && --held->second == 0)
      by_address_.erase(held);
    count_out(seat);
    seats_.erase(it);
  }

  bool has_room(const Limits& limits, Clock::time_point now, bool known) {
    if (in_slots_ < limits.max_connections) return true;
    if (limits.max_waiting > 0)
      return waiting_ < limits.max_waiting || who_gives_way(now, false, known) != seats_.end();
    return limits.take_waiting_slots && who_gives_way(now, true, known) != seats_.end();
  }

  // Whether a connection may give up its slot (`slots`) or its place in the
  // waiting room now, to a peer that is known or not: past its grace, with
  // nothing of its (next) request come. In a slot, bytes of a request that
  // wait in its socket to be read count as come.
  static bool may_give_way(const Seat& seat, Clock::time_point now, bool slots, bool for_known) {
    if (seat.in_slot != slots) return false;
    if (slots ? !seat.waiting : seat.header_read) return false;
    if (seat.known && !for_known) return false;
    if (now < seat.grace_until) return false;
    return !slots || !bytes_waiting(*seat.ticket);
  }

  Iter who_gives_way(Clock::time_point now, bool slots, bool for_known) {
    Iter victim = seats_.end();
    for (auto it = seats_.begin(); it != seats_.end(); ++it) {
      if (!may_give_way(it->second, now, slots, for_known)) continue;
      if (victim == seats_.end() || gives_way_before(it->second, victim->second)) victim = it;
    }
    return victim;
  }

  // Who gives up its place in a full waiting room to a newcomer from
  // `address`: one that may give way; else, whatever its grace, a
  // stranger's to a known peer (one that has sent nothing before one whose
  // header came, and that before one whose request has been read), or the
  // place of a stranger whose address holds two or more, whose request has
  // not been read, to the first connection of an address (one that has
  // sent nothing first); each then in the order of gives_way_before.
  Iter who_leaves_the_room(Clock::time_point now, const asio::ip::address& address, bool for_known) {
    const bool first_of_address = !by_address_.contains(address);
    // Lower goes first; none: stays.
    auto rank = [&](const Seat& s) -> std::optional<int> {
      if (s.in_slot) return std::nullopt;
      if (may_give_way(s, now, false, for_known)) return 0;
      if (s.known) return std::nullopt;
      if (for_known) return 1 + int{s.header_read} + int{s.ready};
      if (first_of_address && !s.ready && by_address_.at(s.address) >= 2) return 1 + int{s.header_read};
      return std::nullopt;
    };
    Iter victim = seats_.end();
    int victim_rank = 0;
    for (auto it = seats_.begin(); it != seats_.end(); ++it) {
      std::optional<int> r = rank(it->second);
      if (!r) continue;
      if (victim == seats_.end() || *r < victim_rank ||
          (*r == victim_rank && gives_way_before(it->second, victim->second))) {
        victim = it;
        victim_rank = *r;
      }
    }
    return victim;
  }

  // The first end of a grace that lets a slot (`slots`) or a place in the
  // waiting room go to a peer that is known or not; one already past (its
  // grace ended since the caller looked) means: look again at once.
  std::optional<Clock::time_point> next_grace_end(const Limits& limits, bool slots, bool for_known) {
    if (slots && !limits.take_waiting_slots) return std::nullopt;
    std::optional<Clock::time_point> first;
    for (const auto& [id, seat] : seats_) {
      if (!may_give_way(seat, seat.grace_until, slots, for_known)) continue;
      if (!first || seat.grace_until < *first) first = seat.grace_until;
    }
    return first;
  }

  // Which of two connections gives its slot or place up first: a stranger's
  // before a known peer's, then one of the address holding more, then the
  // one waiting longer.
  bool gives_way_before(const Seat& a, const Seat& b) const {
    if (a.known != b.known) return !a.known;
    size_t held_a = by_address_.at(a.address), held_b = by_address_.at(b.address);
    if (held_a != held_b) return held_a > held_b;
    return a.since < b.since;
  }

  // Under mu_: the waiting connections whose requests have been read get
  // slots, a known peer's first, then in the order the requests came.
  void seat_ready(const Limits& limits, std::vector<std::shared_ptr<Ticket>>& taken,
                  std::vector<std::shared_ptr<Ticket>>& seated) {
    if (waiting_ == 0) return;
    Clock::time_point now = now_on(limits);
    for (;;) {
      Iter next = seats_.end();
      for (auto it = seats_.begin(); it != seats_.end(); ++it) {
        const Seat& s = it->second;
        if (s.in_slot || !s.ready) continue;
        if (next == seats_.end() || (s.known != next->second.known ? s.known : s.since < next->second.since))
          next = it;
      }
      if (next == seats_.end()) return;
      if (in_slots_ >= limits.max_connections) {
        if (!limits.take_waiting_slots) return;
        Iter victim = who_gives_way(now, true, next->second.known);
        if (victim == seats_.end()) return;
        taken.push_back(victim->second.ticket);
        drop(victim);
      }
      Seat& s = next->second;
      count_out(s);
      s.in_slot = true;
      s.waiting = true;
      s.grace_until = now + limits.slot_grace;
      s.since = ++turn_;
      count_in(s);
      seated.push_back(s.ticket);
    }
  }

  // Outside mu_: tells the connections whose slots were taken and wakes
  // those that got one.
  void tell(const std::vector<std::shared_ptr<Ticket>>& taken, const std::vector<std::shared_ptr<Ticket>>& seated) {
    for (const auto& t : taken) take_slot(t);
    for (const auto& t : seated) end_wait(t);
    // A place in the waiting room came free.
    if (!seated.empty()) changed.wake();
  }

  std::mutex mu_;
  std::map<uint64_t, Seat> seats_;                   // under mu_
  std::map<asio::ip::address, size_t> by_address_;  // under mu_
  size_t in_slots_ = 0;                             // under mu_
  size_t waiting_ = 0;                              // under mu_
  uint64_t next_id_ = 0;                            // under mu_
  uint64_t turn_ = 0;                               // under mu_
};

// Holds a connection's slot or place for as long as its task lives.
struct Slot {
  std::shared_ptr<Seats> seats;
  std::shared_ptr<const Limits> limits;
  uint64_t id = 0;
  Slot(std::shared_ptr<Seats> s, std::shared_ptr<const Limits> l, uint64_t i)
      : seats(std::move(s)), limits(std::move(l)), id(i) {}
  Slot(Slot&& other) noexcept : seats(std::move(other.seats)), limits(std::move(other.limits)), id(other.id) {}
  ~Slot() {
    if (seats) seats->release(*limits, id);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
};

using Known = std::function<bool(const asio::ip::address&)>;

void let_go(tcp::socket socket, std::optional<Response> answer, const std::shared_ptr<const Limits>& limits,
            const std::shared_ptr<Seats>& seats);

// Waits until the waiting connection has a slot or is turned out: woken
// when either comes, or when the grace of a slot it could have ends, and
// looks again at least once a grace (a slot whose grace began since is not
// in its reckoning).
vz::Task<void> wait_for_slot(const Limits& limits, Seats& seats, Ticket& ticket, uint64_t id) {
  // Checked and waited for in one step on the strand, where the wake-up
  // comes too: none is missed.
  while (!ticket.has_slot && !ticket.turned_out) {
    Clock::duration wait = std::max<Clock::duration>(limits.slot_grace, std::chrono::milliseconds(10));
    if (auto until = seats.slot_expected(limits, id))
      wait = std::min(wait, std::max(*until - now_on(limits), Clock::duration::zero()));
    ticket.wake.expires_after(wait);
    boost::system::error_code ec;
    co_await ticket.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) seats.seat_waiting(limits);
  }
}

vz::Task<void> connection(std::shared_ptr<beast::tcp_stream> stream, tcp::endpoint peer,
                          std::shared_ptr<Handler> handler, Known known, std::shared_ptr<Ticket> ticket,
                          Response busy, Slot slot) {
  const Limits& limits = *slot.limits;
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  auto is_known = [&] { return known && known(peer.address()); };
  std::chrono::milliseconds stranger_body_timeout =
      limits.stranger_body_timeout.count() > 0 ? limits.stranger_body_timeout : limits.body_timeout;
  // Told that the server is busy and let go.
  auto answer_busy = [&] {
    ticket->fd = -1;
    let_go(stream->release_socket(), std::move(busy), slot.limits, slot.seats);
  };
  // Turned out of the waiting room while its request was read.
  auto turned_out = [&] {
    if (!ticket->turned_out) return false;
    answer_busy();
    return true;
  };
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);
    // Its slot taken, its reading ended after what had come: if that holds
    // anything of a request, it is told that the server is busy rather than
    // lost. Bytes may come just after a read found the end: they count too.
    auto taken_midway = [&] {
      if (!ticket->slot_taken || (!parser.got_some() && buffer.size() == 0 && !bytes_waiting(*ticket))) return false;
      answer_busy();
      return true;
    };
    stream->expires_after(limits.header_timeout);
    if (turned_out()) co_return;
    co_await http::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // A declared length over the limit is known with the header.
    bool too_large = ec == http::error::body_limit;
    if (ec && !too_large) {
      if (turned_out() || taken_midway()) co_return;
      break;
    }
    bool peer_known = is_known();
    if (!ticket->has_slot && !slot.seats->header_in(slot.id)) {
      if (turned_out()) co_return;
      break;
    }
    if (!ticket->has_slot) {
      // In the waiting room: the body too, up to its share, before a slot.
      if (!too_large && !parser.is_done()) {
        stream->expires_after(peer_known ? limits.body_timeout : stranger_body_timeout);
        size_t read = 0;
        while (!parser.is_done() && read < limits.waiting_body_bytes) {
          if (ticket->turned_out) break;
          read += co_await http::async_read_some(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        if (ec == http::error::body_limit) {
          too_large = true;
        } else if (ec || ticket->turned_out) {
          if (turned_out()) co_return;
          break;
        }
      }
      if (!slot.seats->ready(limits, slot.id)) {
        if (turned_out()) co_return;
        break;
      }
      co_await wait_for_slot(limits, *slot.seats, *ticket, slot.id);
      if (turned_out()) co_return;
    }
    // A request whose slot was taken as it came (its holder's grace had
    // ended) is told that the server is busy rather than lost.
    if (!too_large && !parser.is_done()) {
      if (!slot.seats->note(limits, slot.id, true, peer_known)) {
        answer_busy();
        co_return;
      }
      stream->expires_after(peer_known ? limits.body_timeout : stranger_body_timeout);
      co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec) {
        if (taken_midway()) co_return;
        break;
      }
    }
    // From here on the request is answered; its slot is no longer up for
    // taking, unless it was taken already.
    if (!slot.seats->note(limits, slot.id, false, peer_known)) {
      answer_busy();
      co_return;
    }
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
    if (!slot.seats->note(limits, slot.id, true, is_known())) break;
  }
  // Its slot is free for another once this task ends, while it lingers.
  ticket->fd = -1;
  if (stream->socket().is_open()) let_go(stream->release_socket(), std::nullopt, slot.limits, slot.seats);
}

// An answer that ends its connection.
void last_answer(Response& res) {
  res.version(11);
  res.keep_alive(false);
  res.prepare_payload();
}

// A connection let go, in no slot: the answer of a peer turned away first;
// then its sending side is shut down and what the peer still sends is read
// and dropped until it closes, bounded in time (on the limits' clock, looked
// at again each time that much has passed on the steady clock) and in bytes,
// so that closing does not reset away answers before the peer has read them.
vz::Task<void> linger(tcp::socket socket, std::optional<Response> answer, std::shared_ptr<const Limits> limits,
                      std::shared_ptr<Seats> seats) {
  struct Count {
    std::shared_ptr<Seats> seats;
    std::atomic<size_t>& count;
    ~Count() { --count; }
  } count{seats, answer ? seats->refusing : seats->closing};
  using namespace asio::experimental::awaitable_operators;
  const Clock::time_point until = now_on(*limits) + limits->linger_timeout;
  boost::system::error_code ec;
  if (answer) {
    beast::tcp_stream stream(std::move(socket));
    last_answer(*answer);
    stream.expires_after(limits->linger_timeout);
    co_await http::async_write(stream, *answer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    socket = stream.release_socket();
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket.get_executor());
  std::array<char, 4096> scratch;
  size_t dropped = 0;
  while (!ec && dropped <= limits->max_header_bytes + limits->max_body_bytes) {
    Clock::time_point now = now_on(*limits);
    if (now >= until) break;
    timer.expires_after(until - now);
    auto got = co_await (socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 0) {
      size_t n = 0;
      std::tie(ec, n) = std::get<0>(got);
      dropped += n;
    }
  }
  socket.close(ec);
}

// Lets a connection go with `answer` (a peer turned away) or past its last
// answer (none), in no slot. While many of the kind linger, a further one
// gets its answer only if it leaves at once, and is closed.
void let_go(tcp::socket socket, std::optional<Response> answer, const std::shared_ptr<const Limits>& limits,
            const std::shared_ptr<Seats>& seats) {
  std::atomic<size_t>& lingering = answer ? seats->refusing : seats->closing;
  if (lingering.fetch_add(1) >= kMaxLingering) {
    --lingering;
    boost::system::error_code ec;
    if (answer) {
      last_answer(*answer);
      std::ostringstream bytes;
      bytes << *answer;
      std::string text = bytes.str();
      socket.non_blocking(true, ec);
      if (!ec) socket.write_some(asio::buffer(text), ec);
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  auto strand = socket.get_executor();
  asio::co_spawn(strand, linger(std::move(socket), std::move(answer), limits, seats), asio::detached);
}

// Ends when the acceptor is closed (its waits are then cancelled).
vz::Task<void> acceptor_closed(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  co_await acceptor.async_wait(tcp::acceptor::wait_error, asio::redirect_error(asio::use_awaitable, ec));
}

// Ends when the acceptor is closed or `until` (on the limits' clock) came.
vz::Task<void> acceptor_closed_or(tcp::acceptor& acceptor, const Limits& limits, Clock::time_point until) {
  (void)co_await vz::with_timeout(acceptor_closed(acceptor),
                                  std::max(until - now_on(limits), Clock::duration::zero()));
}

}  // namespace

size_t open_connections() { return g_open.load(); }
size_t waiting_connections() { return g_waiting.load(); }
size_t waiting_with_header() { return g_waiting_header.load(); }
size_t waiting_with_request() { return g_waiting_ready.load(); }

vz::Task<boost::system::error_code> serve(tcp::acceptor& acceptor, Limits limits_in, Handler handler, Peers peers) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  // Shared with the connections, which may outlive this loop.
  auto shared_limits = std::make_shared<const Limits>(std::move(limits_in));
  const Limits& limits = *shared_limits;
  auto seats = std::make_shared<Seats>(co_await asio::this_coro::executor);
  Response over_share = peers.over_share ? *peers.over_share : empty_answer(http::status::service_unavailable);
  Response full = peers.full ? *peers.full : empty_answer(http::status::service_unavailable);
  // Waits until something changed for the accept loop: a slot or place came
  // free, a grace that kept new connections out ended, or the acceptor was
  // closed (which ends the wait as it ends an accept).
  auto wait_for_room = [&]() -> vz::Task<void> {
    if (auto until = seats->room_expected(limits))
      co_await seats->changed.wait_or(acceptor_closed_or(acceptor, limits, *until));
    else
      co_await seats->changed.wait_or(acceptor_closed(acceptor));
  };
  for (;;) {
    boost::system::error_code ec;
    // Without a waiting room, while no connection can be taken in nothing is
    // accepted: further clients wait in the system's listen queue until one
    // can. With one, every client is accepted at once, and one that can be
    // given neither a slot nor a place is told at once that the server is
    // busy: none waits behind a flood.
    while (limits.max_waiting == 0 && !seats->room(limits, false) && acceptor.is_open()) co_await wait_for_room();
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
        let_go(std::move(socket), std::move(*refusal), shared_limits, seats);
        continue;
      }
    }
    // Only this loop takes connections in, so the share cannot grow until
    // it does.
    if (limits.max_per_address != 0 && seats->of(peer.address()) >= limits.max_per_address) {
      let_go(std::move(socket), over_share, shared_limits, seats);
      continue;
    }
    bool known = peers.known && peers.known(peer.address());
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    auto ticket = std::make_shared<Ticket>(strand);
    ticket->fd = stream->socket().native_handle();
    std::weak_ptr<beast::tcp_stream> weak = stream;
    // Unlike a close, a shutdown of its receiving end lets the connection
    // read what came before it and answer it.
    ticket->stop_reading = [strand, weak] {
      asio::post(strand, [weak] {
        boost::system::error_code ignored;
        if (auto s = weak.lock()) s->socket().shutdown(tcp::socket::shutdown_receive, ignored);
      });
    };
    ticket->cancel = [strand, weak] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) s->cancel();
      });
    };
    std::optional<uint64_t> admitted;
    if (limits.max_waiting > 0) {
      if (!(admitted = seats->admit(limits, peer.address(), known, ticket))) {
        ticket->fd = -1;
        let_go(stream->release_socket(), full, shared_limits, seats);
        continue;
      }
    } else {
      // The room taken between the check above and here: wait for more.
      while (!(admitted = seats->admit(limits, peer.address(), known, ticket)) && acceptor.is_open())
        co_await wait_for_room();
      if (!admitted) continue;
    }
    asio::co_spawn(strand,
                   connection(std::move(stream), peer, shared, peers.known, std::move(ticket), full,
                              Slot(seats, shared_limits, *admitted)),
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
