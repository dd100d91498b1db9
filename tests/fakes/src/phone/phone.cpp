/*
 * Simulates a phone that answers lockdown requests and runs the services started through them. A
 * client connects to the lockdown port, opens a session that upgrades the same connection to TLS,
 * and asks for a service, which gets its own port for one connection. Sockets come either from the
 * mux, which calls serve directly, or from the phone's own TCP listeners. Requests go through a
 * handler table that tests can extend, after the switches have had the chance to replace or delay
 * the answer. Pairings, values and started services are shared by the connections without locks,
 * so a lookup made before an await may be stale after it.
 */
#include "fakes/phone/phone.hpp"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/ssl.h>

#include "fakes/phone/request_log.hpp"
#include "vz/uuid.hpp"

namespace fakes::phone {
namespace {

namespace ip = asio::ip;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Lets the handshake finish with whatever certificate the client presents. The decision falls
// afterwards in accepts_client, which both TLS paths call.
int accept_any_client_certificate(X509_STORE_CTX*, void*) { return 1; }

// A phone takes either certificate of the pair record as the computer's:
// the host certificate or the root that issued it.
bool accepts_client(const HostPairing& host, X509* presented) {
  if (!presented) return false;
  // A pairing without a separate root uses its host certificate for both roles. Public keys are
  // compared, not whole certificates, so a reissued certificate with the same key still matches.
  X509* root = host.root_certificate ? host.root_certificate.get() : host.host_certificate.get();
  return same_public_key(presented, X509_get0_pubkey(host.host_certificate.get())) ||
         same_public_key(presented, X509_get0_pubkey(root));
}

// Returns null both for a missing key and for a value that is not text. The pointer refers into
// the dictionary, which must outlive it.
const std::string* text_of(const vz::PlistDict& d, const char* key) {
  const vz::Plist* v = d.find(key);
  return v ? v->as_string() : nullptr;
}

// The phone's clock, read when asked.
void add_clock_values(vz::PlistDict& values) {
  using namespace std::chrono;
  auto now = duration<double>(system_clock::now().time_since_epoch()).count();
  values.set("TimeIntervalSince1970", now);
}

// An absent Domain and an empty one read the same values but are treated differently. A locked
// phone refuses any request that names a domain, even an empty one, and the clock is added only
// when Domain is absent.
vz::Task<bool> handle_get_value(LockdownSession& s, const vz::PlistDict& req) {
  const std::string* key = text_of(req, "Key");
  const std::string* domain = text_of(req, "Domain");
  if (domain && s.phone->switches().locked) co_return co_await s.reply_error("GetValue", "DeviceLocked");
  // Only the base domain is open to a computer without a session.
  if (domain && !domain->empty() && !s.host_id) co_return co_await s.reply_error("GetValue", "GetProhibited");
  const vz::PlistDict* known = s.phone->find_domain(domain ? *domain : "");
  if (!known) co_return co_await s.reply_error("GetValue", "MissingValue");
  // Working on a copy keeps the clock values out of the stored domain.
  vz::PlistDict values = *known;
  if (!domain) add_clock_values(values);
  vz::PlistDict reply;
  if (domain) reply.set("Domain", *domain);
  if (key) {
    const vz::Plist* v = values.find(*key);
    if (!v) co_return co_await s.reply_error("GetValue", "MissingValue");
    reply.set("Key", *key);
    reply.set("Request", "GetValue");
    reply.set("Value", *v);
  } else {
    reply.set("Request", "GetValue");
    reply.set("Value", vz::Plist(values));
  }
  co_return co_await s.reply(std::move(reply));
}

// Checks run from the request itself to the phone's rules: key and value present, session open,
// domain known, key writable. The first failure decides which error the client sees.
vz::Task<bool> handle_set_value(LockdownSession& s, const vz::PlistDict& req) {
  const std::string* key = text_of(req, "Key");
  const vz::Plist* value = req.find("Value");
  if (!key || !value) co_return co_await s.reply_error("SetValue", "MissingValue");
  const std::string* domain = text_of(req, "Domain");
  if (!s.host_id) co_return co_await s.reply_error("SetValue", "SetProhibited");
  // The domain has to exist already, because the domain() call used for writing would otherwise
  // create it.
  if (!s.phone->find_domain(domain ? *domain : "")) co_return co_await s.reply_error("SetValue", "MissingValue");
  // Every other value is the phone's own to set.
  if (!s.phone->writable(domain ? *domain : "", *key)) co_return co_await s.reply_error("SetValue", "SetProhibited");
  s.phone->domain(domain ? *domain : "").set(*key, *value);
  vz::PlistDict reply;
  reply.set("Request", "SetValue");
  co_return co_await s.reply(std::move(reply));
}

// Returning false from a handler ends the connection, so a failed handshake or an unaccepted
// certificate drops the client without an error reply.
vz::Task<bool> handle_start_session(LockdownSession& s, const vz::PlistDict& req) {
  const std::string* host_id = text_of(req, "HostID");
  if (!host_id || !s.phone->host(*host_id)) co_return co_await s.reply_error("StartSession", "InvalidHostID");
  vz::PlistDict reply;
  reply.set("Request", "StartSession");
  reply.set("SessionID", vz::uuid_v4());
  reply.set("EnableSessionSSL", true);
  // This reply has to go out in plain text before TLS starts, since it is what tells the client to
  // begin the handshake.
  if (!co_await s.reply(std::move(reply))) co_return false;
  if (s.phone->switches().close_in_handshake) co_return false;
  // The phone may forget the computer while a reply or the handshake is on
  // its way: it looks the computer up again after each, and then talks only
  // to the computer whose certificates it stores.
  const HostPairing* host = s.phone->host(*host_id);
  if (!host || !co_await s.conn.start_tls_server(s.phone->server_context(*host))) co_return false;
  host = s.phone->host(*host_id);
  if (!host || !accepts_client(*host, s.conn.peer_certificate())) co_return false;
  // Set only after the certificate has been accepted. The other handlers treat a present host_id
  // as proof of an open session.
  s.host_id = *host_id;
  co_return true;
}

vz::Task<bool> handle_stop_session(LockdownSession& s, const vz::PlistDict&) {
  if (!s.host_id) co_return co_await s.reply_error("StopSession", "SessionInactive");
  vz::PlistDict reply;
  reply.set("Request", "StopSession");
  // The confirmation still travels over TLS, so it must be sent before the layer is taken down.
  if (!co_await s.reply(std::move(reply))) co_return false;
  s.host_id.reset();
  // Back to plain text on the same connection.
  co_return co_await s.conn.stop_tls();
}

vz::Task<bool> handle_query_type(LockdownSession& s, const vz::PlistDict&) {
  vz::PlistDict reply;
  reply.set("Request", "QueryType");
  reply.set("Type", "com.apple.mobile.lockdown");
  co_return co_await s.reply(std::move(reply));
}

// Forgets the computer named by the record's HostID (or, without a record,
// the one of this session).
vz::Task<bool> handle_unpair(LockdownSession& s, const vz::PlistDict& req) {
  std::optional<std::string> host_id = s.host_id;
  if (const vz::Plist* record = req.find("PairRecord")) {
    const vz::Plist* id = record->get("HostID");
    // A record without a text HostID clears the choice instead of falling back to the session's
    // computer, so the request fails with MissingHostID.
    host_id = id && id->as_string() ? std::optional(*id->as_string()) : std::nullopt;
  }
  if (!host_id) co_return co_await s.reply_error("Unpair", "MissingHostID");
  // Only the stored pairing goes. The session's host_id stays set, but a new StartSession with
  // this ID is refused from now on.
  if (!s.phone->forget_host(*host_id)) co_return co_await s.reply_error("Unpair", "InvalidHostID");
  vz::PlistDict reply;
  reply.set("Request", "Unpair");
  co_return co_await s.reply(std::move(reply));
}

// Lists a connection as open for as long as its serving task runs.
struct OpenConn {
  // Held by reference, so the list must outlive this object. In the serving tasks it belongs to
  // the phone, which they keep alive through self.
  std::vector<FakeConn*>& open;
  FakeConn* conn;
  OpenConn(std::vector<FakeConn*>& o, FakeConn& c) : open(o), conn(&c) { open.push_back(conn); }
  // Runs on each way out of the serving task, early returns included.
  ~OpenConn() { std::erase(open, conn); }
  // A copy's destructor would remove the original's entry while its connection is still open.
  OpenConn(const OpenConn&) = delete;
  OpenConn& operator=(const OpenConn&) = delete;
};

}  // namespace

// Reserves a port and remembers which service and which computer it is for. The connection itself
// is handled later by serve_service, which uses the remembered computer for the TLS check.
vz::Task<bool> handle_start_service(LockdownSession& s, const vz::PlistDict& req) {
  const std::string* service = text_of(req, "Service");
  if (!s.host_id) co_return co_await s.reply_error("StartService", "SessionInactive");
  if (s.phone->switches().locked) co_return co_await s.reply_error("StartService", "PasswordProtected");
  if (!service || !s.phone->has_service(*service))
    co_return co_await s.reply_error("StartService", "InvalidService");
  auto ex = co_await asio::this_coro::executor;
  uint16_t port = s.phone->allocate_port(ex);
  // Recorded before the reply goes out, because the client may connect as soon as it learns the
  // port, and serve closes connections to ports it does not find here.
  s.phone->started_[port] = FakePhone::Started{*service, s.host_id};
  vz::PlistDict reply;
  reply.set("Request", "StartService");
  reply.set("Service", *service);
  reply.set("Port", static_cast<int64_t>(port));
  reply.set("EnableServiceSSL", s.phone->services_.at(*service).tls);
  co_return co_await s.reply(std::move(reply));
}

vz::Task<bool> LockdownSession::reply(vz::PlistDict r) { co_return co_await send(std::move(r), nullptr); }

// The shared pointer keeps the body alive through a reply delay, even if the switch that supplied
// it is changed meanwhile.
vz::Task<bool> LockdownSession::reply_raw(std::shared_ptr<const std::string> body) {
  co_return co_await send({}, std::move(body));
}

vz::Task<bool> LockdownSession::send(vz::PlistDict r, std::shared_ptr<const std::string> body) {
  // This is a reference, so switches changed during the delay affect the checks after it. The
  // order matters: silence beats everything, then the oversized length, a specific raw body, the
  // general raw reply and finally the normal message.
  const PhoneSwitches& sw = phone->switches();
  // Success is reported so that the connection stays open with the client still waiting.
  if (sw.silent) co_return true;
  if (sw.reply_delay.count() > 0) co_await vz::sleep_for(sw.reply_delay);
  // Only the four length bytes are sent, with no body after them.
  if (sw.oversized_length) co_return co_await conn.write_all(std::string("\xFF\xFF\xFF\xF0", 4));
  if (body) co_return co_await conn.write_all(frame_body(*body));
  if (sw.raw_replies) co_return co_await conn.write_all(frame_body(*sw.raw_replies));
  co_return co_await conn.write_message(vz::Plist(std::move(r)), sw.binary_replies);
}

vz::Task<bool> LockdownSession::reply_error(const std::string& request, const std::string& error) {
  vz::PlistDict r;
  r.set("Error", error);
  r.set("Request", request);
  co_return co_await reply(std::move(r));
}

// Instances must be owned by a shared_ptr, since the serving coroutines hold the phone through
// shared_from_this.
std::shared_ptr<FakePhone> FakePhone::create(PhoneInfo info) {
  return std::shared_ptr<FakePhone>(new FakePhone(std::move(info)));
}

FakePhone::FakePhone(PhoneInfo info) : info_(std::move(info)), device_key_(generate_rsa_key()) {
  // The empty name is the base domain, which GetValue and SetValue use when a request names none.
  vz::PlistDict& base = domains_[""];
  base.set("UniqueDeviceID", info_.udid);
  base.set("DeviceName", info_.name);
  base.set("ProductVersion", info_.product_version);
  base.set("ProductType", info_.product_type);
  base.set("WiFiAddress", info_.wifi_mac);
  base.set("DevicePublicKey", vz::Plist::data(device_public_key_pem()));
  base.set("DeviceClass", "iPhone");
  base.set("ProductName", "iPhone OS");
  base.set("BuildVersion", "21E219");
  base.set("CPUArchitecture", "arm64e");
  base.set("HardwareModel", "D73AP");
  base.set("SerialNumber", "F2LXK0ABCDEF");
  base.set("UniqueChipID", int64_t{0x000A1B2C3D4E5F60});
  base.set("ActivationState", "Activated");
  base.set("PasswordProtected", false);
  base.set("ProtocolVersion", "2");
  base.set("TimeZone", "Europe/Berlin");
  base.set("TimeZoneOffsetFromUTC", 3600.0);
  base.set("Uses24HourClock", true);
  domains_["com.apple.mobile.wireless_lockdown"].set("EnableWifiConnections", false);
  // Starting from a 64-bit value matters: the product is 68,719,476,736, too large for a 32-bit
  // int.
  domains_["com.apple.disk_usage"].set("AmountDataAvailable", int64_t{64} * 1024 * 1024 * 1024);
  domains_["com.apple.security.mac.amfi"].set("DeveloperModeStatus", true);
  install_lockdown_handlers();
}

// Fills the table that serve_lockdown consults. A later add_lockdown_handler call with one of
// these names replaces the entry.
void FakePhone::install_lockdown_handlers() {
  lockdown_handlers_["GetValue"] = handle_get_value;
  lockdown_handlers_["SetValue"] = handle_set_value;
  lockdown_handlers_["StartSession"] = handle_start_session;
  lockdown_handlers_["StartService"] = handle_start_service;
  lockdown_handlers_["StopSession"] = handle_stop_session;
  lockdown_handlers_["QueryType"] = handle_query_type;
  lockdown_handlers_["Unpair"] = handle_unpair;
}

// Creates the domain if it is missing; find_domain is the lookup that leaves the map unchanged.
vz::PlistDict& FakePhone::domain(const std::string& name) { return domains_[name]; }

bool FakePhone::writable(const std::string& domain, const std::string& key) const {
  return writable_.contains({domain, key});
}

const vz::PlistDict* FakePhone::find_domain(const std::string& name) const {
  auto it = domains_.find(name);
  return it == domains_.end() ? nullptr : &it->second;
}

bool FakePhone::forget_host(const std::string& host_id) { return hosts_.erase(host_id) != 0; }

void FakePhone::log_request(const vz::PlistDict& request) {
  // The request is trimmed before it is stored, and the log is kept within kRequestLogLimit.
  append_bounded(requests_, request_log_bytes_, trimmed_request(request), kRequestLogLimit, request_bytes);
}

void FakePhone::set_device_key(Key key) {
  device_key_ = std::move(key);
  // The published key must follow the new one. Existing pairings keep certificates for the old
  // key, a mismatch that server_context handles.
  domains_[""].set("DevicePublicKey", vz::Plist::data(device_public_key_pem()));
}

std::string FakePhone::device_public_key_pem() const { return rsa_public_key_pem(device_key_.get()); }

// A second pairing with the same HostID replaces the first.
void FakePhone::trust(HostPairing pairing) {
  std::string id = pairing.host_id;
  hosts_[id] = std::move(pairing);
}

const HostPairing* FakePhone::host(const std::string& host_id) const {
  auto it = hosts_.find(host_id);
  return it == hosts_.end() ? nullptr : &it->second;
}

// Creates both halves of a pairing: the phone stores the certificates, and the caller gets the
// matching record for the computer. The record is built first because trust takes the pairing
// over.
vz::PlistDict FakePhone::pair_new_host(const std::string& host_id, const std::string& system_buid) {
  HostPairing p = make_host_pairing(device_key_.get(), host_id, system_buid);
  vz::PlistDict record = pair_record_plist(p, info_.wifi_mac, info_.udid);
  trust(std::move(p));
  return record;
}

void FakePhone::add_lockdown_handler(std::string request, LockdownHandler handler) {
  lockdown_handlers_[std::move(request)] = std::move(handler);
}

void FakePhone::add_service(std::string name, ServiceSpec spec) {
  services_[std::move(name)] = std::move(spec);
}

// The lockdown port is always open. A service port counts from StartService until serve_service
// claims it for a connection.
bool FakePhone::serves_port(uint16_t port) const {
  return port == kLockdownPort || started_.count(port) != 0;
}

std::shared_ptr<asio::ssl::context> FakePhone::server_context(const HostPairing& host) const {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  Cert own;
  X509* presented = host.device_certificate.get();
  // OpenSSL needs the certificate and private key to match. If the pairing's certificate is
  // missing or belongs to an earlier device key, a self-signed one is made for the current key.
  if (!same_public_key(presented, device_key_.get())) {
    own = make_certificate(device_key_.get(), device_key_.get(), "Device");
    presented = own.get();
  }
  // The context takes its own reference to the certificate, so the temporary one may be released
  // on return.
  SSL_CTX_use_certificate(c, presented);
  SSL_CTX_use_PrivateKey(c, device_key_.get());
  // The client must present a certificate, because accepts_client needs one to compare. The
  // callback set next replaces OpenSSL's chain check.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(c, accept_any_client_certificate, nullptr);
  return ctx;
}

// Entry point for sockets from both the mux and the phone's own listeners. A port that is not open
// gets its socket closed without a word.
vz::Task<void> FakePhone::serve(Socket socket, uint16_t port) {
  if (port == kLockdownPort) {
    co_await serve_lockdown(std::move(socket));
  } else if (started_.count(port)) {
    co_await serve_service(std::move(socket), port);
  } else {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}

vz::Task<void> FakePhone::serve_lockdown(Socket socket) {
  auto self = shared_from_this();
  FakeConn conn(std::move(socket));
  // Declared after the connection, so it is destroyed first and the list never holds a pointer to
  // a dead connection.
  OpenConn open(open_, conn);
  LockdownSession session{self, conn, std::nullopt};
  for (;;) {
    auto msg = co_await conn.read_message();
    if (!msg || !msg->is_dict()) co_return;
    vz::PlistDict req = *msg->as_dict();
    log_request(req);
    const std::string* name = text_of(req, "Request");
    std::string request = name ? *name : "";
    if (auto it = switches_.reply_overrides.find(request); it != switches_.reply_overrides.end()) {
      // Each override answers one request and bypasses the delays and the handler. It leaves the
      // map before the await, since other connections can change the map during it.
      vz::PlistDict r = std::move(it->second);
      switches_.reply_overrides.erase(it);
      if (!co_await session.reply(std::move(r))) co_return;
      continue;
    }
    const std::string* key = text_of(req, "Key");
    // A raw reply for the exact request and key wins over one registered for the request with an
    // empty key. Unlike an override, it stays in place for later requests.
    auto raw = switches_.raw_replies_to.find({request, key ? *key : ""});
    if (raw == switches_.raw_replies_to.end()) raw = switches_.raw_replies_to.find({request, ""});
    if (raw != switches_.raw_replies_to.end()) {
      if (!co_await session.reply_raw(raw->second)) co_return;
      continue;
    }
    const std::string* domain = text_of(req, "Domain");
    // The domain-specific delay is tried first: "GetValue:com.apple.disk_usage" wins over plain
    // "GetValue".
    auto d = switches_.request_delays.find(domain ? request + ":" + *domain : request);
    if (d == switches_.request_delays.end()) d = switches_.request_delays.find(request);
    if (d != switches_.request_delays.end()) co_await vz::sleep_for(d->second);
    // Looked up only after the delay, because the handler table may change while this coroutine
    // sleeps.
    auto handler = lockdown_handlers_.find(request);
    // Two plain awaits: g++ 12 miscompiles co_await inside a conditional expression.
    bool ok = false;
    if (handler == lockdown_handlers_.end())
      ok = co_await session.reply_error(request, "InvalidRequest");
    else
      ok = co_await handler->second(session, req);
    if (!ok) co_return;
  }
}

vz::Task<void> FakePhone::serve_service(Socket socket, uint16_t port) {
  auto self = shared_from_this();
  Started started = started_.at(port);
  // Claiming the entry at once makes the port good for one connection; another connection through
  // the mux then finds it unserved.
  started_.erase(port);
  auto spec = services_.find(started.service);
  if (spec == services_.end()) co_return;
  // Copied because add_service may replace the entry while the handler is still running.
  ServiceSpec service = spec->second;
  FakeConn conn(std::move(socket));
  OpenConn open(open_, conn);
  if (service.tls) {
    // A TLS service needs the computer that started it. If that pairing is gone, the connection
    // closes before any handshake.
    const HostPairing* host = started.host_id ? this->host(*started.host_id) : nullptr;
    if (!host || !co_await conn.start_tls_server(server_context(*host))) co_return;
    // The pairing may have been removed or replaced during the handshake, so the earlier pointer
    // cannot be reused.
    host = this->host(*started.host_id);
    if (!host || !accepts_client(*host, conn.peer_certificate())) co_return;
  }
  if (auto d = switches_.service_delays.find(started.service); d != switches_.service_delays.end())
    co_await vz::sleep_for(d->second);
  co_await service.handler(self, conn);
}

// Without a TCP address, ports are just numbers that the mux routes, handed out upwards while
// skipping pending ones and the lockdown port. With one, each service gets a real listener on a
// port the system picks.
uint16_t FakePhone::allocate_port(asio::any_io_executor ex) {
  if (!tcp_address_) {
    while (started_.count(next_port_) || next_port_ == kLockdownPort) ++next_port_;
    return next_port_++;
  }
  auto acceptor = std::make_shared<ip::tcp::acceptor>(ex, ip::tcp::endpoint(*tcp_address_, 0));
  uint16_t port = acceptor->local_endpoint().port();
  acceptors_.push_back(acceptor);
  asio::co_spawn(ex, accept_loop(acceptor, port), asio::detached);
  return port;
}

vz::Task<void> FakePhone::accept_loop(std::shared_ptr<ip::tcp::acceptor> acceptor, uint16_t port) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(kTuple);
    if (ec) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, self->serve(Socket(std::move(s)), port), asio::detached);
    if (port != kLockdownPort) {  // a started service takes one connection
      boost::system::error_code ignored;
      // Later clients are refused by the system. The closed acceptor stays in the list until stop.
      acceptor->close(ignored);
      co_return;
    }
  }
}

bool FakePhone::listen_tcp(asio::any_io_executor ex, ip::address addr, uint16_t lockdown_port) {
  try {
    auto acceptor = std::make_shared<ip::tcp::acceptor>(ex);
    ip::tcp::endpoint ep(addr, lockdown_port);
    acceptor->open(ep.protocol());
    // Must be set before the bind; it allows the port to be taken again soon after an earlier
    // listener has closed.
    acceptor->set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen();
    acceptors_.push_back(acceptor);
    // Set only once listening has succeeded. From here on allocate_port opens real TCP ports for
    // services.
    tcp_address_ = addr;
    asio::co_spawn(ex, accept_loop(acceptor, kLockdownPort), asio::detached);
    return true;
  } catch (const boost::system::system_error&) {
    return false;
  }
}

void FakePhone::drop_connections() {
  // Iterates over a copy, since a serving task that ends removes its connection from the original
  // list.
  for (FakeConn* c : std::vector<FakeConn*>(open_)) c->close();
}

// Ends the accept loops by failing their pending accepts. Open connections continue until
// drop_connections closes them.
void FakePhone::stop() {
  for (auto& a : acceptors_) {
    boost::system::error_code ignored;
    a->close(ignored);
  }
  acceptors_.clear();
}

std::optional<ip::address> listen_on_own_loopback(FakePhone& phone, asio::any_io_executor ex) {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> byte(1, 254);
  for (int i = 0; i < 32; ++i) {
    ip::address_v4 addr({127, static_cast<unsigned char>(byte(gen)),
                         static_cast<unsigned char>(byte(gen)), static_cast<unsigned char>(byte(gen))});
    if (phone.listen_tcp(ex, addr)) return ip::address(addr);
  }
  return std::nullopt;
}

}  // namespace fakes::phone
