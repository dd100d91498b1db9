// Signed LAN requests: the four headers, the signing text, the MAC, the time
// window and the nonce cache.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <vector>

#include "app/servers/lan.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "tandril/util/crypto.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace crypto = tandril::util::crypto;

constexpr int64_t kWindowSeconds = 300;
// How long past the window a nonce is still remembered, for clocks that
// drift while it is kept.
constexpr int64_t kNonceMarginSeconds = 60;
constexpr auto kNonceAge = std::chrono::seconds(600);
constexpr size_t kMinNonce = 16;
constexpr size_t kMaxNonce = 64;
constexpr size_t kMaxDevice = 64;

// The first occurrence of a header, trimmed; none when absent or when it
// holds a byte outside visible ASCII and the tab.
std::optional<std::string> header_value(const boost::beast::http::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  std::string_view v = it->value();
  for (char c : v)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
  size_t begin = v.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::string();
  size_t end = v.find_last_not_of(" \t");
  return std::string(v.substr(begin, end - begin + 1));
}

// An optional sign, then decimal digits only, in the signed 64-bit range.
std::optional<int64_t> parse_time(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_nonce(std::string_view nonce) {
  if (nonce.size() < kMinNonce || nonce.size() > kMaxNonce) return false;
  return std::all_of(nonce.begin(), nonce.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

__int128 distance(int64_t a, int64_t b) {
  __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
  return d < 0 ? -d : d;
}

// A nonce may be forgotten once it is old on the monotonic clock and its
// signed time lies outside the window (with the margin) on the wall clock:
// neither a request signed ahead nor a wall clock stepping back brings a
// forgotten request back into the window.
bool forgettable(const LanNonce& n, int64_t wall_now, std::chrono::steady_clock::time_point now) {
  return now - n.at >= kNonceAge && distance(n.signed_at, wall_now) > kWindowSeconds + kNonceMarginSeconds;
}

}  // namespace

bool any_launcher_secret(AppState& state) {
  return state.wireless_list.with([](const Wireless& w) {
    for (const auto& d : w.devices)
      if (d.launcherSecret && launcher_key_bytes(*d.launcherSecret)) return true;
    return false;
  });
}

LanClock LanClock::system() {
  return LanClock{
      [] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
      },
      [] { return std::chrono::steady_clock::now(); },
  };
}

std::string signing_text(std::string_view method, std::string_view path, int64_t time, std::string_view nonce,
                         std::string_view body) {
  std::string text = "VELTO-LAN-1\n";
  text += method;
  text += '\n';
  text += path;
  text += '\n';
  text += std::to_string(time);
  text += '\n';
  text += nonce;
  text += '\n';
  text += crypto::to_hex(crypto::sha256(body));
  return text;
}

bool verify_signature(std::string_view secret, std::string_view text, std::string_view signature) {
  auto key = launcher_key_bytes(secret);
  auto sent = hex_decode(signature);
  if (!key || !sent || sent->size() != 32) return false;
  return crypto::constant_time_equal(crypto::hmac_sha256(*key, text), *sent);
}

namespace {

// Makes room in a full cache: first every nonce whose signed time has left
// the window; then, when that is not enough, a share of the oldest nonces of
// the phone holding the most, whose floor rises to the latest of them.
void make_room(LanNonceCache& cache, int64_t wall_now, std::chrono::steady_clock::time_point now) {
  auto& held = cache.nonces;
  std::erase_if(held, [&](const auto& entry) {
    return forgettable(entry.second, wall_now, now) || distance(entry.second.signed_at, wall_now) > kWindowSeconds;
  });
  // A floor below the window refuses nothing the time check takes.
  std::erase_if(cache.floors, [&](const auto& floor) {
    return floor.second < wall_now && distance(floor.second, wall_now) > kWindowSeconds + kNonceMarginSeconds;
  });
  if (held.size() < kLanNonceLimit) return;
  std::map<std::string, size_t> counts;
  for (const auto& [nonce, n] : held) ++counts[n.device];
  auto most = std::max_element(counts.begin(), counts.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::string device = most->first;
  std::vector<std::pair<std::pair<int64_t, std::chrono::steady_clock::time_point>, std::string>> own;
  for (const auto& [nonce, n] : held)
    if (n.device == device) own.push_back({{n.signed_at, n.at}, nonce});
  // A twentieth of the cache at a time, so that a flood pays for the ranking
  // once in many requests.
  size_t give_up = std::min(own.size(), std::max<size_t>(1, kLanNonceLimit / 20));
  std::partial_sort(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(give_up), own.end());
  auto floor = cache.floors.find(device);
  int64_t latest = floor == cache.floors.end() ? own.front().first.first : floor->second;
  for (size_t i = 0; i < give_up; ++i) {
    latest = std::max(latest, own[i].first.first);
    held.erase(own[i].second);
  }
  cache.floors[device] = latest;
}

}  // namespace

bool check_nonce(LanNonceCache& cache, const std::string& device, const std::string& nonce, int64_t signed_at,
                 int64_t wall_now, std::chrono::steady_clock::time_point now) {
  auto& held = cache.nonces;
  auto it = held.find(nonce);
  if (it != held.end() && !forgettable(it->second, wall_now, now)) return false;
  if (auto floor = cache.floors.find(device); floor != cache.floors.end() && signed_at <= floor->second) return false;
  if (it == held.end() && held.size() >= kLanNonceLimit) make_room(cache, wall_now, now);
  held[nonce] = LanNonce{now, signed_at, device};
  return true;
}

SignedCheck check_signed_request(AppState& state, std::string_view method, std::string_view path,
                                 const boost::beast::http::fields& headers, std::string_view body,
                                 const LanClock& clock) {
  int64_t wall_now = clock.wall_seconds();
  auto device = header_value(headers, "x-velto-device");
  auto time_text = header_value(headers, "x-velto-time");
  auto nonce = header_value(headers, "x-velto-nonce");
  auto signature = header_value(headers, "x-velto-signature");
  if (!device || !time_text || !nonce || !signature) return {std::nullopt, kLanNotOurApp};
  auto time = parse_time(*time_text);
  if (!time) return {std::nullopt, kLanNotOurApp};
  if (!is_nonce(*nonce)) return {std::nullopt, kLanNotOurApp};
  if (device->empty() || device->size() > kMaxDevice) return {std::nullopt, kLanNotOurApp};
  if (distance(*time, wall_now) > kWindowSeconds) return {std::nullopt, kLanClockSkew};
  auto secret = launcher_secret_for(state, *device);
  if (!secret || !launcher_key_bytes(*secret)) return {std::nullopt, kLanUnknownPhone};
  if (!verify_signature(*secret, signing_text(method, path, *time, *nonce, body), *signature))
    return {std::nullopt, kLanNotOurApp};
  auto at = clock.monotonic();
  bool fresh = state.lan_nonces.with(
      [&](LanNonceCache& cache) { return check_nonce(cache, *device, *nonce, *time, wall_now, at); });
  if (!fresh) return {std::nullopt, kLanNotOurApp};
  return {*device, nullptr};
}

}  // namespace velto_zozevadir_lib
