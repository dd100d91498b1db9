/*
 * Plays the daemon that lists attached phones and tunnels connections to their ports. Each
 * accepted Unix or TCP connection gets its own coroutine, which reads a 16-byte little-endian
 * header and a property list, then answers by MessageType. A Listen request turns the connection
 * into an event stream fed by attach and detach through per-listener queues, while a successful
 * Connect hands the socket to the phone for good. The switches can delay, replace, distort or
 * suppress replies. Entries, listeners and pair records are shared between the coroutines without
 * locks, so everything must run on one thread or strand at a time.
 */
#include "fakes/phone/mux.hpp"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "fakes/phone/request_log.hpp"

namespace fakes::phone {
namespace {

namespace ip = asio::ip;
// Awaits with this token return the error code as a value instead of throwing, so a hangup is an
// ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The least significant byte comes first: 10 01 00 00 in hex reads as 0x110, or 272. Widening each
// byte before the shift keeps the top one from overflowing a signed int.
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// In the answers below, 0 means success, 1 an unknown request or an unusable save, 2 a missing
// record or device, and 3 a port the phone does not serve.
vz::PlistDict result(int64_t number) {
  vz::PlistDict d;
  d.set("MessageType", "Result");
  d.set("Number", number);
  return d;
}

}  // namespace

// Builds the BSD form of a socket address: a length byte, a family byte, then a port left at zero.
// An IPv4 address starts at offset 4. An IPv6 address starts at offset 8, after the flow field,
// and is followed by a zero scope.
std::string sockaddr_bytes(const ip::address& addr) {
  if (addr.is_v4()) {
    std::string b(16, '\0');
    b[0] = 16;
    b[1] = 2;  // AF_INET
    auto bytes = addr.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), b.begin() + 4);
    return b;
  }
  std::string b(28, '\0');
  b[0] = 28;
  b[1] = 30;  // AF_INET6 as the daemon's platform numbers it
  auto bytes = addr.to_v6().to_bytes();
  std::copy(bytes.begin(), bytes.end(), b.begin() + 8);
  return b;
}

// Instances must be owned by a shared_ptr, because the coroutines call shared_from_this to keep
// the mux alive while they run.
std::shared_ptr<FakeMux> FakeMux::create(asio::any_io_executor ex) {
  return std::shared_ptr<FakeMux>(new FakeMux(std::move(ex)));
}

FakeMux::FakeMux(asio::any_io_executor ex) : ex_(std::move(ex)) {}

bool FakeMux::listen_unix(const std::string& path) {
  try {
    // A socket file left at this path would make the bind fail with "address in use".
    std::remove(path.c_str());
    unix_ = std::make_shared<asio::local::stream_protocol::acceptor>(
        ex_, asio::local::stream_protocol::endpoint(path));
    unix_path_ = path;
    asio::co_spawn(ex_, accept_loop(unix_), asio::detached);
    return true;
  } catch (const boost::system::system_error&) {
    return false;
  }
}

std::optional<uint16_t> FakeMux::listen_tcp(ip::address addr, uint16_t port) {
  try {
    tcp_ = std::make_shared<ip::tcp::acceptor>(ex_, ip::tcp::endpoint(addr, port));
    asio::co_spawn(ex_, accept_loop(tcp_), asio::detached);
    // Reports the port actually bound, so a caller can pass 0 and let the system choose.
    return tcp_->local_endpoint().port();
  } catch (const boost::system::system_error&) {
    return std::nullopt;
  }
}

// Closing an acceptor fails its pending accept, which ends accept_loop. Connections already
// accepted carry on.
void FakeMux::stop() {
  boost::system::error_code ignored;
  if (unix_) unix_->close(ignored);
  if (tcp_) tcp_->close(ignored);
  if (!unix_path_.empty()) std::remove(unix_path_.c_str());
  unix_path_.clear();
}

void FakeMux::attach(MuxEntry entry) {
  // Built first, because the entry is moved from on the next line.
  vz::PlistDict event = attached_event(entry);
  entries_.push_back(std::move(entry));
  notify(std::move(event));
}

void FakeMux::detach(uint32_t device_id) {
  size_t removed = std::erase_if(entries_, [&](const MuxEntry& e) { return e.device_id == device_id; });
  // An unknown ID produces no event.
  if (removed == 0) return;
  vz::PlistDict event;
  event.set("DeviceID", static_cast<int64_t>(device_id));
  event.set("MessageType", "Detached");
  notify(std::move(event));
}

// Each live listener gets its own copy of the event. Cancelling the timer wakes a listener that is
// waiting; one that is busy sending loses nothing, since it checks its queue again before it
// waits.
void FakeMux::notify(vz::PlistDict event) {
  std::erase_if(listeners_, [](const std::weak_ptr<Listener>& l) { return l.expired(); });
  for (const auto& weak : listeners_) {
    if (auto l = weak.lock()) {
      l->queue.push_back(event);
      l->wake.cancel();
    }
  }
}

namespace {
// Reads (and drops) what a listening client sends, until it hangs up.
vz::Task<void> watch_hangup(std::shared_ptr<FakeMux::Listener> l) {
  char sink[256];
  for (;;) {
    auto [ec, n] = co_await l->socket.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
  // The flag is set before the wake-up, so that listen sees it as soon as its wait ends.
  l->closed = true;
  l->wake.cancel();
}
}  // namespace

vz::Task<void> FakeMux::listen(Socket socket, uint32_t tag) {
  auto self = shared_from_this();
  auto l = std::make_shared<Listener>(ex_, std::move(socket));
  // Phones already attached are announced first. Nothing suspends between filling the queue and
  // registering the listener, so a phone attached meanwhile is neither missed nor reported twice.
  for (const auto& e : entries_) l->queue.push_back(attached_event(e));
  listeners_.push_back(l);
  asio::co_spawn(ex_, watch_hangup(l), asio::detached);
  while (!l->closed) {
    while (!l->queue.empty() && !l->closed) {
      vz::PlistDict event = std::move(l->queue.front());
      l->queue.pop_front();
      if (!co_await reply(l->socket, tag, std::move(event))) l->closed = true;
    }
    if (l->closed) break;
    // This expiry is never reached, so only a cancel from notify or watch_hangup ends the wait.
    l->wake.expires_at(asio::steady_timer::time_point::max());
    co_await l->wake.async_wait(kTuple);
  }
  boost::system::error_code ignored;
  // Closing also fails the read pending in watch_hangup, which lets that coroutine finish and drop
  // its hold on the listener.
  l->socket.close(ignored);
}

template <class Acceptor>
vz::Task<void> FakeMux::accept_loop(std::shared_ptr<Acceptor> acceptor) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(ex_, self->serve(Socket(std::move(s))), asio::detached);
  }
}

// The same item serves as a live event and as a DeviceList element. The entry must have a phone,
// since its udid is read for SerialNumber.
vz::PlistDict FakeMux::attached_event(const MuxEntry& e) const {
  vz::PlistDict props;
  props.set("ConnectionType", e.connection_type);
  props.set("DeviceID", static_cast<int64_t>(e.device_id));
  if (e.connection_type == "USB") {
    props.set("ConnectionSpeed", 480000000);
    props.set("LocationID", 0);
    props.set("ProductID", 4776);
  }
  if (e.network_address) props.set("NetworkAddress", vz::Plist::data(*e.network_address));
  props.set("SerialNumber", e.phone->info().udid);
  vz::PlistDict item;
  item.set("DeviceID", static_cast<int64_t>(e.device_id));
  item.set("MessageType", "Attached");
  item.set("Properties", vz::Plist(std::move(props)));
  return item;
}

vz::PlistDict FakeMux::device_list() const {
  vz::PlistArray list;
  for (const auto& e : entries_) list.push_back(vz::Plist(attached_event(e)));
  vz::PlistDict d;
  d.set("DeviceList", vz::Plist(std::move(list)));
  return d;
}

vz::Task<bool> FakeMux::reply(Socket& socket, uint32_t tag, vz::PlistDict body) {
  // Reports success although nothing was sent, so the connection stays open and the client is left
  // waiting.
  if (switches_.silent) co_return true;
  if (switches_.reply_delay.count() > 0) co_await vz::sleep_for(switches_.reply_delay);
  // Raw replies take precedence over binary ones, and XML is the default.
  std::string payload = switches_.raw_replies      ? *switches_.raw_replies
                        : switches_.binary_replies ? vz::plist_to_binary(vz::Plist(std::move(body)))
                                                   : vz::plist_to_xml(vz::Plist(std::move(body))).value();
  std::string packet;
  // The length includes the header, so a 100-byte payload gives 116. If both length switches are
  // on, the undersized value wins.
  uint32_t length = static_cast<uint32_t>(16 + payload.size());
  if (switches_.oversized_length) length = 0x7FFFFFF0;
  if (switches_.undersized_length) length = 8;
  // The words follow the order in which serve reads them: length, version, message, tag. The tag
  // echoes the request's, so the client can match the answer.
  put_le32(packet, length);
  put_le32(packet, 1);
  put_le32(packet, 8);
  put_le32(packet, tag);
  packet += payload;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(packet), kTuple);
  co_return !ec;
}

vz::Task<void> FakeMux::serve(Socket socket) {
  auto self = shared_from_this();
  for (;;) {
    unsigned char head[16];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), kTuple);
    if (ec) co_return;
    MuxRequest req{le32(head), le32(head + 4), le32(head + 8), le32(head + 12), {}, {}};
    // A length below 16 would wrap around in the subtraction below, so it ends the connection, as
    // does anything over 16 MiB.
    if (req.length < 16 || req.length > 16u * 1024 * 1024) co_return;
    // In pieces: a length that promises more than arrives costs only what arrived.
    const size_t body_len = req.length - 16;
    while (req.raw_body.size() < body_len) {
      size_t at = req.raw_body.size();
      // A body of 100,000 bytes is read as 65,536 and then 34,464.
      req.raw_body.resize(at + std::min<size_t>(64 * 1024, body_len - at));
      std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(req.raw_body.data() + at, req.raw_body.size() - at), kTuple);
      if (ec) co_return;
    }
    auto parsed = vz::parse_plist(req.raw_body);
    if (!parsed || !parsed->is_dict()) co_return;
    req.body = *parsed->as_dict();
    MuxRequest logged{req.length, req.version, req.message, req.tag, trimmed_request(req.body),
                      req.raw_body.substr(0, kLoggedRequestBytes)};
    append_bounded(requests_, request_log_bytes_, std::move(logged), kRequestLogLimit,
                   [](const MuxRequest& r) { return request_bytes(r.body) + r.raw_body.size(); });
    const vz::Plist* mt = req.body.find("MessageType");
    std::string type = mt && mt->as_string() ? *mt->as_string() : "";
    auto text = [&](const char* key) -> std::string {
      const vz::Plist* v = req.body.find(key);
      return v && v->as_string() ? *v->as_string() : "";
    };

    if (auto it = switches_.reply_overrides.find(type); it != switches_.reply_overrides.end()) {
      // An override serves one request. It is moved out and erased before the await, because
      // another connection could change the map while this one is suspended.
      vz::PlistDict r = std::move(it->second);
      switches_.reply_overrides.erase(it);
      if (!co_await reply(socket, req.tag, std::move(r))) co_return;
      continue;
    }
    if (type == "Listen") {
      // The connection now only carries the daemon's events.
      if (!co_await reply(socket, req.tag, result(0))) co_return;
      co_await listen(std::move(socket), req.tag);
      co_return;
    } else if (type == "ListDevices") {
      if (!co_await reply(socket, req.tag, device_list())) co_return;
    } else if (type == "ReadBUID") {
      vz::PlistDict d;
      d.set("BUID", buid_);
      if (!co_await reply(socket, req.tag, std::move(d))) co_return;
    } else if (type == "ReadPairRecord") {
      auto it = pair_records_.find(text("PairRecordID"));
      // Assumes "not found"; a hit replaces the whole dictionary, so a successful answer carries
      // no Number.
      vz::PlistDict d = result(2);
      if (it != pair_records_.end()) {
        d = vz::PlistDict{};
        d.set("PairRecordData", vz::Plist::data(it->second));
      }
      if (!co_await reply(socket, req.tag, std::move(d))) co_return;
    } else if (type == "SavePairRecord") {
      const vz::Plist* data = req.body.find("PairRecordData");
      std::string id = text("PairRecordID");
      int64_t number = 1;
      if (data && data->as_data() && !id.empty()) {
        pair_records_[id] = *data->as_data();
        number = 0;
      }
      if (!co_await reply(socket, req.tag, result(number))) co_return;
    } else if (type == "DeletePairRecord") {
      int64_t number = pair_records_.erase(text("PairRecordID")) ? 0 : 2;
      if (!co_await reply(socket, req.tag, result(number))) co_return;
    } else if (type == "Connect") {
      const vz::Plist* id = req.body.find("DeviceID");
      const vz::Plist* port_number = req.body.find("PortNumber");
      std::shared_ptr<FakePhone> phone;
      for (const auto& e : entries_)
        if (id && id->as_uint() == std::optional<uint64_t>(e.device_id)) phone = e.phone;
      uint16_t port = 0;
      if (port_number && port_number->as_uint()) {
        auto raw = static_cast<uint16_t>(*port_number->as_uint());
        // The port arrives in network byte order inside a plain integer: 8080 (0x1F90) comes as
        // 36895 (0x901F) and is swapped back here.
        port = static_cast<uint16_t>((raw >> 8) | (raw << 8));
      }
      int64_t number = !phone ? 2 : phone->serves_port(port) ? 0 : 3;
      if (switches_.connect_number) number = *switches_.connect_number;
      if (!co_await reply(socket, req.tag, result(number))) co_return;
      // A forced result of 0 without a matching phone keeps the request loop going, since there is
      // nothing to hand the socket to.
      if (number != 0 || !phone) continue;
      // From here the stream belongs to the phone's port.
      co_await phone->serve(std::move(socket), port);
      co_return;
    } else {
      if (!co_await reply(socket, req.tag, result(1))) co_return;
    }
  }
}

}  // namespace fakes::phone
