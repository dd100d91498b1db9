// Client side of the device multiplexer daemon (usbmuxd) protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ostrel/device_connection.hpp"
#include "ostrel/error.hpp"
#include "ostrel/pairing_file.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace ostrel::usbmuxd {

inline constexpr const char* kDefaultSocketPath = "/var/run/usbmuxd";
// Time limit of one read or write on a daemon connection unless changed.
inline constexpr std::chrono::seconds kDefaultMuxIoLimit{10};
inline constexpr uint32_t kHeaderSize = 16;

struct UnixSocketAddr {
  std::string path;
  bool operator==(const UnixSocketAddr&) const = default;
};
struct TcpSocketAddr {
  boost::asio::ip::tcp::endpoint endpoint;
  bool operator==(const TcpSocketAddr&) const = default;
};

class MuxConnection;

// Where the daemon listens.
struct MuxAddress {
  std::variant<UnixSocketAddr, TcpSocketAddr> where = UnixSocketAddr{kDefaultSocketPath};

  static MuxAddress default_address() { return {}; }
  static MuxAddress unix_socket(std::string path) { return {UnixSocketAddr{std::move(path)}}; }
  static MuxAddress tcp(boost::asio::ip::tcp::endpoint ep) { return {TcpSocketAddr{ep}}; }
  // A text with ":" is an IP socket address ("1.2.3.4:27015", "[::1]:27015";
  // the default when it does not parse); any other text is a socket path.
  static MuxAddress parse(std::string_view text);

  bool is_unix() const { return std::holds_alternative<UnixSocketAddr>(where); }
  // "UnixSocket(\"/var/run/usbmuxd\")" or "TcpSocket(127.0.0.1:27015)".
  std::string debug_text() const;

  // Opens a daemon connection whose requests carry `tag`. Socket on an I/O
  // failure, Timeout when `limit` passes first.
  vz::Task<vz::Result<MuxConnection>> connect(
      uint32_t tag, std::chrono::steady_clock::duration limit = kDefaultMuxIoLimit) const;

  bool operator==(const MuxAddress&) const = default;
};

enum class MuxConnectionKind { Usb, Network, Unknown };

struct MuxConnectionType {
  MuxConnectionKind kind = MuxConnectionKind::Usb;
  boost::asio::ip::address address;  // Network
  std::string text;                   // Unknown
  // "Usb", "Network(10.0.0.2)", "Unknown(WiFi)".
  std::string debug_text() const;
  bool operator==(const MuxConnectionType&) const = default;
};

struct MuxDevice {
  std::string udid;
  MuxConnectionType connection_type;
  uint32_t device_id = 0;
  bool operator==(const MuxDevice&) const = default;
};

// One open connection to the daemon. Requests are strictly sequential.
class MuxConnection {
 public:
  MuxConnection(PlainSocket socket, uint32_t tag);
  MuxConnection(MuxConnection&&) noexcept;
  MuxConnection& operator=(MuxConnection&&) noexcept;
  ~MuxConnection();

  uint32_t tag() const { return tag_; }
  void set_io_limit(std::chrono::steady_clock::duration limit) { io_limit_ = limit; }

  // One request: 16-byte little-endian header (length, 1, 8, tag) and XML.
  vz::Task<vz::Status> write_plist(const vz::PlistDict& request);
  // One reply; a length below 16 or above 16 MiB fails with Socket and
  // drops the connection. The reply holds a share of the process's budget
  // for what comes from outside until the next read or the connection's end,
  // as a phone's message does (see DeviceConnection::read_plist).
  vz::Task<vz::Result<vz::Plist>> read_plist();

  vz::Task<vz::Result<std::vector<MuxDevice>>> list_devices();
  vz::Task<vz::Result<PairingFile>> read_pair_record(std::string udid);
  vz::Task<vz::Status> save_pair_record(std::string udid, std::string record);
  vz::Task<vz::Status> delete_pair_record(std::string udid);
  vz::Task<vz::Result<std::string>> read_buid();
  // Hands the stream over to the phone's `port`; the connection is spent
  // afterwards (and on failure, closed).
  vz::Task<vz::Result<PlainSocket>> connect_device(uint32_t device_id, uint16_t port);

  void close();

 private:
  vz::Task<vz::Status> read_exact(void* out, size_t n);
  vz::Task<vz::Status> expect_success(vz::PlistDict request, const char* failure);

  std::optional<PlainSocket> socket_;
  uint32_t tag_ = 0;
  std::chrono::steady_clock::duration io_limit_ = kDefaultMuxIoLimit;
  // The last reply's share of the budget.
  MessageShare last_read_;
};

// Decodes one ListDevices entry (exposed for tests of the address forms).
vz::Result<MuxDevice> decode_device_entry(const vz::Plist& entry);
// Decodes a whole ListDevices reply; malformed entries are dropped.
vz::Result<std::vector<MuxDevice>> decode_device_list(const vz::Plist& reply);

}  // namespace ostrel::usbmuxd

namespace ostrel {
using usbmuxd::MuxAddress;
using usbmuxd::MuxConnection;
using usbmuxd::MuxConnectionKind;
using usbmuxd::MuxConnectionType;
using usbmuxd::MuxDevice;
}  // namespace ostrel
