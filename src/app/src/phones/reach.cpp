/*
 * Finds a paired phone on the local network and returns it with its details. The search gathers
 * candidate addresses with the likeliest first, probes the lockdown port on all of them in
 * batches, and then confirms those that accepted by opening a session with the pairing record and
 * comparing the device id. Candidate order is kept throughout, so the first address to be
 * confirmed wins. The probes also feed a verdict on whether the local network can be reached at
 * all, and hosts that prove to be no phone are put on hold for a growing time. Verdict, holds and
 * test sources are process-wide, each behind its own mutex.
 */
#include "app/phones/reach.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "app/clock.hpp"
#include "app/phones/devices.hpp"
#include "app/phones/mux.hpp"
#include "app/phones/wifi.hpp"
#include "app/phones/wifi_enable.hpp"
#include "app/said_once.hpp"
#include "app/state.hpp"
#include "app/text.hpp"
#include "app/wireless.hpp"
#include "ostrel/services/lockdown.hpp"
#include "platform/net.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kReachTarget = "velto_zozevadir_lib::reach";
constexpr std::string_view kDevicesTarget = "velto_zozevadir_lib::devices";
constexpr uint16_t kLockdownPort = 62078;
constexpr auto kProbeLimit = milliseconds(600);
// Addresses probed at the same time. A full sweep of 2048 takes 32 batches, about 19 s at 600 ms
// each if nothing answers.
constexpr size_t kBatch = 64;
constexpr auto kConfirmLimit = seconds(6);
constexpr auto kDetailLimit = seconds(8);
constexpr auto kRefreshLimit = seconds(4);
// Networks wider than this are swept as the /22 around the computer's own address, which has 1022
// hosts.
constexpr unsigned kSweepFloor = 22;
constexpr size_t kSweepCap = 2048;
constexpr auto kSightingFresh = seconds(600);

std::mutex g_local_network_mu;
// The last conclusive verdict; inconclusive probe rounds leave it as it is.
std::optional<std::string> g_local_network;

std::mutex g_sources_mu;
std::optional<ReachSources> g_sources;

std::vector<LanSubnet> current_subnets() {
  {
    // The source is called with the mutex held, so it must not call set_reach_sources_for_tests,
    // which locks the same mutex.
    std::lock_guard lock(g_sources_mu);
    if (g_sources) return g_sources->subnets();
  }
  return lan_subnets();
}

std::string current_arp_table() {
  {
    std::lock_guard lock(g_sources_mu);
    if (g_sources) return g_sources->arp_table();
  }
  return vz::platform::arp_table_text();
}

// A prefix of 22 gives 0xFFFFFC00. Zero is handled apart because shifting a 32-bit value by 32 is
// undefined, and above 32 the unsigned shift count would wrap.
uint32_t mask_of(unsigned prefix) { return prefix == 0 ? 0 : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1)); }

// The computer's own address does not count, so it never becomes a candidate by way of the ARP
// table.
bool in_subnet(const ip::address_v4& a, const LanSubnet& s) {
  uint32_t m = mask_of(s.prefix);
  return (a.to_uint() & m) == (s.address.to_uint() & m) && a != s.address;
}

vz::Error failure(WifiReachFailure f) { return vz::Error(f, wifi_reach_message(f)); }

// A repeated address keeps its first place, so the source that is added first decides its rank.
void add_candidate(std::vector<ip::address>& list, const ip::address& a) {
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

void store_verdict(const std::vector<ProbeOutcome>& outcomes) {
  auto verdict = local_network_verdict(outcomes);
  if (!verdict) return;
  bool changed;
  {
    std::lock_guard lock(g_local_network_mu);
    changed = g_local_network != verdict;
    g_local_network = verdict;
  }
  if (changed) vz::log::info(kReachTarget, "the local network reads as {}", *verdict);
}

struct Batch {
  // Outcomes start as TimedOut, so a probe that ends in an exception needs no handling of its own.
  explicit Batch(asio::any_io_executor ex, size_t n) : outcomes(n, ProbeOutcome::TimedOut), remaining(n), done(ex) {}
  std::vector<ProbeOutcome> outcomes;
  size_t remaining;
  asio::steady_timer done;
};

// Probes every address at once and waits for all of them; runs on a strand,
// so the completions are counted one at a time.
vz::Task<std::vector<ProbeOutcome>> probe_batch(std::vector<ip::address> addresses) {
  auto ex = co_await asio::this_coro::executor;
  auto batch = std::make_shared<Batch>(ex, addresses.size());
  // The timer serves as an event: it never expires by itself, and the last probe to finish cancels
  // it.
  batch->done.expires_at(asio::steady_timer::time_point::max());
  for (size_t i = 0; i < addresses.size(); ++i) {
    asio::co_spawn(ex, probe_lockdown_port(addresses[i]), [batch, i](std::exception_ptr e, ProbeOutcome o) {
      if (!e) batch->outcomes[i] = o;
      if (--batch->remaining == 0) batch->done.cancel();
    });
  }
  // An empty batch has no probe that could cancel the timer and would wait forever. The same goes
  // for a cancel that came before the wait began.
  if (batch->remaining > 0) {
    boost::system::error_code ec;
    // Being cancelled is the normal end of this wait, so its error code is caught here instead of
    // thrown.
    co_await batch->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return batch->outcomes;
}

vz::Task<boost::system::error_code> connect_socket(ip::tcp::socket& s, ip::tcp::endpoint to) {
  boost::system::error_code ec;
  co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Foreign: what answers there is no phone (a message past its limit, a list
// that cannot be read, an answer not shaped as lockdown's).
enum class Confirmation { Confirmed, NoConnect, Forgotten, NoAnswer, OtherPhone, Foreign };

struct Confirm {
  Confirmation outcome = Confirmation::NoAnswer;
  std::optional<vz::Error> why;  // Foreign
};

// An answer that breaks the protocol marks the host as foreign; other errors mean whatever the
// calling step says they mean.
Confirm foreign_or(Confirmation otherwise, const vz::Error& e) {
  if (ostrel::is_refused_answer(e)) return {Confirmation::Foreign, e};
  return {otherwise, std::nullopt};
}

vz::Task<Confirm> confirm_at(const ostrel::TcpProvider& provider, const ostrel::PairingFile& pairing,
                             std::string udid) {
  auto client = co_await ostrel::LockdownClient::connect(provider);
  if (!client) co_return Confirm{Confirmation::NoConnect};
  auto session = co_await client->start_session(pairing);
  if (!session) {
    auto kind = ostrel::kind_of(session.error());
    // With either error the phone no longer accepts this pairing, which the user can mend by
    // trusting the computer again, so it is kept apart from a phone that stays silent.
    if (kind == ostrel::OstrelError::SessionInactive || kind == ostrel::OstrelError::InvalidHostID)
      co_return Confirm{Confirmation::Forgotten};
    co_return foreign_or(Confirmation::NoAnswer, session.error());
  }
  auto value = co_await client->get_value(std::string("UniqueDeviceID"));
  if (!value) co_return foreign_or(Confirmation::OtherPhone, value.error());
  std::string found = value->as_string() ? *value->as_string() : std::string();
  // The id is compared because the address may have passed to another device since it was learned.
  co_return Confirm{same_udid(found, udid) ? Confirmation::Confirmed : Confirmation::OtherPhone};
}

// Addresses whose answer was no phone's are left alone for a while, longer
// at each such answer, so that a host that took a phone's address is not
// asked at every read of the phones. Kept per phone and address, and only so
// many of them (the one whose wait ends first goes).
constexpr auto kHoldOffFirst = seconds(60);
// The waits run 60, 120, 240, 480 and 960 s and then stay at 960.
constexpr auto kHoldOffLongest = seconds(960);
constexpr size_t kHoldOffsKept = 256;

struct HoldOff {
  // Foreign answers so far. The entry outlives its wait, so the next such answer brings a longer
  // one.
  unsigned times = 0;
  phone_clock::Clock::time_point until;
};

std::mutex g_holds_mu;
std::map<std::pair<std::string, ip::address>, HoldOff> g_holds;

bool held_off(const std::string& udid, const ip::address& at) {
  std::lock_guard lock(g_holds_mu);
  auto it = g_holds.find({udid, at});
  return it != g_holds.end() && phone_clock::now() < it->second.until;
}

// Notes another answer that was no phone's; how long the address is left alone.
seconds hold_off(const std::string& udid, const ip::address& at) {
  std::lock_guard lock(g_holds_mu);
  // Room is made for new keys alone; renewing a hold that exists evicts nothing.
  if (!g_holds.contains({udid, at}) && g_holds.size() >= kHoldOffsKept) {
    auto first = std::min_element(g_holds.begin(), g_holds.end(),
                                  [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    g_holds.erase(first);
  }
  HoldOff& h = g_holds[{udid, at}];
  seconds wait = kHoldOffFirst;
  // `times` is read before it is raised: 0 gives 60 s, 2 gives 240 s. Stopping at the longest wait
  // also keeps a high count from overflowing the product.
  for (unsigned i = 0; i < h.times && wait < kHoldOffLongest; ++i) wait *= 2;
  wait = std::min(wait, kHoldOffLongest);
  ++h.times;
  h.until = phone_clock::now() + wait;
  return wait;
}

// Called once the phone is confirmed at the address, so a later foreign answer there starts again
// at the shortest wait.
void end_hold_off(const std::string& udid, const ip::address& at) {
  std::lock_guard lock(g_holds_mu);
  g_holds.erase({udid, at});
}

vz::Task<vz::Result<ostrel::PairingFile>> read_pairing(std::string udid) {
  VZ_CO_TRY(auto conn, co_await open_mux());
  co_return co_await ostrel::with_limit(conn.read_pair_record(udid), phone_clock::scaled(kMuxLimit));
}

}  // namespace

std::string wifi_reach_message(WifiReachFailure f) {
  switch (f) {
    case WifiReachFailure::NotFound:
      return "Zozevadir can't find your iPhone on this Wi-Fi, so unlock it, check it's on the same Wi-Fi as this "
             "computer, and try again.";
    case WifiReachFailure::NoAnswer:
      return "Your iPhone is on this Wi-Fi but didn't answer Zozevadir, so unlock it, keep the screen on and try again.";
    case WifiReachFailure::Forgotten:
      return "Your iPhone forgot this computer, so plug it in, unlock it and tap Trust.";
  }
  return {};
}

// Tries to open the lockdown port and closes it again without sending anything. Refused and
// Unreachable are kept apart from silence because the local-network verdict counts them; other
// errors are taken as TimedOut.
vz::Task<ProbeOutcome> probe_lockdown_port(ip::address address) {
  ip::tcp::socket s(co_await asio::this_coro::executor);
  auto ec = co_await vz::with_timeout(connect_socket(s, ip::tcp::endpoint(address, kLockdownPort)),
                                      phone_clock::scaled(kProbeLimit));
  // An empty optional means that the time limit ran out; otherwise it holds the error code of the
  // connect.
  if (!ec) co_return ProbeOutcome::TimedOut;
  if (!*ec) {
    boost::system::error_code ignored;
    s.close(ignored);
    co_return ProbeOutcome::Connected;
  }
  if (*ec == asio::error::connection_refused) co_return ProbeOutcome::Refused;
  if (*ec == asio::error::host_unreachable) co_return ProbeOutcome::Unreachable;
  co_return ProbeOutcome::TimedOut;
}

// Brings the spellings of a MAC address to one form, so that they can be compared as strings.
// Colons and dashes both separate, letters become lower case, and a one-digit group gains a zero:
// "A" becomes "0a".
std::optional<std::string> normalize_mac(std::string_view text) {
  std::string t = trim(text);
  std::vector<std::string> parts(1);
  for (char c : t) {
    if (c == ':' || c == '-') parts.emplace_back();
    else parts.back() += c;
  }
  if (parts.size() != 6) return std::nullopt;
  std::string out;
  for (auto& p : parts) {
    // Doubled, leading or trailing separators show up here as empty groups.
    if (p.empty() || p.size() > 2) return std::nullopt;
    for (char c : p)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (!out.empty()) out += ':';
    out += ascii_lower(p.size() == 1 ? "0" + p : p);
  }
  return out;
}

// Looks at words rather than columns, since the table's layout differs between systems. A line
// counts if it has an IPv4 address and a MAC address; headings and incomplete entries drop out.
std::vector<ArpEntry> parse_arp_table(std::string_view text) {
  std::vector<ArpEntry> out;
  // The line and token views below point into this string, so it has to live as long as the loop.
  std::string decoded = lossy_utf8(text);
  size_t start = 0;
  while (start < decoded.size()) {
    size_t end = decoded.find('\n', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view line = std::string_view(decoded).substr(start, end - start);
    start = end + 1;
    std::optional<ip::address_v4> address;
    std::optional<std::string> mac;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      std::string_view token = line.substr(i, j - i);
      i = j;
      while (!token.empty() && (token.front() == '(' || token.front() == ')')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == '(' || token.back() == ')')) token.remove_suffix(1);
      if (token.empty()) continue;
      boost::system::error_code ec;
      auto a = ip::make_address_v4(std::string(token), ec);
      // The first IPv4 address on a line is taken. A second one goes on to normalize_mac, which
      // rejects it.
      if (!ec && !address) {
        address = a;
        continue;
      }
      if (!mac) mac = normalize_mac(token);
    }
    if (!address || !mac) continue;
    if (*mac == "ff:ff:ff:ff:ff:ff") continue;
    unsigned first = address->to_bytes()[0];
    // 224 to 239 is the IPv4 multicast range, where no single host answers.
    if (first >= 224 && first <= 239) continue;
    if (*address == ip::address_v4::broadcast()) continue;
    out.push_back({*address, *mac});
  }
  return out;
}

// Lists the hosts to try on the computer's networks, at most kSweepCap in total, without the
// network, broadcast and own addresses.
std::vector<ip::address_v4> sweep_addresses(const std::vector<LanSubnet>& subnets) {
  std::vector<ip::address_v4> out;
  size_t generated = 0;
  for (const auto& s : subnets) {
    // A /31 or /32 has no hosts between its network and broadcast addresses.
    if (s.prefix > 30) continue;
    // A /16 is treated as a /22 and gives 1021 hosts, this computer left out; a /24 stays as it is
    // and gives 253.
    unsigned prefix = std::max(s.prefix, kSweepFloor);
    uint32_t mask = mask_of(prefix);
    uint32_t self = s.address.to_uint();
    uint32_t network = self & mask;
    uint32_t broadcast = network | ~mask;
    std::vector<ip::address_v4> hosts;
    for (uint32_t a = network + 1; a < broadcast; ++a)
      if (a != self) hosts.emplace_back(a);
    // Addresses that share the computer's first three bytes go first, so they are probed earliest
    // and survive the cap.
    std::stable_partition(hosts.begin(), hosts.end(),
                          [&](const ip::address_v4& a) { return (a.to_uint() >> 8) == (self >> 8); });
    // Three /22 networks give 1021 hosts each: the first two use 2042 of the 2048 places and the
    // third gets the remaining 6.
    size_t room = kSweepCap > generated ? kSweepCap - generated : 0;
    generated += hosts.size();
    if (hosts.size() > room) hosts.resize(room);
    out.insert(out.end(), hosts.begin(), hosts.end());
  }
  return out;
}

std::optional<std::string> local_network_verdict(const std::vector<ProbeOutcome>& outcomes) {
  size_t unreachable = 0;
  for (auto o : outcomes) {
    // A single connection or refusal proves that packets reach other hosts, whatever the rest say.
    if (o == ProbeOutcome::Connected || o == ProbeOutcome::Refused) return std::string("ok");
    if (o == ProbeOutcome::Unreachable) ++unreachable;
  }
  // Needs 8 probes and nine tenths of them unreachable, in whole numbers: 9 of 10 is enough (90 >=
  // 90), 7 of 8 is not (70 < 72). Anything less stays undecided.
  if (outcomes.size() >= 8 && 10 * unreachable >= 9 * outcomes.size()) return std::string("denied");
  return std::nullopt;
}

std::optional<std::string> local_network_state() {
  std::lock_guard lock(g_local_network_mu);
  return g_local_network;
}

void reset_local_network_for_tests() {
  std::lock_guard lock(g_local_network_mu);
  g_local_network.reset();
}

void set_reach_sources_for_tests(std::optional<ReachSources> sources) {
  std::lock_guard lock(g_sources_mu);
  g_sources = std::move(sources);
}

// Without `search` the saved address and the announced ones are tried; with it the ARP table and a
// sweep of the subnets follow.
vz::Task<vz::Result<Phone>> reach_phone_on_wifi(AppState& state, std::string udid, bool search) {
  // 1. The pairing record.
  auto pairing = co_await read_pairing(udid);
  if (!pairing) co_return failure(WifiReachFailure::NotFound);
  note_paired_phone(state, udid, *pairing);

  // 2. The saved address.
  std::optional<ip::address> saved = state.wireless_list.with([&](const Wireless& w) -> std::optional<ip::address> {
    for (const auto& d : w.devices) {
      // The first entry for this phone that has an address decides; if that text does not parse,
      // there is no saved address.
      if (!same_udid(d.udid, udid) || !d.lastIp) continue;
      boost::system::error_code ec;
      auto a = ip::make_address(*d.lastIp, ec);
      if (!ec) return a;
      return std::nullopt;
    }
    return std::nullopt;
  });

  // 3. The announcements: every address of every fresh one that matches
  // the phone, those that carry its tag first (anyone on the link can
  // announce its MAC address, under a name that comes first), then the
  // fresh addresses that earlier resolutions of them gave (another host
  // may announce the phone's very name, in turns with it).
  std::vector<ip::address> tagged, named, earlier;
  auto now = phone_clock::now();
  auto fresh = [&](phone_clock::Clock::time_point at) {
    return std::chrono::duration_cast<seconds>(now - at) < kSightingFresh;
  };
  state.wifi_sightings->with([&](const auto& table) {
    for (const auto& [name, s] : table) {
      if (!fresh(s.seen_at)) continue;
      if (!ostrel::mdns::sighting_matches_phone(*pairing, s)) continue;
      auto& list = ostrel::mdns::sighting_tag_matches_phone(*pairing, s) ? tagged : named;
      for (const auto& at : ostrel::mdns::sighting_addresses(s)) add_candidate(list, at);
      // Earlier addresses are put into a temporary sighting so that they pass through
      // sighting_addresses just as current ones do.
      ostrel::mdns::WifiSighting before;
      for (const auto& [at, when] : s.earlier)
        if (fresh(when)) before.addresses.push_back(at);
      for (const auto& at : ostrel::mdns::sighting_addresses(before)) add_candidate(earlier, at);
    }
  });

  // 4. Candidates.
  std::vector<ip::address> candidates;
  if (saved) add_candidate(candidates, *saved);
  // The order of the lists is the order in which addresses are probed and later confirmed.
  for (const auto* list : {&tagged, &named, &earlier})
    for (const auto& a : *list) add_candidate(candidates, a);
  if (search) {
    auto subnets = current_subnets();
    auto arp = parse_arp_table(current_arp_table());
    auto in_lan = [&](const ArpEntry& e) {
      // With no known subnet the ARP entries cannot be filtered, so all of them are let through.
      return subnets.empty() || std::any_of(subnets.begin(), subnets.end(), [&](const LanSubnet& s) { return in_subnet(e.address, s); });
    };
    auto mac = normalize_mac(pairing->wifi_mac_address);
    // Entries with the phone's own MAC address go ahead of the other neighbours. A MAC address
    // that does not parse adds nothing here, and the next loop still takes every entry in the LAN.
    for (const auto& e : arp)
      if (mac && e.mac == *mac && in_lan(e)) add_candidate(candidates, e.address);
    for (const auto& e : arp)
      if (in_lan(e)) add_candidate(candidates, e.address);
    if (!subnets.empty())
      for (const auto& a : sweep_addresses(subnets)) add_candidate(candidates, a);
  }

  // 5. Probes, in batches.
  std::vector<ProbeOutcome> outcomes;
  // The probes inherit this strand from probe_batch, and their shared counter relies on it, having
  // no lock of its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  for (size_t start = 0; start < candidates.size(); start += kBatch) {
    std::vector<ip::address> batch(candidates.begin() + static_cast<long>(start),
                                   candidates.begin() + static_cast<long>(std::min(candidates.size(), start + kBatch)));
    auto got = co_await asio::co_spawn(strand, probe_batch(std::move(batch)), asio::use_awaitable);
    // Appended batch by batch, so outcomes[i] always belongs to candidates[i], which the loop
    // below depends on.
    outcomes.insert(outcomes.end(), got.begin(), got.end());
  }
  std::vector<ip::address> answering;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (outcomes[i] == ProbeOutcome::Connected) answering.push_back(candidates[i]);

  // 6. The local-network verdict.
  store_verdict(outcomes);

  // 7. Confirmation.
  std::optional<WifiReachFailure> why;
  std::optional<ostrel::TcpProvider> confirmed;
  for (const auto& address : answering) {
    // Skipping a held address leaves `why` alone, so a search that meets nothing else ends as
    // NotFound.
    if (held_off(udid, address)) continue;
    ostrel::TcpProvider provider(address, std::nullopt, *pairing, kProgramLabel);
    provider.set_limit(phone_clock::scaled(kConfirmLimit));
    // Limits connecting, session and id check together, so one slow host delays the next address
    // by 6 s at most, before scaling.
    auto outcome = co_await vz::with_timeout(confirm_at(provider, *pairing, udid), phone_clock::scaled(kConfirmLimit));
    Confirmation c = outcome ? outcome->outcome : Confirmation::NoAnswer;
    if (c == Confirmation::Confirmed) {
      end_hold_off(udid, address);
      confirmed.emplace(std::move(provider));
      break;
    }
    if (c == Confirmation::Foreign) {
      const seconds wait = hold_off(udid, address);
      // Present whenever the outcome is Foreign, because foreign_or sets the two together.
      const vz::Error& e = *outcome->why;
      if (refusal_said_first(fmt::format("reach:{}:{}", udid, address.to_string()), e))
        vz::log::warn(kReachTarget, "what answers at {}, where the iPhone {} was looked for, is no iPhone, so it is "
                      "left alone for {} s or more: {}", address.to_string(), udid, wait.count(), ostrel::debug_text(e));
      continue;
    }
    if (c == Confirmation::Forgotten) why = WifiReachFailure::Forgotten;
    // Forgotten outranks NoAnswer in whichever order the addresses come, since it tells the user
    // what to do. Hosts that did not connect or were another phone change nothing.
    if (c == Confirmation::NoAnswer && why != WifiReachFailure::Forgotten) why = WifiReachFailure::NoAnswer;
  }
  if (!confirmed) co_return failure(why.value_or(WifiReachFailure::NotFound));
  ip::address at = confirmed->addr();
  // The short limit was meant for trying out addresses; the steps below work with the default one.
  confirmed->set_limit(ostrel::kDefaultConnectLimit);

  // 8. The saved address; the browse trusts the phone's announcements from there.
  note_device_address(state, udid, at);
  note_phone_verified(state, udid, at);
  if (!saved || *saved != at)
    vz::log::info(kDevicesTarget, "found the iPhone on the Wi-Fi at a new address, outbound only");

  // 9. Wi-Fi settings, once per run and phone.
  if (note_once(state, "network:" + udid)) {
    // A failure is logged and the search goes on, since the phone has already been confirmed.
    auto refreshed = co_await enable_wifi_connections(*confirmed, phone_clock::scaled(kRefreshLimit));
    if (!refreshed)
      vz::log::info(kDevicesTarget, "could not refresh Wi-Fi settings over the Wi-Fi: {}", refreshed.error().message());
  }

  // 10. The phone's details.
  auto phone = co_await ostrel::with_limit(read_mux_phone(*confirmed, udid, kNetwork, true),
                                           phone_clock::scaled(kDetailLimit));
  // The address was noted in step 8, so a phone that falls silent here can still be tried there
  // first next time.
  if (!phone) co_return failure(WifiReachFailure::NoAnswer);
  phone->address = at;
  co_return std::move(*phone);
}

}  // namespace velto_zozevadir_lib
