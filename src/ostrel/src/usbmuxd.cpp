/*
 * Speaks the usbmuxd protocol: an address is parsed and dialled over a Unix or TCP socket, and the
 * resulting connection exchanges property lists, one request and then one reply. A packet is a
 * sixteen-byte little-endian header followed by an XML body. The request methods build a
 * dictionary, send it with write_plist and take the answer from read_plist, so calls on one
 * connection must not overlap. A timeout while sending or receiving closes the socket, since a
 * half-moved packet leaves the stream out of step. A successful connect_device gives the socket
 * away, and the connection can send nothing afterwards.
 */
#include "ostrel/usbmuxd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <cstring>

#include "io_limit.hpp"
#include "vz/log.hpp"

namespace ostrel::usbmuxd {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
constexpr const char* kTarget = "ostrel::usbmuxd";
constexpr const char* kDesTarget = "ostrel::usbmuxd::des";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Appends the lowest byte first whatever the host's byte order: 0x12345678 goes out as 78 56 34
// 12.
void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Each byte is widened to uint32_t before its shift, because a byte of 0x80 or more shifted by 24
// would not fit a signed int. The bytes 3C 01 00 00 give 316.
uint32_t get_le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

vz::PlistDict request(const char* type) {
  vz::PlistDict d;
  d.set("MessageType", type);
  return d;
}

std::string hex2(unsigned v) { return fmt::format("{:02x}", v & 0xFF); }

}  // namespace

// Text without a colon is taken as a Unix socket path, and anything else must be a numeric address
// with a port. Host names are not resolved, and a path that contains a colon ends up in the TCP
// branch, where make_address refuses it. Text that does not fit gives a default-constructed
// address.
MuxAddress MuxAddress::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return unix_socket(std::string(text));
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The closing bracket must be followed by a colon, and the size test comes first so that the
    // index stays inside the text. For "[::1]:27015" the bracket is at 4, which gives the host
    // "::1" and the port "27015".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return {};
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
  } else {
    auto colon = text.rfind(':');
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
    if (host.find(':') != std::string::npos) return {};  // bare IPv6 needs brackets
  }
  boost::system::error_code ec;
  auto addr = ip::make_address(host, ec);
  // Five characters at most keep the number below 100000, so stoul cannot overflow. The digit
  // check that follows rules out signs and spaces, which stoul would accept or throw on, and 65536
  // to 99999 are refused after the conversion.
  if (ec || port.empty() || port.size() > 5) return {};
  for (char c : port)
    if (c < '0' || c > '9') return {};
  unsigned long p = std::stoul(port);
  if (p > 65535) return {};
  // An IPv6 address with a zone suffix, such as "fe80::1%eth0", is refused even though
  // make_address can parse it.
  if (addr.is_v6() && host.find('%') != std::string::npos) return {};
  return tcp(ip::tcp::endpoint(addr, static_cast<uint16_t>(p)));
}

std::string MuxAddress::debug_text() const {
  if (auto* u = std::get_if<UnixSocketAddr>(&where)) return fmt::format("UnixSocket(\"{}\")", u->path);
  const auto& ep = std::get<TcpSocketAddr>(where).endpoint;
  if (ep.address().is_v6()) return fmt::format("TcpSocket([{}]:{})", ep.address().to_string(), ep.port());
  return fmt::format("TcpSocket({}:{})", ep.address().to_string(), ep.port());
}

// The socket belongs to this coroutine until the connect succeeds, so an error or an expired limit
// returns early and closes it on the way out. The tag is kept by the new connection and written
// into the header of its requests.
vz::Task<vz::Result<MuxConnection>> MuxAddress::connect(
    uint32_t tag, std::chrono::steady_clock::duration limit) const {
  auto ex = co_await asio::this_coro::executor;
  if (auto* u = std::get_if<UnixSocketAddr>(&where)) {
    asio::local::stream_protocol::socket s(ex);
    VZ_CO_TRY_STATUS(co_await detail::within(
        detail::error_of(s.async_connect(asio::local::stream_protocol::endpoint(u->path), kTuple)),
        limit));
    co_return MuxConnection(PlainSocket(std::move(s)), tag);
  }
  ip::tcp::socket s(ex);
  VZ_CO_TRY_STATUS(co_await detail::within(
      detail::error_of(s.async_connect(std::get<TcpSocketAddr>(where).endpoint, kTuple)), limit));
  co_return MuxConnection(PlainSocket(std::move(s)), tag);
}

std::string MuxConnectionType::debug_text() const {
  switch (kind) {
    case MuxConnectionKind::Usb: return "Usb";
    case MuxConnectionKind::Network: return fmt::format("Network({})", address.to_string());
    case MuxConnectionKind::Unknown: return fmt::format("Unknown({})", text);
  }
  return {};
}

MuxConnection::MuxConnection(PlainSocket socket, uint32_t tag) : socket_(std::move(socket)), tag_(tag) {}
MuxConnection::MuxConnection(MuxConnection&&) noexcept = default;
MuxConnection& MuxConnection::operator=(MuxConnection&&) noexcept = default;
MuxConnection::~MuxConnection() { close(); }

// May be called repeatedly: without a socket it only drops the share of the last message. Once
// socket_ is empty, reads and writes answer NoEstablishedConnection instead of touching a closed
// descriptor.
void MuxConnection::close() {
  last_read_.reset();
  if (!socket_) return;
  boost::system::error_code ignored;
  socket_->close(ignored);
  socket_.reset();
}

vz::Task<vz::Status> MuxConnection::write_plist(const vz::PlistDict& req) {
  if (!socket_) co_return make_error(OstrelError::NoEstablishedConnection);
  auto written = vz::plist_to_xml(vz::Plist(req));
  if (!written) co_return plist_error("request could not be serialized: " + written.error().message());
  std::string xml = std::move(written).value();
  std::string packet;
  // The length field counts the header too, so a 300-byte body is announced as 316. Header and
  // body go out as one buffer, which stays in the coroutine frame until the write has finished.
  put_le32(packet, static_cast<uint32_t>(kHeaderSize + xml.size()));
  put_le32(packet, 1);
  put_le32(packet, 8);
  put_le32(packet, tag_);
  packet += xml;
  auto st = co_await detail::within(
      detail::error_of(asio::async_write(*socket_, asio::buffer(packet), kTuple)), io_limit_);
  // After a timeout part of the packet may already be sent, and a further request would be read as
  // the rest of it. Hence the connection is closed rather than reused.
  if (!st && is(st.error(), OstrelError::Timeout)) close();
  co_return st;
}

vz::Task<vz::Status> MuxConnection::read_exact(void* out, size_t n) {
  if (!socket_) co_return make_error(OstrelError::NoEstablishedConnection);
  auto st = co_await detail::within(
      detail::error_of(asio::async_read(*socket_, asio::buffer(out, n), kTuple)), io_limit_);
  if (!st && is(st.error(), OstrelError::Timeout)) close();
  co_return st;
}

namespace {

// Reads `want` bytes into `out` piece by piece as they arrive: the buffer
// grows by what came, never by what the header only announced.
vz::Task<boost::system::error_code> read_growing(PlainSocket& s, std::string& out, size_t want) {
  while (out.size() < want) {
    const size_t at = out.size();
    grow_for_piece(out, want);
    // The buffer is enlarged for one piece, filled, and cut back to what arrived, also on an
    // error, so no unfilled tail is left. If 4 of 10 wanted bytes came, the next round asks for at
    // most 6.
    out.resize(at + std::min(kReadPiece, want - at));
    auto [ec, n] = co_await s.async_read_some(asio::buffer(out.data() + at, out.size() - at), kTuple);
    out.resize(at + n);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace

// Reads the header, checks the announced length, obtains a share for the body and only then reads
// and parses it. The share of the previous message is dropped first, and the new one is kept in
// last_read_ until the next read or close.
vz::Task<vz::Result<vz::Plist>> MuxConnection::read_plist() {
  last_read_.reset();
  unsigned char head[kHeaderSize];
  VZ_CO_TRY_STATUS(co_await read_exact(head, kHeaderSize));
  uint32_t length = get_le32(head);
  // The lower bound is tested first because the subtraction is unsigned: a length of 10 would
  // otherwise wrap to a huge body size. The connection is closed, as the start of the next packet
  // can no longer be found.
  if (length < kHeaderSize || length - kHeaderSize > kMaxMessageSize) {
    close();
    co_return oversized_message_error(fmt::format("multiplexer packet length {} is outside 16..{}", length,
                                       kHeaderSize + kMaxMessageSize));
  }
  uint32_t body_len = length - kHeaderSize;
  vz::log::debug(kTarget, "Reading {} bytes from muxer", body_len);
  MessageShare share = co_await share_or_close(*this, MessageShare::for_list(body_len));
  // The socket is tested again because waiting for the share may have ended with the connection
  // closed.
  if (!socket_) co_return make_error(OstrelError::NoEstablishedConnection);
  std::string body;
  auto st = co_await detail::within(read_growing(*socket_, body, body_len), io_limit_);
  if (!st) {
    if (is(st.error(), OstrelError::Timeout)) close();
    co_return std::move(st).error();
  }
  auto parsed = share.parse(std::move(body));
  if (!parsed) co_return plist_error(parsed.error().message());
  last_read_ = std::move(share);
  co_return std::move(*parsed);
}

// The kind of error matters to decode_device_list: a plist error means the entry has the wrong
// shape and fails the whole list, while an unexpected response drops this one device.
vz::Result<MuxDevice> decode_device_entry(const vz::Plist& entry) {
  const vz::Plist* id = entry.get("DeviceID");
  const vz::Plist* props = entry.get("Properties");
  // The range check makes the later cast to 32 bits lossless, so two different large ids cannot
  // collapse into one.
  if (!id || !id->as_uint() || *id->as_uint() > UINT32_MAX) return plist_error("entry DeviceID");
  if (!props || !props->is_dict()) return plist_error("entry Properties");
  const vz::Plist* ctype = props->get("ConnectionType");
  const vz::Plist* serial = props->get("SerialNumber");
  const vz::Plist* netaddr = props->get("NetworkAddress");
  if (!ctype || !ctype->as_string()) return plist_error("ConnectionType");
  if (!serial || !serial->as_string()) return plist_error("SerialNumber");
  if (netaddr && !netaddr->as_data()) return plist_error("NetworkAddress");

  MuxDevice dev;
  dev.udid = *serial->as_string();
  dev.device_id = static_cast<uint32_t>(*id->as_uint());
  const std::string& type = *ctype->as_string();
  if (type == "USB") {
    dev.connection_type.kind = MuxConnectionKind::Usb;
  } else if (type == "Network") {
    if (!netaddr) {
      vz::log::warn(kDesTarget, "Device is network attached, but has no network info");
      return unexpected_response("network device missing NetworkAddress field");
    }
    const std::string& b = *netaddr->as_data();
    // Eight bytes cover the two leading bytes read below. The IPv4 and IPv6 branches check their
    // own larger sizes before they copy.
    if (b.size() < 8) {
      vz::log::warn(kDesTarget, "Device address bytes len < 8");
      return unexpected_response("network address too short, expected at least 8 bytes");
    }
    auto b0 = static_cast<uint8_t>(b[0]);
    auto b1 = static_cast<uint8_t>(b[1]);
    auto unknown = [&](unsigned shown) {
      dev.connection_type.kind = MuxConnectionKind::Unknown;
      dev.connection_type.text = "Network " + hex2(shown);
    };
    // The address comes in two layouts: a length byte followed by the family, or the family in the
    // first byte. IPv4 is therefore recognised as 16 then 2, or as a leading 2.
    if ((b0 == 16 && b1 == 2) || b0 == 2) {
      if (b.size() < 16) {
        vz::log::warn(kDesTarget, "IPv4 address is less than 16 bytes");
        return unexpected_response("IPv4 network address too short, expected 16 bytes");
      }
      ip::address_v4::bytes_type a;
      // The IPv4 address sits at offset 4 in both layouts: 10 02 00 00 C0 A8 01 05 and so on gives
      // 192.168.1.5.
      std::memcpy(a.data(), b.data() + 4, 4);
      dev.connection_type.kind = MuxConnectionKind::Network;
      dev.connection_type.address = ip::address_v4(a);
    } else if ((b0 == 28 && b1 == 30) || b0 == 30) {
      if (b.size() < 28) {
        vz::log::warn(kDesTarget, "IPv6 address is less than 28 bytes");
        return unexpected_response("IPv6 network address too short, expected 28 bytes");
      }
      ip::address_v6::bytes_type a;
      // The sixteen address bytes start at offset 8 and end at 24, inside the 28 bytes checked
      // above.
      std::memcpy(a.data(), b.data() + 8, 16);
      dev.connection_type.kind = MuxConnectionKind::Network;
      dev.connection_type.address = ip::address_v6(a);
    } else if (b0 == 16) {
      vz::log::warn(kDesTarget, "Expected IPv4 family ({}) but got {} for length 0x10", hex2(2),
                    hex2(b1));
      // A known length with a foreign family keeps the device but marks its connection unknown.
      // The bytes 16 and 30 give the text "Network 1e".
      unknown(b1);
    } else if (b0 == 28) {
      vz::log::warn(kDesTarget, "Expected IPv6 family ({}) but got {} for length 0x1C", hex2(30),
                    hex2(b1));
      unknown(b1);
    } else {
      vz::log::warn(kDesTarget, "Unknown IP address protocol: {}", hex2(b0));
      unknown(b0);
    }
  } else {
    dev.connection_type.kind = MuxConnectionKind::Unknown;
    dev.connection_type.text = type;
  }
  vz::log::debug(kDesTarget, "Connection type: {}", dev.connection_type.debug_text());
  return dev;
}

vz::Result<std::vector<MuxDevice>> decode_device_list(const vz::Plist& reply) {
  const vz::Plist* list = reply.get("DeviceList");
  if (!list || !list->as_array()) return plist_error("missing DeviceList array");
  std::vector<MuxDevice> out;
  for (const auto& entry : *list->as_array()) {
    auto dev = decode_device_entry(entry);
    if (dev) {
      out.push_back(std::move(*dev));
    } else if (is(dev.error(), OstrelError::Plist)) {
      return std::move(dev).error();  // the reply does not have the expected shape
    }  // an entry without a usable network address is dropped (warning logged)
  }
  return out;
}

vz::Task<vz::Result<std::vector<MuxDevice>>> MuxConnection::list_devices() {
  vz::PlistDict req = request("ListDevices");
  req.set("ClientVersionString", "ostrel-rs");
  req.set("kLibUSBMuxVersion", 3);
  VZ_CO_TRY_STATUS(co_await write_plist(req));
  VZ_CO_TRY(vz::Plist reply, co_await read_plist());
  co_return decode_device_list(reply);
}

vz::Task<vz::Result<PairingFile>> MuxConnection::read_pair_record(std::string udid) {
  vz::log::debug(kTarget, "Getting pair record for {}", udid);
  vz::PlistDict req = request("ReadPairRecord");
  req.set("PairRecordID", udid);
  VZ_CO_TRY_STATUS(co_await write_plist(req));
  VZ_CO_TRY(vz::Plist reply, co_await read_plist());
  const vz::Plist* data = reply.get("PairRecordData");
  if (!data || !data->as_data())
    co_return unexpected_response("missing PairRecordData in pair record response");
  co_return PairingFile::from_bytes(*data->as_data());
}

// Sends a request whose reply carries nothing but a result number. A missing Number, one that is
// not an integer and one other than 0 all fail with the caller's text, because an empty optional
// never equals 0.
vz::Task<vz::Status> MuxConnection::expect_success(vz::PlistDict req, const char* failure) {
  VZ_CO_TRY_STATUS(co_await write_plist(req));
  VZ_CO_TRY(vz::Plist reply, co_await read_plist());
  const vz::Plist* number = reply.get("Number");
  if (!number || number->as_int() != std::optional<int64_t>(0)) co_return unexpected_response(failure);
  co_return vz::ok();
}

vz::Task<vz::Status> MuxConnection::save_pair_record(std::string udid, std::string record) {
  vz::PlistDict req = request("SavePairRecord");
  req.set("PairRecordData", vz::Plist::data(std::move(record)));
  req.set("PairRecordID", std::move(udid));
  co_return co_await expect_success(std::move(req), "SavePairRecord did not return success");
}

vz::Task<vz::Status> MuxConnection::delete_pair_record(std::string udid) {
  vz::PlistDict req = request("DeletePairRecord");
  req.set("PairRecordID", std::move(udid));
  co_return co_await expect_success(std::move(req), "DeletePairRecord did not return success");
}

vz::Task<vz::Result<std::string>> MuxConnection::read_buid() {
  VZ_CO_TRY_STATUS(co_await write_plist(request("ReadBUID")));
  VZ_CO_TRY(vz::Plist reply, co_await read_plist());
  const vz::Plist* buid = reply.get("BUID");
  if (!buid || !buid->as_string()) co_return unexpected_response("missing BUID string in ReadBUID response");
  co_return *buid->as_string();
}

// Asks the multiplexer to turn this connection into a raw stream to a port on the device. Any
// failure closes the connection, and success moves the socket out, so a MuxConnection serves for
// one connect attempt either way.
vz::Task<vz::Result<PlainSocket>> MuxConnection::connect_device(uint32_t device_id, uint16_t port) {
  vz::log::debug(kTarget, "Connecting to device {} on port {}", device_id, port);
  vz::PlistDict req = request("Connect");
  req.set("DeviceID", static_cast<int64_t>(device_id));
  // The port is sent with its two bytes swapped: 62078 is 0xF27E and becomes 0x7EF2, which is
  // 32498. The cast cuts off the bits that the left shift pushes above sixteen.
  uint16_t swapped = static_cast<uint16_t>((port >> 8) | (port << 8));
  req.set("PortNumber", static_cast<int64_t>(swapped));
  // The steps sit in a coroutine of their own so that every early return reaches the single close
  // below. It captures by reference, which holds because req and the lambda outlive the await.
  auto result = [&]() -> vz::Task<vz::Status> {
    VZ_CO_TRY_STATUS(co_await write_plist(req));
    VZ_CO_TRY(vz::Plist reply, co_await read_plist());
    const vz::Plist* number = reply.get("Number");
    if (!number || !number->is_int())
      co_return unexpected_response("missing Number field in usbmuxd connect response");
    auto n = number->as_int();
    if (!n) co_return unexpected_response("unknown usbmuxd connect error code");
    switch (*n) {
      case 0: co_return vz::ok();
      case 1: co_return usbmuxd_error(UsbmuxdError::BadCommand);
      case 2: co_return usbmuxd_error(UsbmuxdError::BadDevice);
      case 3: co_return usbmuxd_error(UsbmuxdError::ConnectionRefused);
      case 6: co_return usbmuxd_error(UsbmuxdError::BadVersion);
      default: co_return unexpected_response("unknown usbmuxd connect error code");
    }
  };
  vz::Status st = co_await result();
  if (!st) {
    close();
    co_return std::move(st).error();
  }
  PlainSocket s = std::move(*socket_);
  // Emptying socket_ keeps this object's destructor from having anything to close; the stream now
  // belongs to the caller.
  socket_.reset();
  co_return s;
}

}  // namespace ostrel::usbmuxd
