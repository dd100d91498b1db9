// Our own multicast-DNS responder and browser (RFC 6762 and 6763) on the
// IPv4 link: it browses service types and resolves their instances (PTR,
// SRV, TXT and address records, kept with their TTLs), and it registers
// services of this computer (probing for unique names, announcing, answering
// queries, saying goodbye). It shares port 5353 with a responder of the
// system through address reuse and runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/mdns_cache.hpp"
#include "platform/mdns_wire.hpp"
#include "vz/result.hpp"

namespace vz::platform::mdns {

enum class MdnsError {
  Socket,       // the multicast socket could not be opened
  ServiceType,  // a service type that is not "<name>._tcp.local." or "._udp.local."
  Instance,     // an empty or too long instance name
  Closed,       // the daemon was shut down
};

// "_apple-mobdev2._tcp.local." and "_http._udp.local." are service types;
// the error text names the refused type.
Status check_service_type(std::string_view service_type);

// One resolved service instance. `fullname` is the instance name, the
// service type and "local." as people read them ("Studio._http._tcp.local.").
// Where more than one sender claims the instance, the host, port and TXT
// properties are those a kept phone sent itself where there are such, and
// `addresses` are those of every host that its SRV records name.
struct ResolvedService {
  std::string fullname;
  std::string service_type;
  std::string host_name;
  uint16_t port = 0;
  std::vector<TxtProperty> txt;
  std::vector<boost::asio::ip::address> addresses;
  bool operator==(const ResolvedService&) const = default;
};

// An instance is removed when its PTR record ends (or says goodbye); one
// whose records the full cache gave up for room is removed only when the
// records it was resolved from would have ended (a few of each sender are
// kept listed so, the ones given up last).
enum class EventKind { SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped };

struct ServiceEvent {
  EventKind kind = EventKind::SearchStarted;
  std::string service_type;
  std::string fullname;      // found, resolved, removed
  ResolvedService resolved;  // resolved
};

// The receiving end of a browse: events in arrival order until the daemon
// shuts down (or the browse is stopped), then none.
class EventReceiver {
 public:
  // Blocks until an event arrives; none once the channel is closed and empty.
  std::optional<ServiceEvent> recv();
  // As recv, giving up after `limit` (none then, too).
  std::optional<ServiceEvent> recv_for(std::chrono::steady_clock::duration limit);
  bool closed() const;

  // The daemon's end.
  void push(ServiceEvent e);
  void close();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceEvent> queue_;
  bool closed_ = false;
};

// A service of this computer to announce.
struct ServiceInfo {
  std::string instance;      // "Velto Zozevadir on Studio" (one label, any text)
  std::string service_type;  // "_velto-zozevadir._tcp.local."
  uint16_t port = 0;
  std::vector<TxtProperty> txt;
};

enum class RegistrationState { Probing, Announced, Withdrawn };

struct RegistrationStatus {
  RegistrationState state = RegistrationState::Probing;
  // The name in use; it changes ("Name (2)") when another host holds it.
  std::string fullname;
};

struct DaemonOptions {
  // The group's port; other values only for isolated experiments.
  uint16_t port = 5353;
  // Interfaces to work on by name; empty: every running multicast interface
  // with an IPv4 address except loopback.
  std::vector<std::string> interfaces;
  // This computer's name on the link ("studio.local."); empty: the host name.
  std::string host_name;
  // The clock of record lives, questions and registrations; empty: the
  // steady clock. Tests pass one they move themselves.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class Daemon {
 public:
  // Opens the socket, joins the group and starts the daemon's thread.
  static Result<std::shared_ptr<Daemon>> create(DaemonOptions options = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Looks for instances of a service type for as long as the daemon runs.
  Result<std::shared_ptr<EventReceiver>> browse(const std::string& service_type);
  // Ends a browse: its receiver gets SearchStopped and closes.
  void stop_browse(const std::shared_ptr<EventReceiver>& receiver);
  // The instances whose records are given up last when the record cache is
  // full, in place of the rule before; the browses ask again at once, so
  // that what was given up before comes back.
  void keep_first(KeepRule rule);
  // The phone that the keep rule names `phone` answered with its pairing at
  // `at`: its announcements from there are kept ahead of copies, and no
  // other sender ends or replaces them.
  void verified_at(std::string phone, boost::asio::ip::address at);

  // Probes the instance name, then announces the service and answers for
  // it. The id names the registration in the calls below.
  Result<uint64_t> register_service(ServiceInfo info);
  std::optional<RegistrationStatus> registration_status(uint64_t id) const;
  // Sends the goodbye of a registration and forgets it.
  void withdraw(uint64_t id);

  // The host name in use ("studio.local.", or "studio-2.local." after a conflict).
  std::string host_name() const;

  // Goodbyes for every registration, SearchStopped to every browse, then the
  // thread ends. Also done by the destructor.
  void shutdown();

  struct Impl;

 private:
  explicit Daemon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vz::platform::mdns
