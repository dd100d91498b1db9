// A small HTTP/1.1 server on Boost.Beast for the companion's local servers:
// one task per connection, a limit on open connections (those beyond it
// wait to be accepted, or wait for a slot while their request is read and
// then take the slot of one that has waited past its grace for a request,
// or are told at once that the server is busy)
// and on those of one peer address, a peer filter that turns peers away as
// they are accepted, a time limit for each request's header and body, a
// cap on the body it buffers, and a bounded linger at each connection's end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "vz/async.hpp"
#include "vz/json.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib::http_server {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct Limits {
  // Connections served at once; further ones wait in the system's listen
  // queue until one ends, and an answer given while all are taken closes
  // its connection.
  size_t max_connections = 64;
  // Connections of one peer address served at once (0: no bound); a further
  // one from that address is answered at once with the over-share answer
  // (Peers) and closed, so that one host's silent connections cannot take
  // every slot.
  size_t max_per_address = 0;
  // While every slot is taken, a new connection may take the slot of a
  // connection that has waited for (the rest of) a request past its grace
  // (slot_grace): one of a peer that is not known before one of a known
  // peer, then one of the address that holds the most slots, then the one
  // that has waited longest. That connection ends; if anything of a request
  // came before it stopped reading, it is told that the server is busy
  // (Peers::full). A known peer's slot goes only to a known peer. With a
  // waiting room (max_waiting) only a connection whose request has been
  // read takes a slot so; without one, any new connection does as it is
  // accepted. Connections within their grace, and those whose request is
  // being answered, keep their slot; while all of them do, new ones wait
  // (in the waiting room, or in the listen queue). A connection past its
  // grace whose next request has begun to arrive (its bytes wait in the
  // socket) keeps its slot.
  bool take_waiting_slots = false;
  // How long a connection keeps its slot, or its place in the waiting room,
  // before another may have it: from its acceptance, from the end of its
  // request's header while its body is read (in the waiting room it keeps
  // its place for as long as its body comes within the body's deadline),
  // and from the end of an answer while it waits for the next request. Long
  // enough for a phone on Wi-Fi to send its request.
  std::chrono::milliseconds slot_grace{1'000};
  // Connections accepted while every slot is taken, which wait for one
  // while their request is read (its header, and at most waiting_body_bytes
  // of its body); once it is, they get the next slot that frees or is given
  // up, a known peer's first, then in the order their requests came. When
  // the room is full, a new connection takes the place of one that has
  // waited past its grace with nothing of its request come; a known peer's
  // takes a stranger's place whatever its grace, and the first connection
  // of an address takes that of a stranger whose address holds two or more
  // and whose request has not been read. The one turned out is answered
  // that the server is busy (Peers::full); so is, at once, a new connection
  // that can have no place. 0: no waiting room; the accept loop then waits
  // while no slot can be had.
  size_t max_waiting = 0;
  size_t waiting_body_bytes = 64 * 1024;
  // The clock of the grace times and of the linger at a connection's end;
  // none: the steady clock. The server waits for a grace to end on the
  // steady clock, for the time this clock gives and a grace at most at a
  // time (a linger: the time it has left on this clock), so a test that
  // moves this clock is heard at the server's next look.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // From the connection's start (or the end of the last answer) to the end
  // of the request's header.
  std::chrono::milliseconds header_timeout{10'000};
  // For the rest of the request, its body.
  std::chrono::milliseconds body_timeout{30'000};
  // For the body of a peer that is not known (Peers::known); zero: as
  // body_timeout.
  std::chrono::milliseconds stranger_body_timeout{0};
  // For writing one answer.
  std::chrono::milliseconds write_timeout{30'000};
  size_t max_header_bytes = 16 * 1024;
  // A longer body is not buffered: the request arrives marked too large.
  size_t max_body_bytes = 2'097'152;
  // At a connection's end, which is in no slot by then: for a peer turned
  // away, writing its answer; then, for every connection, reading and
  // dropping what the peer still sends until it closes (on `clock`), at most
  // max_header_bytes and max_body_bytes of it, so that closing does not
  // reset away answers the peer has yet to read.
  std::chrono::milliseconds linger_timeout{2'000};
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Incoming {
  Request request;
  // The body passed max_body_bytes; `request.body()` is then empty and the
  // connection closes after the answer.
  bool body_too_large = false;
  tcp::endpoint peer;
};

using Handler = std::function<vz::Task<Response>(Incoming&)>;

// Looked at as soon as a connection is accepted, before anything is read:
// the answer for a peer that is turned away, or none to serve it. A peer
// turned away takes no slot; its answer is sent at once and its connection
// closed.
using PeerFilter = std::function<std::optional<Response>(const tcp::endpoint& peer)>;

// What a server tells of its peers.
struct Peers {
  // Turns peers away as they are accepted; none lets every peer in.
  PeerFilter filter;
  // Whether the peer at an address is known to be one the server is for:
  // asked as a connection is accepted and as each of its requests begins,
  // off the server's locks. None: no peer is known.
  std::function<bool(const boost::asio::ip::address&)> known;
  // The answer for a connection over its address's share; none: a plain
  // 503.
  std::optional<Response> over_share;
  // The answer for a connection that can have neither a slot nor a place in
  // the waiting room, or is turned out of it, or whose request came as its
  // slot was taken; none: a plain 503.
  std::optional<Response> full;
};

// Serves connections from the listener until accepting fails; gives the
// error that ended it.
vz::Task<boost::system::error_code> serve(tcp::acceptor& acceptor, Limits limits, Handler handler, Peers peers = {});

// Connections of all servers in this process that hold a slot, that wait
// in a waiting room, and of those the ones whose request's header has come
// and whose request has been read (for tests and benches).
size_t open_connections();
size_t waiting_connections();
size_t waiting_with_header();
size_t waiting_with_request();

// ---- answers and request pieces ---------------------------------------------

Response text_answer(http::status status, std::string body);
Response json_answer(http::status status, const vz::Json& body);
Response empty_answer(http::status status);
// None when the request's method is the route's one; otherwise a 405 naming
// the methods the route takes.
std::optional<Response> refuse_other_methods(http::verb method, http::verb allowed, const char* allow);

// The path and query of a request target ("/a/b?x=1"): the path's segments
// percent-decoded, and the raw query. Nothing for a target that is not an
// origin form.
struct Target {
  std::vector<std::string> segments;
  std::string path;  // as received
  std::optional<std::string> query;
};
std::optional<Target> parse_target(std::string_view target);

// A query string's pairs, decoded as a form ("+" is a blank, invalid UTF-8
// replaced).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Whether a Content-Type names JSON: application/json or application/*+json.
bool is_json_content_type(std::string_view value);

}  // namespace velto_zozevadir_lib::http_server
