// An open byte stream to one service port of a phone, plain or TLS, with the
// length-prefixed property-list framing that the phone's services speak.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "ostrel/error.hpp"
#include "ostrel/message_share.hpp"
#include "ostrel/pairing_file.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace ostrel {

namespace asio = boost::asio;

// A Unix-socket or TCP stream (both convert to it).
using PlainSocket = asio::generic::stream_protocol::socket;

// Largest message (or raw read) accepted from a phone or the multiplexer.
inline constexpr uint32_t kMaxMessageSize = 16u * 1024 * 1024;
// Largest message of a service whose messages are all small (lockdown in a
// session, where a whole domain of values takes a few kilobytes; the
// heartbeat; Developer Mode).
inline constexpr uint32_t kSmallServiceMessage = 1024 * 1024;
// Time limit of one read or write on a phone connection unless changed.
inline constexpr std::chrono::seconds kDefaultIoLimit{30};
// Raw writes go out in pieces of at most this many bytes.
inline constexpr size_t kWritePiece = 65536;
// Bodies are read in pieces of at most this size: the buffer grows by what
// arrived, never by what a length only announced.
inline constexpr size_t kReadPiece = 65536;

// Makes room in `body` for the next piece of a body of `want` bytes: twice
// the room it had, or all that is left when that is less, so that the buffer
// never holds more than the body and, while it moves, twice the body.
inline void grow_for_piece(std::string& body, size_t want) {
  const size_t needed = body.size() + std::min(kReadPiece, want - body.size());
  if (needed <= body.capacity()) return;
  // A new string is given exactly what it reserves.
  std::string bigger;
  bigger.reserve(std::min(want, std::max(needed, 2 * body.capacity())));
  bigger.append(body);
  body.swap(bigger);
}

struct IoResult {
  boost::system::error_code ec;
  size_t bytes = 0;
};

// One interface over the stream kinds a connection may hold.
class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  virtual vz::Task<IoResult> read_some(asio::mutable_buffer buf) = 0;
  virtual vz::Task<IoResult> write_some(asio::const_buffer buf) = 0;
  // Cancels pending operations and closes the stream.
  virtual void close() = 0;
  // The plain socket, when this stream is one (TLS takes it over).
  virtual std::optional<PlainSocket> take_plain() { return std::nullopt; }
};

std::unique_ptr<DeviceStream> make_plain_stream(PlainSocket socket);

namespace detail {
class OpWatch;
}

class DeviceConnection {
 public:
  // A connection holding `stream`, a copy of `label` and no udid.
  DeviceConnection(std::unique_ptr<DeviceStream> stream, std::string label);
  DeviceConnection(PlainSocket socket, std::string label);
  DeviceConnection(DeviceConnection&&) noexcept;
  DeviceConnection& operator=(DeviceConnection&&) noexcept;
  ~DeviceConnection();

  // Writes one message: 4-byte big-endian length, then `value` as XML.
  vz::Task<vz::Status> send_plist(const vz::Plist& value);
  // Reads one message (XML or binary body, at most message_limit() bytes)
  // and returns its top-level dictionary, or the error its `Error` entry
  // names. A longer one fails with Socket and drops the stream. Its bytes and
  // what reading them builds hold a share of the process's budget for what
  // comes from outside (waiting for it when others hold it), until the next
  // read or the connection's end: keep nothing of a message past that but
  // the small values taken out of it.
  vz::Task<vz::Result<vz::PlistDict>> read_plist();
  // The same without looking at `Error` (for services with their own errors).
  vz::Task<vz::Result<vz::PlistDict>> read_plist_raw();

  // Raw bytes (AFC): writes all of `bytes` in pieces of at most kWritePiece.
  vz::Task<vz::Status> write_raw(std::string_view bytes);
  // Reads exactly `n` bytes; n above kMaxMessageSize fails with Socket and
  // drops the stream before anything is allocated. The bytes hold a share of
  // the budget as a message does.
  vz::Task<vz::Result<std::string>> read_raw(size_t n);
  // Reads into `buf` what has arrived, at least `at_least` and at most
  // `room` bytes (at_least <= room), and gives how many came: for readers
  // that keep a buffer of their own and take several packets from one read.
  vz::Task<vz::Result<size_t>> read_at_least(char* buf, size_t at_least, size_t room);

  // Turns the stream into a TLS client stream with the pairing record's
  // identity; the phone's certificate must carry the record's device key.
  vz::Task<vz::Status> start_tls(const PairingFile& pairing, bool legacy);

  bool has_stream() const { return stream_ != nullptr; }
  bool is_tls() const { return tls_; }
  const std::string& label() const { return label_; }
  const std::optional<std::string>& udid() const { return udid_; }
  void set_udid(std::optional<std::string> udid) { udid_ = std::move(udid); }

  // Time limit of each single read or write; passing it is Timeout and
  // drops the stream (a half-read message cannot be resumed).
  void set_io_limit(std::chrono::steady_clock::duration limit) { io_limit_ = limit; }
  std::chrono::steady_clock::duration io_limit() const { return io_limit_; }

  // Gives the last message's share back before the next read, for a caller
  // that keeps nothing of it and waits long before reading again.
  void release_last_message() { last_read_.reset(); }

  // Largest message read_plist takes (at most kMaxMessageSize).
  void set_message_limit(uint32_t bytes) { message_limit_ = std::min(bytes, kMaxMessageSize); }
  uint32_t message_limit() const { return message_limit_; }

  // Closes and forgets the stream; later operations fail with
  // NoEstablishedConnection.
  void close();

 private:
  vz::Task<vz::Status> read_exact(void* out, size_t n);
  // Exactly `n` bytes, the buffer growing as they arrive.
  vz::Task<vz::Result<std::string>> read_body(size_t n);
  vz::Task<vz::Status> write_all(const void* data, size_t n);
  // `op` (an operation on the stream) within the time limit.
  vz::Task<vz::Status> limited(vz::Task<boost::system::error_code> op);

  std::unique_ptr<DeviceStream> stream_;
  // The timer that ends an operation whose limit passed; made with the
  // first operation, on that operation's executor.
  std::unique_ptr<detail::OpWatch> watch_;
  std::string label_;
  std::optional<std::string> udid_;
  std::chrono::steady_clock::duration io_limit_ = kDefaultIoLimit;
  uint32_t message_limit_ = kMaxMessageSize;
  // The last message's share of the budget.
  MessageShare last_read_;
  bool tls_ = false;
};

// "Sending plist:" style readable rendering used in log lines: containers
// nested deeper than kRenderDepth are shown as "[...]" or "{...}", and the
// text ends with "... (cut)" after kRenderBytes.
inline constexpr int kRenderDepth = 16;
inline constexpr size_t kRenderBytes = 64 * 1024;
std::string render_plist(const vz::Plist& value);

}  // namespace ostrel
