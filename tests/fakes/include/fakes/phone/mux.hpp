// A simulated device multiplexer daemon: the usbmuxd protocol (16-byte
// little-endian header, property-list body) on a Unix socket and/or
// loopback TCP, with phones behind it and the pair records it keeps.
#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fakes/phone/phone.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace fakes::phone {

struct MuxSwitches {
  bool binary_replies = false;
  bool oversized_length = false;   // replies announce a length above 16 MiB
  bool undersized_length = false;  // replies announce a length below the header
  std::optional<std::string> raw_replies;  // every reply's body, these bytes as they are
  bool silent = false;             // reads requests, never answers
  std::chrono::milliseconds reply_delay{0};
  // When set, Connect answers this Number instead of deciding itself.
  std::optional<int64_t> connect_number;
  // The next reply to a request of this MessageType, sent as it is.
  std::map<std::string, vz::PlistDict> reply_overrides;
};

// One request as the daemon saw it.
struct MuxRequest {
  uint32_t length = 0, version = 0, message = 0, tag = 0;
  vz::PlistDict body;
  std::string raw_body;
};

struct MuxEntry {
  std::shared_ptr<FakePhone> phone;
  uint32_t device_id = 0;
  std::string connection_type = "USB";  // "USB", "Network" or anything else
  // The BSD socket address listed as NetworkAddress (absent: none listed).
  std::optional<std::string> network_address;
};

// A BSD sockaddr_in / sockaddr_in6 as the daemon lists it.
std::string sockaddr_bytes(const asio::ip::address& addr);

class FakeMux : public std::enable_shared_from_this<FakeMux> {
 public:
  static std::shared_ptr<FakeMux> create(asio::any_io_executor ex);

  // The socket file is replaced when it exists.
  bool listen_unix(const std::string& path);
  // TCP on `port` (0: a free one); the port, or nothing.
  std::optional<uint16_t> listen_tcp(asio::ip::address addr = asio::ip::address_v4::loopback(),
                                     uint16_t port = 0);
  void stop();

  // Both tell every client that sent Listen (Attached / Detached).
  void attach(MuxEntry entry);
  void detach(uint32_t device_id);
  // The phones listed now, in the order they came.
  const std::vector<MuxEntry>& entries() const { return entries_; }

  MuxSwitches& switches() { return switches_; }
  std::string& buid() { return buid_; }
  std::map<std::string, std::string>& pair_records() { return pair_records_; }
  // The requests seen, oldest first; the oldest go once it holds
  // kRequestLogLimit, or more bytes than request_log.hpp allows, and large
  // bodies keep only their first bytes.
  static constexpr size_t kRequestLogLimit = 4096;
  const std::vector<MuxRequest>& requests() const { return requests_; }

  // A client connection after Listen, waiting for events.
  struct Listener {
    Listener(asio::any_io_executor ex, Socket s) : socket(std::move(s)), wake(ex) {}
    Socket socket;
    asio::steady_timer wake;
    std::deque<vz::PlistDict> queue;
    bool closed = false;
  };

 private:
  explicit FakeMux(asio::any_io_executor ex);
  template <class Acceptor>
  vz::Task<void> accept_loop(std::shared_ptr<Acceptor> acceptor);
  vz::Task<void> serve(Socket socket);
  vz::Task<bool> reply(Socket& socket, uint32_t tag, vz::PlistDict body);
  vz::PlistDict device_list() const;
  vz::PlistDict attached_event(const MuxEntry& e) const;
  void notify(vz::PlistDict event);
  vz::Task<void> listen(Socket socket, uint32_t tag);

  asio::any_io_executor ex_;
  MuxSwitches switches_;
  std::string buid_ = "A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF";
  std::vector<MuxEntry> entries_;
  std::map<std::string, std::string> pair_records_;
  std::vector<MuxRequest> requests_;
  size_t request_log_bytes_ = 0;
  std::vector<std::weak_ptr<Listener>> listeners_;
  std::shared_ptr<asio::local::stream_protocol::acceptor> unix_;
  std::shared_ptr<asio::ip::tcp::acceptor> tcp_;
  std::string unix_path_;
};

}  // namespace fakes::phone
