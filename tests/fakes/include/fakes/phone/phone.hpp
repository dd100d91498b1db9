// A simulated iPhone: lockdown on port 62078 (values by domain, sessions
// with TLS under the phone's own key, service start) and a registry of
// services that later code fills. Reached through the fake multiplexer or
// straight over loopback TCP.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fakes/phone/conn.hpp"
#include "fakes/phone/identity.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace fakes::phone {

inline constexpr uint16_t kLockdownPort = 62078;

struct PhoneInfo {
  std::string udid = "00008110-000A1B2C3D4E5F60";
  std::string name = "Test iPhone";
  std::string product_version = "17.4";
  std::string product_type = "iPhone15,2";
  std::string wifi_mac = "a0:b1:c2:d3:e4:f5";
  // Where services may keep the phone's files (created on demand by them).
  std::filesystem::path folder;
};

// Switches for the cases that matter; change them at any time.
struct PhoneSwitches {
  bool locked = false;                   // StartService and Pair answer PasswordProtected, domains DeviceLocked
  std::chrono::milliseconds reply_delay{0};  // before every lockdown reply
  bool silent = false;                   // reads requests, never answers
  bool oversized_length = false;         // replies announce 0xFFFFFFF0 bytes and send nothing more
  bool binary_replies = false;           // binary instead of XML property lists
  std::optional<std::string> raw_replies;  // every lockdown reply's body, these bytes as they are
  bool close_in_handshake = false;       // closes instead of the session TLS handshake
  // A slow phone: the wait before a lockdown reply to a request of this name
  // ("GetValue"), or of this name and domain ("GetValue:com.apple.disk_usage"), and before a started service of this name serves its
  // connection (after TLS).
  std::map<std::string, std::chrono::milliseconds> request_delays;
  std::map<std::string, std::chrono::milliseconds> service_delays;
  // The next reply to a request of this name, sent as it is (for replies a
  // real phone sends that the simulation would not make).
  std::map<std::string, vz::PlistDict> reply_overrides;
  // The reply to every request of this name whose Key is this ("GetValue",
  // "DeviceName"; an empty key: whatever its key), these bytes as they are,
  // for a phone that answers one value with whatever it likes.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const std::string>> raw_replies_to;
};

class FakePhone;

// One lockdown conversation.
struct LockdownSession {
  std::shared_ptr<FakePhone> phone;
  FakeConn& conn;
  std::optional<std::string> host_id;  // after StartSession
  // Sends a reply honouring the phone's switches; false when the stream broke.
  vz::Task<bool> reply(vz::PlistDict reply);
  vz::Task<bool> reply_error(const std::string& request, const std::string& error);
  // Sends these bytes as the reply's body, honouring the same switches.
  vz::Task<bool> reply_raw(std::shared_ptr<const std::string> body);

 private:
  vz::Task<bool> send(vz::PlistDict reply, std::shared_ptr<const std::string> body);
};

// Handles one lockdown request (its "Request" value chooses the handler).
using LockdownHandler =
    std::function<vz::Task<bool>(LockdownSession& session, const vz::PlistDict& request)>;
// Serves one connection to a started service (after TLS when the service
// asked for it).
using ServiceHandler = std::function<vz::Task<void>(std::shared_ptr<FakePhone> phone, FakeConn& conn)>;

struct ServiceSpec {
  ServiceHandler handler;
  bool tls = true;  // EnableServiceSSL
};

class FakePhone : public std::enable_shared_from_this<FakePhone> {
 public:
  static std::shared_ptr<FakePhone> create(PhoneInfo info = {});

  const PhoneInfo& info() const { return info_; }
  PhoneSwitches& switches() { return switches_; }

  // Lockdown values; "" is the domain of GetValue without a domain. A
  // domain exists once it is named here; GetValue of another one fails as on
  // a phone. The base domain's clock (TimeIntervalSince1970) is read when asked.
  vz::PlistDict& domain(const std::string& name = "");
  const vz::PlistDict* find_domain(const std::string& name) const;
  // As on a phone, a domain other than the base one answers only inside a
  // session (GetProhibited), and SetValue works only inside a session and
  // only on the few values a computer may set (SetProhibited otherwise).
  bool writable(const std::string& domain, const std::string& key) const;

  // The phone's key (its TLS identity); a new key makes every existing
  // pairing fail the session handshake.
  EVP_PKEY* device_key() const { return device_key_.get(); }
  void set_device_key(Key key);
  std::string device_public_key_pem() const;

  // Computers the phone trusts, by host id.
  void trust(HostPairing pairing);
  void forget_hosts() { hosts_.clear(); }
  bool forget_host(const std::string& host_id);
  const HostPairing* host(const std::string& host_id) const;
  // A new host identity, trusted by the phone, as the multiplexer stores it.
  vz::PlistDict pair_new_host(const std::string& host_id, const std::string& system_buid);

  void add_lockdown_handler(std::string request, LockdownHandler handler);
  void add_service(std::string name, ServiceSpec spec);
  bool has_service(const std::string& name) const { return services_.count(name) != 0; }

  // Serves one connection to `port` (lockdown, or a port StartService gave).
  // Closes it at once for a port nothing listens on.
  vz::Task<void> serve(Socket socket, uint16_t port);
  bool serves_port(uint16_t port) const;

  // Direct network reach: lockdown and started services listen on `addr`.
  // Port 0 picks a free lockdown port (tests), otherwise 62078.
  bool listen_tcp(asio::any_io_executor ex, asio::ip::address addr, uint16_t lockdown_port = kLockdownPort);
  std::optional<asio::ip::address> tcp_address() const { return tcp_address_; }
  void stop();
  // Closes every open lockdown and service connection, as a phone that went
  // away does (a silent phone's pending replies then end at once).
  void drop_connections();

  // What the phone was asked, in order ("GetValue", "StartSession", ...);
  // the oldest go once the log holds kRequestLogLimit, or more bytes than
  // request_log.hpp allows, and large values keep only their first bytes.
  static constexpr size_t kRequestLogLimit = 4096;
  const std::vector<vz::PlistDict>& requests() const { return requests_; }

  // The TLS context of a session with `host` (this phone's key and the
  // certificate the host issued for it, or a self-made one after a key change).
  std::shared_ptr<asio::ssl::context> server_context(const HostPairing& host) const;

 private:
  explicit FakePhone(PhoneInfo info);
  vz::Task<void> serve_lockdown(Socket socket);
  vz::Task<void> serve_service(Socket socket, uint16_t port);
  vz::Task<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, uint16_t port);
  uint16_t allocate_port(asio::any_io_executor ex);
  void install_lockdown_handlers();
  void log_request(const vz::PlistDict& request);

  struct Started {
    std::string service;
    std::optional<std::string> host_id;
  };

  PhoneInfo info_;
  PhoneSwitches switches_;
  std::map<std::string, vz::PlistDict> domains_;
  std::set<std::pair<std::string, std::string>> writable_{
      {"com.apple.mobile.wireless_lockdown", "EnableWifiConnections"},
      {"com.apple.mobile.wireless_lockdown", "EnableWifiDebugging"}};
  Key device_key_;
  std::map<std::string, HostPairing> hosts_;
  std::map<std::string, LockdownHandler> lockdown_handlers_;
  std::map<std::string, ServiceSpec> services_;
  std::map<uint16_t, Started> started_;
  std::vector<vz::PlistDict> requests_;
  size_t request_log_bytes_ = 0;
  std::optional<asio::ip::address> tcp_address_;
  uint16_t lockdown_port_ = kLockdownPort;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<FakeConn*> open_;
  uint16_t next_port_ = 49152;

  friend struct LockdownSession;
  friend vz::Task<bool> handle_start_service(LockdownSession&, const vz::PlistDict&);
};

// A loopback address of its own (127.x.y.z) on which `phone` listens with
// lockdown on 62078; tries a few random ones. Nothing when none was free.
std::optional<asio::ip::address> listen_on_own_loopback(FakePhone& phone, asio::any_io_executor ex);

}  // namespace fakes::phone
