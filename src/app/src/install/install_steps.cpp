// Step deadlines, finding the phone, package and profile facts, and the free
// Apple ID limits of the install job.
#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/chrono.h>
#include <zip.h>

#include "app/install/account.hpp"
#include "app/install/install.hpp"
#include "app/phones/devices.hpp"
#include "app/state.hpp"
#include "app/wireless.hpp"
#include "vz/fs.hpp"
#include "vz/plist.hpp"

namespace velto_zozevadir_lib {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added step. The final return only serves values outside the enum.
const char* install_step_name(InstallStep step) {
  switch (step) {
    case InstallStep::FindPhone: return "FindPhone";
    case InstallStep::Trust: return "Trust";
    case InstallStep::Download: return "Download";
    case InstallStep::SignIn: return "SignIn";
    case InstallStep::Sign: return "Sign";
    case InstallStep::Copy: return "Copy";
  }
  return "FindPhone";
}

// The Copy sentence is the same one copy_install_check gives when its last try runs out of time.
std::string step_timeout_sentence(InstallStep step) {
  switch (step) {
    case InstallStep::FindPhone: return sentence(Sentence::FindPhoneTimeout);
    case InstallStep::Trust: return sentence(Sentence::TrustTimeout);
    case InstallStep::Download: return sentence(Sentence::DownloadStalled);
    case InstallStep::SignIn: return sentence(Sentence::SignInTimeout);
    case InstallStep::Sign: return sentence(Sentence::SignTimeout);
    case InstallStep::Copy: return sentence(Sentence::CopyTimeout);
  }
  return sentence(Sentence::SomethingWentWrong);
}

// Plain, unscaled limits; the copy scales its own through phone_clock. Copy's 900 seconds hold for
// a single try, so two tries may take 1800 seconds plus the pause and the new search between them.
std::chrono::seconds step_deadline(InstallStep step) {
  switch (step) {
    case InstallStep::FindPhone: return std::chrono::seconds(90);
    case InstallStep::Trust: return std::chrono::seconds(200);
    case InstallStep::Download: return std::chrono::seconds(60);
    case InstallStep::SignIn: return std::chrono::seconds(720);
    case InstallStep::Sign: return std::chrono::seconds(600);
    case InstallStep::Copy: return std::chrono::seconds(900);
  }
  return std::chrono::seconds(90);
}

const char* app_presence_name(AppPresence::Kind kind) {
  switch (kind) {
    case AppPresence::OnPhone: return "OnPhone";
    case AppPresence::Missing: return "Missing";
    case AppPresence::Unchecked: return "Unchecked";
  }
  return "Unchecked";
}

// ---- Finding the phone ----

namespace {

constexpr const char* kCannotSeePhones =
    "This Mac is not letting Zozevadir see iPhones right now, so restart it and plug your iPhone in again.";
constexpr const char* kNotConnected = "That iPhone is not connected, so plug it in with a cable and try again.";
constexpr const char* kMoreThanOne =
    "More than one iPhone is connected, so unplug the ones you do not want to use.";
constexpr const char* kNoPhone =
    "No iPhone is connected, so plug your iPhone into this computer with a cable and unlock it.";

// Connected phones win over saved Wi-Fi ones. With a udid, only that phone will do, and Wi-Fi is
// tried only if the phone was saved as enabled for it. Without one, the choice must be
// unambiguous: exactly one connected phone, or none connected and exactly one saved.
vz::Task<vz::Result<Phone>> search_phone(AppState& state, std::optional<std::string> udid) {
  auto listed = co_await read_phones(state);
  // A failed listing is kept apart from an empty one, since replugging the cable alone may not
  // help when the computer cannot list phones at all.
  if (!listed) co_return user_error(kCannotSeePhones);
  std::vector<Phone> phones = std::move(*listed);
  if (udid) {
    for (auto& p : phones)
      if (p.udid == *udid) co_return std::move(p);
    auto saved = wifi_enabled_phones(state);
    if (std::find(saved.begin(), saved.end(), *udid) != saved.end()) co_return co_await find_phone_on_wifi(*udid, state);
    co_return user_error(kNotConnected);
  }
  if (phones.size() == 1) co_return std::move(phones.front());
  if (phones.size() > 1) co_return user_error(kMoreThanOne);
  auto saved = wifi_enabled_phones(state);
  // With two or more saved phones there is no way to tell which one is meant, so the user is asked
  // for a cable instead.
  if (saved.size() == 1) co_return co_await find_phone_on_wifi(saved.front(), state);
  co_return user_error(kNoPhone);
}

}  // namespace

// One deadline spans the whole search, the Wi-Fi lookup included.
vz::Task<vz::Result<Phone>> find_phone_step(AppState& state, std::optional<std::string> udid) {
  co_return co_await with_step_deadline(InstallStep::FindPhone, step_deadline(InstallStep::FindPhone),
                                        search_phone(state, std::move(udid)));
}

// ---- Facts ----

namespace {

// Accepts "Payload/Demo.app/Info.plist" but not "Payload/Demo.app/PlugIns/X.appex/Info.plist",
// where the rest after the app folder is longer than the bare file name. Nested bundles carry
// their own Info.plist, which must not be taken for the app's.
bool is_main_info_plist(std::string_view name) {
  size_t a = name.find('/');
  if (a == std::string_view::npos || name.substr(0, a) != "Payload") return false;
  size_t b = name.find('/', a + 1);
  if (b == std::string_view::npos) return false;
  std::string_view app = name.substr(a + 1, b - a - 1);
  std::string_view rest = name.substr(b + 1);
  return app.ends_with(".app") && rest == "Info.plist";
}

std::optional<std::string> text_value(const vz::Plist& root, std::string_view key) {
  const vz::Plist* v = root.get(key);
  if (v && v->as_string()) return *v->as_string();
  return std::nullopt;
}

}  // namespace

// Any failure gives nullopt, from an archive that will not open to a value that is not text, so
// callers cannot tell a damaged package from one that states no minimum. The first entry that
// matches decides; later ones are not tried.
std::optional<std::string> read_minimum_os_version(const std::filesystem::path& ipa) {
  int err = 0;
  zip_t* z = zip_open(ipa.c_str(), ZIP_RDONLY, &err);
  if (!z) return std::nullopt;
  std::optional<std::string> out;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name || !is_main_info_plist(name)) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    // The size is checked before the buffer is allocated, so a huge claimed size cannot cause a
    // huge allocation. An entry without a known size is refused too.
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        st.size > kMaxInfoPlistSize)
      break;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) break;
    std::string bytes(static_cast<size_t>(st.size), '\0');
    zip_int64_t got = bytes.empty() ? 0 : zip_fread(f, bytes.data(), bytes.size());
    // One byte more shows an entry longer than its directory says.
    char extra;
    bool longer = zip_fread(f, &extra, 1) > 0;
    // zip_fclose stands first in the chain, so a short read cannot skip the close. The entry
    // counts only if it held exactly as many bytes as its directory entry says.
    bool ok = zip_fclose(f) == 0 && got == static_cast<zip_int64_t>(bytes.size()) && !longer;
    if (!ok) break;
    auto plist = vz::parse_plist(bytes);
    if (plist && plist->is_dict()) out = text_value(*plist, "MinimumOSVersion");
    break;
  }
  // Every break above ends here, which frees the archive. It was only read, so it is discarded
  // rather than closed with a write.
  zip_discard(z);
  return out;
}

// Gives one number per dot-separated piece, and 0 for a piece that is empty, too large for 32 bits
// or not purely digits: "17.4.1" gives 17, 4, 1 and "17.4b" gives 17, 0. The result is never
// empty, as even empty text yields a single 0.
std::vector<uint32_t> version_parts(std::string_view text) {
  std::vector<uint32_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    // std::from_chars does not accept a leading plus, so one is removed here.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // Checking the end pointer rejects pieces that merely start with digits, which from_chars
    // would otherwise accept.
    if (ec != std::errc() || p != piece.data() + piece.size() || piece.empty()) v = 0;
    out.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Compares number by number, not as text, so 17.10 is above 17.9. If either side is blank the
// answer is false: an unknown version does not count as too old.
bool version_is_below(std::string_view phone, std::string_view minimum) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  phone = trim(phone);
  minimum = trim(minimum);
  if (phone.empty() || minimum.empty()) return false;
  auto a = version_parts(phone), b = version_parts(minimum);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // Missing parts count as 0, which makes "17.4" and "17.4.0" equal.
    uint32_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

// Gives nullopt if the profile is missing or unreadable, or has no expiration date.
std::optional<vz::UtcTime> profile_expires_at(const std::filesystem::path& app_dir) {
  auto bytes = vz::read_file(app_dir / "embedded.mobileprovision");
  if (!bytes) return std::nullopt;
  auto dict = profile_plist_slice(*bytes);
  if (!dict) return std::nullopt;
  const vz::Plist* v = dict->find("ExpirationDate");
  if (!v) return std::nullopt;
  return v->as_date();
}

// ---- Free Apple ID limits ----

AppIdQuota next_app_id_free_at(const tandril::dev::ListAppIdsResponse& response, vz::UtcTime now) {
  AppIdQuota q;
  q.app_ids_left = response.available_quantity;
  // Capped before the cast, because a larger unsigned value would turn negative as int64_t.
  if (response.max_quantity)
    q.app_ids_max = static_cast<int64_t>(std::min<uint64_t>(*response.max_quantity, INT64_MAX));
  // Collects every identifier, expired or not, but looks for the earliest expiry still ahead: with
  // now at day 10 and expiries on days 9, 12 and 15, the result is day 12. It stays empty if no
  // date lies in the future.
  for (const auto& id : response.app_ids) {
    q.app_id_identifiers.push_back(id.identifier);
    if (id.expiration_date && *id.expiration_date > now &&
        (!q.next_app_id_at || *id.expiration_date < *q.next_app_id_at))
      q.next_app_id_at = id.expiration_date;
  }
  return q;
}

// Removes the prefix before the bundle id: team "TEAM1" and "TEAM1.com.example.app" give
// "com.example.app". Without a team id, everything up to the first dot is cut. A known team that
// does not match gives nullopt rather than a guess.
std::optional<std::string> bundle_id_from_app_identifier(const ProfileSummary& profile) {
  if (!profile.appId) return std::nullopt;
  const std::string& app = *profile.appId;
  if (!profile.teamId) {
    size_t dot = app.find('.');
    if (dot == std::string::npos) return std::nullopt;
    return app.substr(dot + 1);
  }
  // The dot is part of the prefix, so team "AB" does not match an id that starts with "ABC.".
  std::string prefix = *profile.teamId + ".";
  if (app.starts_with(prefix)) return app.substr(prefix.size());
  return std::nullopt;
}

// Measures the profile's whole validity, from creation to expiry, not the time remaining from now.
// Adding 12 hours rounds to the nearest day: 167 hours give 179 / 24 = 7, and 155 hours give 167 /
// 24 = 6.
std::optional<int64_t> days_left(const ProfileSummary& profile) {
  if (!profile.createdAt || !profile.expiresAt) return std::nullopt;
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(*profile.expiresAt - *profile.createdAt).count();
  return (hours + 12) / 24;
}

namespace {

const char* listed_kind_name(TeamKind kind) { return kind == TeamKind::Paid ? "Paid" : "Free"; }

}  // namespace

// Weighs three hints. The listed kind stands unless quota and profile agree with each other
// against it: listed Paid with a quota of 10 and 7 days becomes Free, but with a quota of 10 and
// 365 days stays Paid. Without a listed kind, a lone hint decides and two that disagree give
// nullopt.
std::optional<TeamKind> resolve_team_kind(std::optional<TeamKind> listed, std::optional<int64_t> max_quantity,
                                          std::optional<int64_t> profile_days) {
  // Unknown carries no information, so it is handled like a kind that was not listed.
  if (listed == TeamKind::Unknown) listed.reset();
  std::optional<TeamKind> by_quota, by_profile;
  if (max_quantity) by_quota = *max_quantity >= 11 ? TeamKind::Paid : TeamKind::Free;
  if (profile_days) by_profile = *profile_days >= 8 ? TeamKind::Paid : TeamKind::Free;
  if (!listed) {
    if (by_quota) return by_profile && *by_profile != *by_quota ? std::nullopt : by_quota;
    return by_profile;
  }
  if (by_quota && by_profile && *by_quota == *by_profile && *by_quota != *listed) {
    vz::log::warn("velto_zozevadir_lib::account", "Apple listed the team as {}, but its quota and profile say {}",
                  listed_kind_name(*listed), listed_kind_name(*by_quota));
    return by_quota;
  }
  return listed;
}

namespace {

// 608400 seconds are 7 days (604800) plus one hour of slack. Both dates must be present, which
// lets count_free_apps read expiresAt without checking it again.
bool is_free_profile(const ProfileSummary& p) {
  return p.createdAt && p.expiresAt && *p.expiresAt - *p.createdAt <= std::chrono::seconds(608400);
}

}  // namespace

// Counts distinct app ids, so several profiles for one app count once. A profile that expires
// exactly now no longer counts.
size_t count_free_apps(const std::vector<ProfileSummary>& profiles, vz::UtcTime now) {
  std::set<std::string> ids;
  for (const auto& p : profiles)
    if (is_free_profile(p) && *p.expiresAt > now && p.appId) ids.insert(*p.appId);
  return ids.size();
}

// An app that already has a live profile is never blocked, since installing it again takes no new
// place. Here a profile without an expiry date still counts as live, and its kind does not matter.
bool free_app_limit_reached(const std::vector<ProfileSummary>& profiles, std::string_view bundle_id,
                            vz::UtcTime now) {
  for (const auto& p : profiles) {
    if (p.expiresAt && *p.expiresAt <= now) continue;
    if (!p.appId) continue;
    const std::string& a = *p.appId;
    // The dot before the match is required: "TEAM1.com.example.app" matches "com.example.app",
    // while "TEAM1.xcom.example.app" does not.
    if (a == bundle_id || (a.size() > bundle_id.size() && a.ends_with(bundle_id) &&
                           a[a.size() - bundle_id.size() - 1] == '.'))
      return false;
  }
  return count_free_apps(profiles, now) >= 3;
}

// An id repeated in needed is counted each time it is missing.
size_t count_missing_app_ids(const std::vector<std::string>& identifiers, const std::vector<std::string>& needed) {
  size_t n = 0;
  for (const auto& id : needed)
    if (std::find(identifiers.begin(), identifiers.end(), id) == identifiers.end()) ++n;
  return n;
}

std::string app_id_limit_message(std::optional<vz::UtcTime> at) {
  if (!at) return sentence(Sentence::FreeAppIdLimit);
  // Cuts the time down to its UTC day, so the date shown may differ from the user's local one
  // close to midnight.
  auto days = std::chrono::floor<std::chrono::days>(*at);
  std::chrono::year_month_day ymd{days};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format(
      "A free Apple ID can register only 10 new apps a week and this one has used them up, so try again on {} {}.",
      kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()));
}

// Records the failure kind on the job and hands the sentence back unchanged, so a caller can set
// both in one expression.
std::string fail_app_id_limit(AppState& state, const std::string& job_id, std::string sentence_text) {
  set_job_failure_kind(state, job_id, failure_code(FailureKind::FreeAppIdLimit));
  return sentence_text;
}

// The real error goes to the log only; the user gets the disk sentence whatever the error text
// says.
std::string disk_write_failure(std::string_view context, std::string_view error_text) {
  vz::log::warn(kInstallTarget, "{}: {}", context, error_text);
  return sentence(Sentence::ComputerDiskFull);
}

std::string plist_write_failure(std::string_view context, std::string_view error_text) {
  return disk_write_failure(context, error_text);
}

}  // namespace velto_zozevadir_lib
