// A small HTTP/1.1 server on Boost.Beast for the companion's local servers:
// one task per connection, a limit on open connections (those beyond it
// wait to be accepted, or take the slot of one that waits for a request)
// and on those of one peer address, a peer filter that turns peers away as
// they are accepted, a time limit for each request's header and body, and a
// cap on the body it buffers.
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
  // While every slot is taken, a new connection is accepted all the same
  // and takes the slot of a connection that waits for (the rest of) a
  // request, which is closed: one of a peer that is not known before one of
  // a known peer, then one of the address that holds the most slots, then
  // the one that has waited longest. Connections whose request is being
  // answered keep their slot; while all of them are, new ones wait in the
  // listen queue as without this.
  bool take_waiting_slots = false;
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
  // For a peer turned away: writing its answer, then reading what it sent
  // until it closes.
  std::chrono::milliseconds refusal_timeout{2'000};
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
};

// Serves connections from the listener until accepting fails; gives the
// error that ended it.
vz::Task<boost::system::error_code> serve(tcp::acceptor& acceptor, Limits limits, Handler handler, Peers peers = {});

// Open connections of all servers in this process (for tests and benches).
size_t open_connections();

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
