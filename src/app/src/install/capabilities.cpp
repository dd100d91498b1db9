// App capabilities: requested in the app's Info.plist, turned on for its App
// ID through Apple's JSON API, reported back into the Info.plist.
#include "app/install/capabilities.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "app/errors.hpp"
#include "app/install/account.hpp"
#include "app/text.hpp"
#include "tandril/dev/app_ids.hpp"
#include "vz/json.hpp"
#include "vz/log.hpp"
#include "vz/plist.hpp"
#include "vz/utf8.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr std::string_view kTarget = "velto_zozevadir_lib::capabilities";

constexpr std::string_view kKnown[] = {"HEALTHKIT", "PUSH_NOTIFICATIONS", "NFC_TAG_READING",
                                       "APPLE_ID_AUTH", "WEATHERKIT", "SIRIKIT",
                                       "HOMEKIT", "ICLOUD", "INCREASED_MEMORY_LIMIT"};
constexpr std::string_view kDefaultSet[] = {"HEALTHKIT", "NFC_TAG_READING", "HOMEKIT"};

template <size_t N>
bool in(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

std::string body_for(const tandril::dev::DeveloperTeam& team, const tandril::dev::AppId& app_id,
                     const std::string& name, std::string_view capability) {
  vz::Json cap = {{"type", "bundleIdCapabilities"},
                  {"attributes", {{"enabled", true}, {"settings", vz::Json::array()}}},
                  {"relationships", {{"capability", {{"data", {{"type", "capabilities"}, {"id", capability}}}}}}}};
  vz::Json body = {{"data",
                    {{"type", "bundleIds"},
                     {"id", app_id.app_id_id},
                     {"attributes",
                      {{"hasExclusiveManagedCapabilities", false},
                       {"teamId", team.team_id},
                       {"bundleType", "bundle"},
                       {"identifier", app_id.identifier},
                       {"seedId", team.team_id},
                       {"name", name}}},
                     {"relationships", {{"bundleIdCapabilities", {{"data", vz::Json::array({cap})}}}}}}}};
  return body.dump();
}

// Every reason in the report is cut to its first 200 characters, the cut a
// body that is not JSON always had: Apple's answers and transport errors
// are unbounded, and the Info.plist that holds them is not.
constexpr size_t kReasonChars = 200;

// `text` as a reason: its first characters, each one text XML cannot hold
// as U+FFFD, so that the report can be written in either form.
std::string reason_text(std::string_view text) {
  std::u32string chars = utf8_decode(text);
  if (chars.size() > kReasonChars) chars.resize(kReasonChars);
  return vz::plist_xml_held_text(utf8_encode(chars));
}

using Report = std::vector<std::pair<std::string, std::string>>;
using Entries = std::vector<std::pair<std::string, vz::Plist>>;

// The report keeps the place of a capability's first outcome.
void put(Report& report, const std::string& key, std::string value) {
  for (auto& [k, v] : report)
    if (k == key) {
      v = std::move(value);
      return;
    }
  report.emplace_back(key, std::move(value));
}

// The known capabilities the app's Info.plist asks for, in its order, that
// the mode lets through.
std::vector<std::string> wanted_capabilities(const std::filesystem::path& app_dir) {
  std::vector<std::string> wanted;
  if (auto info = read_info_plist(app_dir / "Info.plist")) {
    const vz::Plist* caps = info->find("VeltoCapabilities");
    if (caps && caps->as_array())
      for (const auto& c : *caps->as_array())
        if (c.as_string() && in(kKnown, *c.as_string())) wanted.push_back(*c.as_string());
  }
  switch (capabilities_mode()) {
    case CapabilitiesMode::Off: wanted.clear(); break;
    case CapabilitiesMode::Default:
      std::erase_if(wanted, [](const std::string& c) { return !in(kDefaultSet, c); });
      break;
    case CapabilitiesMode::All: break;
  }
  return wanted;
}

// What goes into the app's own Info.plist: the app group and, when anything
// was asked for, the report.
Entries app_entries(const std::string& group, bool asked, const Report& report) {
  Entries entries = {{"VeltoAppGroup", vz::Plist(group)}};
  if (asked) {
    vz::PlistDict r;
    for (const auto& [k, v] : report) r.set(k, vz::Plist(v));
    entries.emplace_back("VeltoCapabilityReport", vz::Plist(std::move(r)));
  }
  return entries;
}

// The entries merged into the property list at `file`; nothing for a file
// that cannot be read as a dictionary.
std::optional<vz::PlistDict> merged(const std::filesystem::path& file, const Entries& entries) {
  auto dict = read_info_plist(file);
  if (!dict) return std::nullopt;
  for (const auto& [k, v] : entries) dict->set(k, v);
  return dict;
}

// Signed without them, the app would lack what it asked for and nobody
// would know why. A list that cannot be written back as it must be (too
// large, text XML cannot hold) is the app's; anything else the disk's.
vz::Status not_written(const vz::Error& why) {
  vz::log::warn(kTarget, "capabilities: Info.plist not written: {}", why.message());
  return user_error(why.find_kind<vz::PlistError>() ? Sentence::IncompleteApp : Sentence::ComputerDiskFull);
}

// As write_info_plist_entries, without writing.
vz::Status check_info_plist_entries(const std::filesystem::path& file, const Entries& entries) {
  auto dict = merged(file, entries);
  if (!dict) return vz::ok();
  auto bytes = info_plist_bytes(file, *dict);
  return bytes ? vz::ok() : not_written(bytes.error());
}

// `step` with the app's entries on its Info.plist, then with the app group
// on that of every entry of its PlugIns folder.
vz::Status each_info_plist(const std::filesystem::path& app_dir, const std::string& group, const Entries& entries,
                           vz::Status (*step)(const std::filesystem::path&, const Entries&)) {
  VZ_TRY_STATUS(step(app_dir / "Info.plist", entries));
  std::error_code ec;
  std::filesystem::directory_iterator it(app_dir / "PlugIns", ec), end;
  if (ec) return vz::ok();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    VZ_TRY_STATUS(step(it->path() / "Info.plist", {{"VeltoAppGroup", vz::Plist(group)}}));
  }
  return vz::ok();
}

}  // namespace

CapabilitiesMode capabilities_mode() {
  const char* v = std::getenv("VELTO_ZOZEVADIR_CAPABILITIES");
  if (!v || !vz::is_valid_utf8(v)) return CapabilitiesMode::Default;
  std::string t = utf8_encode(trim_white_space(utf8_decode(v)));
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "off") return CapabilitiesMode::Off;
  if (t == "on") return CapabilitiesMode::All;
  return CapabilitiesMode::Default;
}

std::string capability_outcome(long status, std::string_view body) {
  if (status >= 200 && status <= 299) return "on";
  std::string text = vz::lossy_utf8(body);
  std::optional<std::string> reason;
  auto json = vz::Json::parse(text, nullptr, false);
  if (!json.is_discarded() && json.is_object()) {
    auto it = json.find("errors");
    if (it != json.end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
      const auto& first = (*it)[0];
      if (first.contains("detail")) {
        if (first["detail"].is_string()) reason = first["detail"].get<std::string>();
      } else if (first.contains("title") && first["title"].is_string()) {
        reason = first["title"].get<std::string>();
      }
    }
  }
  return std::to_string(status) + ": " + reason_text(reason ? *reason : text);
}

vz::Status write_info_plist_entries(const std::filesystem::path& file, const Entries& entries) {
  auto dict = merged(file, entries);
  if (!dict) return vz::ok();
  auto w = write_info_plist(file, *dict);
  return w ? vz::ok() : not_written(w.error());
}

vz::Status check_capabilities_fit(const std::filesystem::path& app_dir, const std::string& bundle_id,
                                  const std::string& team_id) {
  const std::vector<std::string> wanted = wanted_capabilities(app_dir);
  const std::string group = "group." + bundle_id + "." + team_id;
  // Every outcome as long as any can be: the widest status (longer than
  // "not sent") and a whole reason of the character that takes the most
  // room in each form, "&" in XML ("&amp;"), one beyond U+FFFF in the binary
  // form (two UTF-16 units). What takes both takes whatever Apple answers.
  for (std::string_view widest : {std::string_view("&"), std::string_view("\U00010000")}) {
    std::string longest = std::to_string(std::numeric_limits<long>::min()) + ": ";
    for (size_t i = 0; i < kReasonChars; ++i) longest += widest;
    Report report;
    for (const auto& c : wanted) put(report, c, longest);
    VZ_TRY_STATUS(each_info_plist(app_dir, group, app_entries(group, !wanted.empty(), report), check_info_plist_entries));
    if (wanted.empty()) break;
  }
  return vz::ok();
}

vz::Task<vz::Status> apply_capabilities(std::filesystem::path app_dir, std::string bundle_id, std::string display_name,
                                  const tandril::dev::DeveloperSession& session,
                                  const tandril::dev::DeveloperTeam& team) {
  const std::string app_id_text = bundle_id + "." + team.team_id;
  const std::string group = "group." + app_id_text;

  const std::vector<std::string> wanted = wanted_capabilities(app_dir);
  // An App ID registered and capabilities turned on for an app whose
  // Info.plists cannot take the outcome would be spent for nothing.
  if (!wanted.empty()) VZ_CO_TRY_STATUS(check_capabilities_fit(app_dir, bundle_id, team.team_id));
  Report report;
  if (!wanted.empty()) {
    std::optional<tandril::dev::AppId> app_id;
    std::optional<vz::Error> failure;
    auto listed = co_await tandril::dev::app_ids::list_app_ids(session, team);
    if (!listed) {
      failure = listed.error();
    } else {
      for (const auto& a : listed->app_ids)
        if (a.identifier == app_id_text) {
          app_id = a;
          break;
        }
      if (!app_id) {
        auto added = co_await tandril::dev::app_ids::add_app_id(session, team, app_id_text, display_name);
        if (added) app_id = std::move(*added);
        else failure = added.error();
      }
    }
    if (!app_id) {
      vz::log::warn(kTarget, "capabilities: no App ID: {}", failure ? failure->message() : "");
      for (const auto& c : wanted) put(report, c, "no App ID");
    } else {
      for (const auto& c : wanted) {
        std::string outcome;
        auto headers = co_await session.request_headers();
        if (!headers) {
          outcome = "no Apple session";
        } else {
          headers->set("Content-Type", "application/vnd.api+json");
          headers->set("Accept", "application/vnd.api+json");
          session.note_change("updateAppId");
          auto request =
              session.grandslam->patch(tandril::dev::app_ids::bundle_id_url(session.services_base, app_id->app_id_id));
          if (!request) {
            outcome = "request not built";
          } else {
            request->headers.merge(*headers);
            request->body = body_for(team, *app_id, display_name, c);
            auto reply = co_await session.grandslam->send(std::move(*request));
            if (!reply) outcome = "not sent: " + reason_text(reply.error().message());
            else outcome = capability_outcome(reply->status, reply->body);
          }
        }
        vz::log::info(kTarget, "capability {}: {}", c, outcome);
        put(report, c, std::move(outcome));
      }
    }
  }
  co_return each_info_plist(app_dir, group, app_entries(group, !wanted.empty(), report), write_info_plist_entries);
}

}  // namespace velto_zozevadir_lib
