// Which device multiplexer the companion talks to, and the providers through
// which every part reaches a phone (through the multiplexer, or straight over
// the Wi-Fi).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/phone.hpp"
#include "ostrel/error.hpp"
#include "ostrel/provider.hpp"
#include "ostrel/usbmuxd.hpp"
#include "vz/async.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

inline constexpr const char* kProgramLabel = "velto-companion";
// How long one request to the multiplexer may take (before test scaling).
inline constexpr auto kMuxLimit = std::chrono::seconds(10);

enum class MuxChoiceKind { System, Apple, BuiltIn, Custom, Unavailable };

struct MuxChoice {
  MuxChoiceKind kind = MuxChoiceKind::Unavailable;
  uint16_t port = 0;  // BuiltIn
  bool operator==(const MuxChoice&) const = default;
};

// "system", "apple", "builtIn", "custom", "none".
const char* mux_path_name(const MuxChoice& c);
// "System", "BuiltIn(27015)", "Unavailable", ...
std::string mux_debug_text(const MuxChoice& c);

// Multiplexer status for the snapshot's `usb` object.
struct MuxStatus {
  std::optional<std::string> helperError;
  std::string path;
  uint64_t appleDeviceSeconds = 0;
  bool appleDevice = false;
  bool appleDriver = false;
  bool muxInterface = false;
  bool eventHeld = false;
  bool starting = true;
};
void to_json(vz::Json& j, const MuxStatus& s);

// Start-up: System, or Custom when USBMUXD_SOCKET_ADDRESS is set; clears
// the starting flag.
void choose_mux();
MuxChoice mux_choice();
bool mux_starting();
ostrel::MuxAddress mux_address();
MuxStatus mux_status();
// Whether the multiplexer is there even while its socket is absent: the
// system's own, installed to start when a phone is plugged in and to stop
// when the last one leaves.
bool mux_starts_on_demand();

// A daemon connection with tag 0 within 10 s (Socket or Timeout).
vz::Task<vz::Result<ostrel::MuxConnection>> open_mux();
ostrel::UsbmuxdProvider mux_provider_for(const ostrel::MuxDevice& device, const ostrel::MuxAddress& addr);

// The listed phone's provider, or a user sentence (UserError).
vz::Task<vz::Result<ostrel::UsbmuxdProvider>> open_phone_over_mux(std::string udid);

// The application's provider: over the multiplexer, or direct over the
// network with a pairing record read beforehand.
class PhoneProvider final : public ostrel::OstrelProvider {
 public:
  explicit PhoneProvider(ostrel::TcpProvider direct) : inner_(std::move(direct)) {}
  explicit PhoneProvider(ostrel::UsbmuxdProvider mux) : inner_(std::move(mux)) {}

  std::string debug_text() const override;
  vz::Task<vz::Result<ostrel::DeviceConnection>> connect(uint16_t port) const override;
  std::string_view label() const override;
  vz::Task<vz::Result<ostrel::PairingFile>> load_pairing_file() const override;

  bool is_direct() const { return std::holds_alternative<ostrel::TcpProvider>(inner_); }
  const ostrel::OstrelProvider& inner() const;

 private:
  std::variant<ostrel::TcpProvider, ostrel::UsbmuxdProvider> inner_;
};

// The provider for a phone picked for an install or a check, or a user
// sentence (UserError).
vz::Task<vz::Result<PhoneProvider>> provider_for_phone(Phone phone);

std::string mux_unreachable_error();

// Notes a sign that this Mac may need an update for the errors that show it.
void note_mux_error(const vz::Error& error);

// Tests: back to the state before start-up chose.
void reset_mux_choice_for_tests();
// Tests: the system's multiplexer (its socket under var/run, its program and
// rules) is looked for under `root`.
void set_system_root_for_tests(std::filesystem::path root);

}  // namespace velto_zozevadir_lib
