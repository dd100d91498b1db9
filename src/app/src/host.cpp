/*
 * Decides whether this Mac should be updated before it works with an iPhone on a given iOS
 * version. check_host gathers facts with command-line tools and property lists, keeps them in
 * g_facts for a while, passes them to the pure host_status and turns its verdict into a yes or no.
 * The middle verdict, MayNeedUpdate, is a yes just while a sign left by note_mac_update_sign is
 * fresh. Facts, sign and hooks each have their own mutex; no two are held together, and none is
 * held while a tool runs. Replacing a hook leaves cached facts in place until they expire or
 * forget_host_facts is called.
 */
#include "app/host.hpp"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "app/clock.hpp"
#include "app/text.hpp"
#include "platform/process.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"
#include "vz/plist.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr std::string_view kTarget = "velto_zozevadir_lib::host";
constexpr auto kFactsLife = std::chrono::seconds(60);
// A sign exactly this old, after phone_clock::scaled, no longer counts, because the comparison is
// strict.
constexpr auto kSignLife = std::chrono::seconds(600);

struct CachedFacts {
  HostFacts facts;
  phone_clock::Clock::time_point read_at;
};

std::mutex g_facts_mu;
std::optional<CachedFacts> g_facts;

std::mutex g_sign_mu;
std::optional<phone_clock::Clock::time_point> g_sign;

// Guards both g_runner and g_files. An empty g_runner means that real programs are run.
std::mutex g_hooks_mu;
ToolRunner g_runner;
std::vector<std::string> g_files = {
    "/Library/Apple/System/Library/PrivateFrameworks/MobileDevice.framework/Versions/A/Resources/version.plist",
    "/System/Library/PrivateFrameworks/MobileDevice.framework/Versions/A/Resources/version.plist",
};

// A decimal that fits 32 bits, with one optional leading "+".
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first file that yields a text under one of the keys wins, so the order of `files` matters.
// Files that are missing, unparsable or lack the keys are passed over. The result goes into the
// log line and plays no part in host_status.
std::optional<std::string> mobile_device_version(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    auto bytes = vz::read_file(f);
    if (!bytes) continue;
    auto plist = vz::parse_plist(*bytes);
    if (!plist) continue;
    const auto* dict = plist->as_dict();
    if (!dict) continue;
    for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion", "SourceVersion"}) {
      const vz::Plist* v = dict->find(key);
      if (v && v->as_string()) return *v->as_string();
    }
  }
  return std::nullopt;
}

std::string optional_form(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

}  // namespace

const char* host_status_name(HostStatus s) {
  switch (s) {
    case HostStatus::Fine: return "Fine";
    case HostStatus::MayNeedUpdate: return "MayNeedUpdate";
    case HostStatus::NeedsUpdate: return "NeedsUpdate";
  }
  return "Fine";
}

std::optional<ToolOutput> run_tool_output(const std::string& program, const std::vector<std::string>& args) {
  ToolRunner runner;
  {
    // The runner is copied under the lock and called after it is released, so a slow runner does
    // not block the setters and one that calls a setter does not deadlock.
    std::lock_guard lock(g_hooks_mu);
    runner = g_runner;
  }
  if (runner) return runner(program, args);
  auto r = vz::platform::run_program(program, args, std::chrono::seconds(5));
  if (!r) return std::nullopt;
  return ToolOutput{r->success, trim(lossy_utf8(r->out))};
}

// Takes the number before the first dot: "17.4.1" gives 17, and "26" without a dot gives 26.
std::optional<uint32_t> parse_version(std::string_view version) {
  return parse_u32(version.substr(0, version.find('.')));
}

HostStatus host_status(const HostFacts& facts, std::string_view ios_version) {
  if (facts.updater_running) return HostStatus::NeedsUpdate;
  // An unreadable iOS version becomes 0, which the range check below turns into Fine.
  uint32_t phone = parse_version(ios_version).value_or(0);
  auto in_ranges = [](uint64_t n) { return (n >= 14 && n <= 18) || n >= 26; };
  // iOS 14 to 18 map to 2020 to 2024, and iOS 26 to 2025.
  uint64_t phone_year = phone >= 14 && phone <= 18 ? phone + 2006ull : phone + 1999ull;
  if (!facts.macos) return HostStatus::Fine;
  auto mac = parse_version(trim(*facts.macos));
  if (!mac) return HostStatus::Fine;
  uint64_t mapped;
  // Puts macOS on the iOS number scale: 11 to 15 become 14 to 18, and 26 onwards stays as it is.
  if (*mac >= 11 && *mac <= 15) mapped = *mac + 3ull;
  else if (*mac >= 26) mapped = *mac;
  else return HostStatus::Fine;
  if (!in_ranges(phone) || !in_ranges(mapped)) return HostStatus::Fine;
  // One year later than the phone's formula gives for the same number, so matching releases are
  // Fine. With iOS 26 (2025), macOS 15 maps to 18 and 2025, which is MayNeedUpdate; macOS 14 gives
  // 2024, which is NeedsUpdate.
  uint64_t mac_year = mapped <= 18 ? mapped + 2007 : mapped + 2000;
  if (phone_year > mac_year) return HostStatus::NeedsUpdate;
  if (phone_year == mac_year) return HostStatus::MayNeedUpdate;
  return HostStatus::Fine;
}

bool check_host(std::string_view ios_version) {
  auto now = phone_clock::now();
  std::optional<HostFacts> facts;
  {
    std::lock_guard lock(g_facts_mu);
    if (g_facts && now - g_facts->read_at < phone_clock::scaled(kFactsLife)) facts = g_facts->facts;
  }
  if (!facts) {
    HostFacts fresh;
    // When this fails or prints nothing, macos stays unset and host_status can then answer
    // NeedsUpdate for a running updater alone.
    if (auto v = run_tool_output("/usr/bin/sw_vers", {"-productVersion"}); v && v->success && !v->out.empty()) {
      fresh.macos = v->out;
    }
    std::vector<std::string> files;
    {
      std::lock_guard lock(g_hooks_mu);
      files = g_files;
    }
    fresh.mobile_device = mobile_device_version(files);
    auto p = run_tool_output("/usr/bin/pgrep", {"-x", "MobileDeviceUpdater"});
    fresh.updater_running = p && p->success;
    std::lock_guard lock(g_facts_mu);
    // The age counts from the end of the gathering, so slow tools do not shorten the life of the
    // facts.
    g_facts = CachedFacts{fresh, phone_clock::now()};
    facts = fresh;
  }
  HostStatus status = host_status(*facts, ios_version);
  if (status != HostStatus::Fine) {
    vz::log::info(kTarget, "macOS {} (MobileDevice {}) with iOS {}: {}", optional_form(facts->macos),
                  optional_form(facts->mobile_device), ios_version, host_status_name(status));
  }
  if (status == HostStatus::NeedsUpdate) return true;
  if (status == HostStatus::MayNeedUpdate) {
    std::lock_guard lock(g_sign_mu);
    return g_sign && phone_clock::now() - *g_sign < phone_clock::scaled(kSignLife);
  }
  return false;
}

// The text is just logged; what is kept is the time, and each call renews it.
void note_mac_update_sign(const std::string& text) {
  vz::log::info(kTarget, "a sign this Mac may need an update to reach the iPhone: {}", text);
  std::lock_guard lock(g_sign_mu);
  g_sign = phone_clock::now();
}

void set_host_tool_runner(ToolRunner runner) {
  std::lock_guard lock(g_hooks_mu);
  g_runner = std::move(runner);
}

void set_host_version_files(std::vector<std::string> files) {
  std::lock_guard lock(g_hooks_mu);
  g_files = std::move(files);
}

void forget_host_facts() {
  {
    std::lock_guard lock(g_facts_mu);
    g_facts.reset();
  }
  std::lock_guard lock(g_sign_mu);
  g_sign.reset();
}

}  // namespace velto_zozevadir_lib
