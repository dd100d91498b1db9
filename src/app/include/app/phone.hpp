// One phone as the phone list gives it, the Trust answers the phones gave
// last, and the comparison of phone ids.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "vz/json.hpp"

namespace velto_zozevadir_lib {

struct Phone {
  std::string udid;
  std::string name;
  std::string iosVersion;
  std::string productType;
  std::string connection;  // "usb" or "network"
  bool trusted = false;
  bool trustLost = false;
  bool developerModeRequired = false;
  std::optional<bool> developerModeEnabled;
  std::optional<bool> developerMode;
  bool wifiUpdates = false;
  bool wifiUnavailable = false;
  bool developerModeRevealed = false;
  std::string trust = "no";  // yes, lost, no, asking, denied, lockedBeforeTrust
  std::string developerModeState = "notNeeded";  // notNeeded, unknown, off, on
  bool veltoApp = false;
  // Where the phone was reached over the Wi-Fi; never for multiplexer phones.
  std::optional<boost::asio::ip::address> address;

  bool operator==(const Phone&) const = default;
};

inline constexpr const char* kUsb = "usb";
inline constexpr const char* kNetwork = "network";

// The phone-list cache: the last list, whether the multiplexer answered,
// and when it was taken.
struct PhoneCacheEntry {
  std::vector<Phone> phones;
  bool mux_answered = true;
  std::chrono::steady_clock::time_point taken_at;
};

// A phone asked to show its Developer Mode switch while on the cable.
struct RevealRequest {
  bool shown = false;
  std::string name;
};

// A phone that left the cable after it showed the switch.
struct RestartingPhone {
  std::chrono::steady_clock::time_point since;
  std::string name;
};

// Every field but `address`, under its own name.
void to_json(vz::Json& j, const Phone& p);

// A phone id as ids are compared: every "-" removed, ASCII letters lower case.
std::string udid_key(std::string_view udid);
// Two phone ids name the same phone when their keys are equal; an empty
// first id never matches.
bool same_udid(std::string_view a, std::string_view b);

// The phones' answers to the last Trust request, kept for 180 s.
enum class TrustState { Asking, Denied, LockedBeforeTrust };

void set_trust_state(const std::string& udid, std::optional<TrustState> state);
// Drops the entries of 180 s or more, then answers the udid's entry.
std::optional<TrustState> trust_state(const std::string& udid);
// "yes", "lost", or the recorded answer ("no" when there is none).
std::string trust_text(bool trusted, bool trust_lost, std::optional<TrustState> state);

// The iOS major version of a ProductVersion text (0 when unreadable).
uint32_t ios_major(std::string_view product_version);

}  // namespace velto_zozevadir_lib
