/*
 * Plays a phone's part in mDNS on one IPv4 interface: it multicasts its service records unasked
 * and then answers queries that ask for them. start() sets up the shared socket and launches two
 * coroutines, announce() and answer_questions(), which both build messages from records() and
 * transmit through send(). Each holds a shared pointer to the object while it runs, so the
 * announcer must be owned by one, as create() arranges. stop() ends both by closing the socket.
 * The record set and the choice of reply are free functions that touch no socket.
 */
#include "fakes/phone/announcer.hpp"

#include <sys/socket.h>

#include <cctype>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>

#include "vz/uuid.hpp"

namespace fakes::phone {
namespace {

namespace mdns = vz::platform::mdns;
namespace ip = asio::ip;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr uint16_t kMdnsPort = 5353;
const ip::address_v4 kGroup = ip::make_address_v4("224.0.0.251");

// The link-local IPv6 address a phone makes from its Wi-Fi MAC address
// (the universal bit flipped, ff:fe in the middle); empty for a text that is
// no MAC address.
std::string link_local_of(const std::string& mac) {
  unsigned b[6];
  if (std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return "";
  char out[48];
  // For example, 00:11:22:33:44:55 gives fe80::211:22ff:fe33:4455; %x drops the leading zero of
  // 0211.
  std::snprintf(out, sizeof out, "fe80::%x:%x:%x:%x", ((b[0] ^ 2u) << 8) | b[1], (b[2] << 8) | 0xffu,
                0xfe00u | b[3], (b[4] << 8) | b[5]);
  return out;
}

// The phone's name as a host label: letters and digits, "-" for the rest.
std::string host_label(const std::string& name) {
  std::string out;
  // The cast matters because isalnum is undefined for negative char values. "Ana's iPhone" becomes
  // "Ana-s-iPhone".
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  return out.empty() ? std::string("iPhone") : out;
}

}  // namespace

std::shared_ptr<FakeAnnouncer> FakeAnnouncer::create(asio::any_io_executor ex, const PhoneInfo& info,
                                                     ip::address_v4 at) {
  return std::shared_ptr<FakeAnnouncer>(new FakeAnnouncer(std::move(ex), info, at));
}

// The identifier is drawn once here, so every announcement and answer of this object carries the
// same one.
FakeAnnouncer::FakeAnnouncer(asio::any_io_executor ex, const PhoneInfo& info, ip::address_v4 at)
    : socket_(std::move(ex)),
      at_(at),
      instance_(info.wifi_mac + "@" + link_local_of(info.wifi_mac) + "." + kPhoneServiceType),
      host_(host_label(info.name) + ".local."),
      identifier_(vz::uuid_v4()) {}

// The records form a chain a browser follows: PTR leads from service type to instance, SRV to host
// and port, A to the address, while TXT describes the instance.
std::vector<mdns::Record> phone_records(const std::string& instance, const std::string& host,
                                        std::vector<std::string> txt, const ip::address& address, uint32_t short_ttl) {
  auto record = [](std::string name, uint16_t type, uint32_t ttl) {
    mdns::Record r;
    r.name = std::move(name);
    r.type = type;
    // Several devices can own a PTR for the same service type, so flushing would evict the others'
    // entries from caches; the remaining records belong to this phone alone.
    r.cache_flush = type != mdns::PTR;
    r.ttl = ttl;
    return r;
  };
  mdns::Record ptr = record(kPhoneServiceType, mdns::PTR, 4500);
  ptr.target = instance;
  mdns::Record srv = record(instance, mdns::SRV, short_ttl);
  srv.port = kLockdownPort;
  srv.target = host;
  mdns::Record text = record(instance, mdns::TXT, 4500);
  text.txt = std::move(txt);
  mdns::Record a = record(host, mdns::A, short_ttl);
  a.address = address;
  return {ptr, srv, text, a};
}

std::optional<mdns::Message> phone_answer(const mdns::Message& query, const std::vector<mdns::Record>& records) {
  mdns::Message reply;
  reply.response = true;
  for (const auto& r : records) {
    bool asked = false, known = false;
    for (const auto& question : query.questions)
      asked = asked ||
              (mdns::same_name(question.name, r.name) && (question.type == r.type || question.type == mdns::ANY));
    // Known-answer suppression: a record the asker already holds is left out while at least half
    // its lifetime remains, so a TTL of 120 is repeated only when the asker lists less than 60.
    for (const auto& k : query.answers) known = known || (k.same_data(r) && k.ttl >= r.ttl / 2);
    if (asked && !known) reply.answers.push_back(r);
  }
  if (reply.answers.empty()) return std::nullopt;
  // A PTR question thus also brings SRV, TXT and A, sparing further queries. A record withheld as
  // known still lands here if another one was answered.
  for (const auto& r : records) {
    bool in = false;
    for (const auto& a : reply.answers) in = in || a.same_data(r);
    if (!in) reply.additionals.push_back(r);
  }
  return reply;
}

std::vector<mdns::Record> FakeAnnouncer::records() const {
  return phone_records(instance_, host_, {"identifier=" + identifier_}, at_, 120);
}

bool FakeAnnouncer::start() {
  boost::system::error_code ec;
  socket_.open(ip::udp::v4(), ec);
  if (ec) return false;
  // Beside any other responder on this system, as mDNS sockets share the port.
  socket_.set_option(ip::udp::socket::reuse_address(true), ec);
  // Both sharing options must precede bind. Their errors are overwritten by bind's result, which
  // decides.
  socket_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  socket_.bind(ip::udp::endpoint(ip::address_v4::any(), kMdnsPort), ec);
  // From here each step runs only if the last succeeded, so the first error survives to the check
  // below.
  if (!ec) socket_.set_option(ip::multicast::join_group(kGroup, at_), ec);
  if (!ec) socket_.set_option(ip::multicast::outbound_interface(at_), ec);
  if (!ec) socket_.set_option(ip::multicast::enable_loopback(false), ec);
  if (!ec) socket_.set_option(ip::multicast::hops(255), ec);
  if (ec) {
    socket_.close(ec);
    return false;
  }
  auto ex = socket_.get_executor();
  asio::co_spawn(ex, announce(), asio::detached);
  asio::co_spawn(ex, answer_questions(), asio::detached);
  return true;
}

// A pending receive completes with operation_aborted; announce() notices only after its current
// sleep, so the object may live up to about a second longer.
void FakeAnnouncer::stop() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

vz::Task<void> FakeAnnouncer::send(const mdns::Message& m) {
  const std::string bytes = mdns::write_message(m);
  // kTuple returns a send error as a value, dropped here, so a failed send does not end the
  // calling coroutine.
  co_await socket_.async_send_to(asio::buffer(bytes), ip::udp::endpoint(kGroup, kMdnsPort), kTuple);
}

vz::Task<void> FakeAnnouncer::announce() {
  auto self = shared_from_this();
  mdns::Message m;
  m.response = true;
  m.answers = records();
  for (int i = 0; i < 3 && socket_.is_open(); ++i) {
    if (i > 0) co_await vz::sleep_for(std::chrono::seconds(1));
    // Checked again because stop() may have run during the sleep.
    if (socket_.is_open()) co_await send(m);
  }
}

vz::Task<void> FakeAnnouncer::answer_questions() {
  auto self = shared_from_this();
  std::string buf(9000, '\0');
  for (;;) {
    ip::udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, kTuple);
    if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
    if (ec) continue;
    auto q = mdns::parse_message(std::string_view(buf.data(), n));
    // Responses from other responders reach the same group and port, and only queries deserve an
    // answer.
    if (!q || q->response) continue;
    auto reply = phone_answer(*q, records());
    if (!reply) continue;
    co_await send(*reply);
    // Counts replies attempted, including any whose send failed.
    ++answered_;
  }
}

}  // namespace fakes::phone
