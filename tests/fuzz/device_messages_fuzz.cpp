// What a phone sends back: lockdown's length-prefixed property lists (the
// framing of every property-list service) and AFC packets, read by our
// client from a stream that holds the fuzz input.
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ostrel/device_connection.hpp"
#include "ostrel/services/afc.hpp"

namespace {

namespace asio = boost::asio;

// A phone whose replies are the given bytes; what the client writes is dropped.
class ReplayStream : public ostrel::DeviceStream {
 public:
  explicit ReplayStream(std::string bytes) : bytes_(std::move(bytes)) {}
  vz::Task<ostrel::IoResult> read_some(asio::mutable_buffer buf) override {
    if (at_ >= bytes_.size()) co_return ostrel::IoResult{asio::error::eof, 0};
    size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::memcpy(buf.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return ostrel::IoResult{{}, n};
  }
  vz::Task<ostrel::IoResult> write_some(asio::const_buffer buf) override {
    co_return ostrel::IoResult{{}, buf.size()};
  }
  void close() override { at_ = bytes_.size(); }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

vz::Task<void> read_messages(std::string bytes) {
  ostrel::DeviceConnection conn(std::make_unique<ReplayStream>(std::move(bytes)), "fuzz");
  for (int i = 0; i < 64; ++i) {
    auto reply = co_await conn.read_plist();
    if (!reply && !conn.has_stream()) break;
    if (!reply && !reply.error().is(ostrel::OstrelError::UnknownErrorType) &&
        !reply.error().is(ostrel::OstrelError::Plist))
      break;
  }
}

vz::Task<void> read_packets(std::string bytes) {
  ostrel::services::afc::AfcClient client(
      ostrel::DeviceConnection(std::make_unique<ReplayStream>(std::move(bytes)), "fuzz"));
  for (int i = 0; i < 64; ++i) {
    auto packet = co_await client.read_packet();
    if (!packet) {
      if (!client.connection().has_stream()) break;
      continue;
    }
    (void)ostrel::services::afc::parse_dir_listing(packet->payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the service; the rest is what the phone sent.
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  asio::io_context io;
  if (data[0] & 1)
    asio::co_spawn(io, read_packets(std::move(bytes)), asio::detached);
  else
    asio::co_spawn(io, read_messages(std::move(bytes)), asio::detached);
  io.run();
  return 0;
}
