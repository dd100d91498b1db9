/*
 * Two ways to reach a phone: through the multiplexer, or straight over TCP. Both offer connect,
 * which wraps a plain socket and a label in a DeviceConnection, and load_pairing_file. The
 * multiplexer provider opens a new multiplexer connection for each of these calls, while the TCP
 * provider was handed its pairing file when it was built. Their network steps are given the limit
 * held in `limit_`.
 */
#include "ostrel/provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "io_limit.hpp"

namespace ostrel {
namespace {
namespace asio = boost::asio;
namespace ip = boost::asio::ip;
// Makes an asio operation hand its error code back as a value in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

UsbmuxdProvider::UsbmuxdProvider(MuxAddress addr, uint32_t tag, std::string udid,
                                 uint32_t device_id, std::string label)
    : addr_(std::move(addr)),
      tag_(tag),
      udid_(std::move(udid)),
      device_id_(device_id),
      label_(std::move(label)) {}

std::string UsbmuxdProvider::debug_text() const {
  return fmt::format(
      "UsbmuxdProvider {{ addr: {}, tag: {}, udid: \"{}\", device_id: {}, label: \"{}\" }}",
      addr_.debug_text(), tag_, udid_, device_id_, label_);
}

vz::Task<vz::Result<DeviceConnection>> UsbmuxdProvider::connect(uint16_t port) const {
  // The members are copied into the coroutine's frame, so nothing is read from the provider once
  // the first await has suspended.
  MuxAddress addr = addr_;
  std::string label = label_;
  auto limit = limit_;
  uint32_t device_id = device_id_;
  VZ_CO_TRY(MuxConnection mux, co_await addr.connect(tag_, limit));
  mux.set_io_limit(limit);
  VZ_CO_TRY(PlainSocket stream, co_await mux.connect_device(device_id, port));
  co_return DeviceConnection(std::move(stream), std::move(label));
}

// Uses a multiplexer connection of its own, which ends with this call.
vz::Task<vz::Result<PairingFile>> UsbmuxdProvider::load_pairing_file() const {
  MuxAddress addr = addr_;
  std::string udid = udid_;
  auto limit = limit_;
  VZ_CO_TRY(MuxConnection mux, co_await addr.connect(tag_, limit));
  mux.set_io_limit(limit);
  co_return co_await mux.read_pair_record(std::move(udid));
}

TcpProvider::TcpProvider(ip::address addr, std::optional<uint32_t> scope_id,
                         PairingFile pairing_file, std::string label)
    : addr_(addr),
      scope_id_(scope_id),
      pairing_file_(std::move(pairing_file)),
      label_(std::move(label)) {}

std::string TcpProvider::debug_text() const {
  std::string addr = addr_.is_v4() ? fmt::format("V4({})", addr_.to_string())
                                   : fmt::format("V6({})", addr_.to_v6().to_string());
  std::string scope = scope_id_ ? fmt::format("Some({})", *scope_id_) : "None";
  return fmt::format(
      "TcpProvider {{ addr: {}, scope_id: {}, pairing_file: {}, label: \"{}\" }}", addr, scope,
      pairing_file_.debug_text(), label_);
}

vz::Task<vz::Result<DeviceConnection>> TcpProvider::connect(uint16_t port) const {
  std::string label = label_;
  ip::address target = addr_;
  // to_v6 returns a copy, so the address with its scope has to be assigned back. A link-local
  // address needs the scope to say which interface it belongs to; 0 names none.
  if (target.is_v6()) {
    ip::address_v6 v6 = target.to_v6();
    v6.scope_id(scope_id_.value_or(0));
    target = v6;
  }
  auto ex = co_await asio::this_coro::executor;
  ip::tcp::socket s(ex);
  // On an error or when the limit runs out this returns early, and the local socket closes as it
  // goes out of scope.
  VZ_CO_TRY_STATUS(co_await detail::within(
      detail::error_of(s.async_connect(ip::tcp::endpoint(target, port), kTuple)), limit_));
  co_return DeviceConnection(PlainSocket(std::move(s)), std::move(label));
}

// Needs no network: the caller gets a copy of the stored file.
vz::Task<vz::Result<PairingFile>> TcpProvider::load_pairing_file() const {
  co_return pairing_file_;
}

}  // namespace ostrel
