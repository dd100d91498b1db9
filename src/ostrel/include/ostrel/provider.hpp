// Providers: how a phone service is reached (through the multiplexer daemon,
// or straight over the network) and where the phone's pairing record is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "ostrel/device_connection.hpp"
#include "ostrel/error.hpp"
#include "ostrel/pairing_file.hpp"
#include "ostrel/usbmuxd.hpp"
#include "vz/async.hpp"

namespace ostrel {

// Time limit of opening one connection unless a provider is told otherwise.
inline constexpr std::chrono::seconds kDefaultConnectLimit{10};

class OstrelProvider {
 public:
  virtual ~OstrelProvider() = default;
  // "UsbmuxdProvider { addr: ..., ... }"
  virtual std::string debug_text() const = 0;
  // A new connection to `port` of the phone.
  virtual vz::Task<vz::Result<DeviceConnection>> connect(uint16_t port) const = 0;
  // The program label handed to the phone's services.
  virtual std::string_view label() const = 0;
  virtual vz::Task<vz::Result<PairingFile>> load_pairing_file() const = 0;
};

// Reaches a phone through the multiplexer daemon.
class UsbmuxdProvider final : public OstrelProvider {
 public:
  UsbmuxdProvider(MuxAddress addr, uint32_t tag, std::string udid, uint32_t device_id,
                  std::string label);

  std::string debug_text() const override;
  vz::Task<vz::Result<DeviceConnection>> connect(uint16_t port) const override;
  std::string_view label() const override { return label_; }
  vz::Task<vz::Result<PairingFile>> load_pairing_file() const override;

  const MuxAddress& addr() const { return addr_; }
  uint32_t tag() const { return tag_; }
  const std::string& udid() const { return udid_; }
  uint32_t device_id() const { return device_id_; }

  // Limit of each daemon exchange (connect, Connect, ReadPairRecord).
  void set_limit(std::chrono::steady_clock::duration limit) { limit_ = limit; }

 private:
  MuxAddress addr_;
  uint32_t tag_;
  std::string udid_;
  uint32_t device_id_;
  std::string label_;
  std::chrono::steady_clock::duration limit_ = kDefaultConnectLimit;
};

// Reaches a phone over the network with a pairing record already in hand.
class TcpProvider final : public OstrelProvider {
 public:
  TcpProvider(boost::asio::ip::address addr, std::optional<uint32_t> scope_id,
              PairingFile pairing_file, std::string label);

  std::string debug_text() const override;
  vz::Task<vz::Result<DeviceConnection>> connect(uint16_t port) const override;
  std::string_view label() const override { return label_; }
  vz::Task<vz::Result<PairingFile>> load_pairing_file() const override;

  const boost::asio::ip::address& addr() const { return addr_; }
  std::optional<uint32_t> scope_id() const { return scope_id_; }
  const PairingFile& pairing_file() const { return pairing_file_; }

  void set_limit(std::chrono::steady_clock::duration limit) { limit_ = limit; }

 private:
  boost::asio::ip::address addr_;
  std::optional<uint32_t> scope_id_;
  PairingFile pairing_file_;
  std::string label_;
  std::chrono::steady_clock::duration limit_ = kDefaultConnectLimit;
};

}  // namespace ostrel
