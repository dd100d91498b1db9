// Registering App IDs and the app group, and turning on their features.
#include "tandril/sideload/application.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tandril/error.hpp"
#include "tandril/sideload/special_apps.hpp"
#include "tandril/util/plist.hpp"
#include "vz/log.hpp"

namespace tandril::sideload {

namespace {

constexpr std::string_view kLog = "tandril::sideload::application";

std::string_view is_are(int64_t n) { return n == 1 ? "is" : "are"; }

bool is_registered(const std::vector<dev::AppId>& ids, const std::string& identifier) {
  return std::any_of(ids.begin(), ids.end(), [&](const dev::AppId& a) { return a.identifier == identifier; });
}

// Whether Apple's available count, when it gives one, covers `needed` new App IDs.
vz::Status check_quota(const dev::ListAppIdsResponse& listed, int64_t needed) {
  // Without a count from Apple the shortage can't be judged here, so the check passes and
  // registration goes ahead.
  if (!listed.available_quantity) return vz::ok();
  int64_t available = *listed.available_quantity;
  // A negative count is only logged and lets the request through; a count of 0 is taken at its
  // word and refuses anything needed.
  if (available < 0) {
    vz::log::warn(kLog, "Apple reports a negative number of available app IDs ({}), which shouldn't be possible.",
                  available);
  } else if (available < needed) {
    // With 3 needed and 1 available this reads "3 are required, but only 1 is available."; both
    // verbs follow their own number.
    return message(fmt::format("Not enough available app IDs. {} {} required, but only {} {} available.", needed,
                               is_are(needed), available, is_are(available)));
  }
  return vz::ok();
}

}  // namespace

// The main bundle comes first, then each extension ahead of the extensions inside it. A bundle
// without a string identifier gives an empty entry, so the list is as long as the number of
// bundles visited.
std::vector<std::string> app_id_bundle_identifiers(const Bundle& main) {
  std::vector<std::string> out{main.bundle_identifier().value_or("")};
  for (const Bundle* e : main.all_app_extensions()) out.push_back(e->bundle_identifier().value_or(""));
  return out;
}

// Works in three passes: list what the team has, add what the bundles lack, then list again to get
// the full records. The result follows the order of Apple's second list, not that of the bundles,
// so callers have to match by identifier rather than by position. The bundles must already carry
// their new identifiers, since those are what is looked up and registered.
vz::Task<vz::Result<std::vector<dev::AppId>>> register_app_ids(const dev::DeveloperSession& session,
                                                               const dev::DeveloperTeam& team, const Bundle& main) {
  std::vector<const Bundle*> bundles{&main};
  for (const Bundle* e : main.all_app_extensions()) bundles.push_back(e);

  // Another computer on the account may have taken or removed App IDs since
  // the list was last read in this attempt: the quota and what is missing
  // come from Apple's answer of now.
  session.read_again("listAppIds");
  auto listed = co_await dev::app_ids::list_app_ids(session, team);
  if (!listed) co_return wrap(listed.error(), "Failed to list app IDs for the developer team");
  std::vector<const Bundle*> missing;
  for (const Bundle* b : bundles)
    if (!is_registered(listed->app_ids, b->bundle_identifier().value_or(""))) missing.push_back(b);
  // Checked for the whole set before the first addition, so a known shortage leaves no app half
  // registered.
  VZ_CO_TRY_STATUS(check_quota(*listed, static_cast<int64_t>(missing.size())));

  for (const Bundle* b : missing) {
    auto added = co_await dev::app_ids::add_app_id(session, team, b->bundle_identifier().value_or(""),
                                                   b->bundle_name().value_or(""));
    // A failure here does not take back the App IDs added before it. A later attempt that finds
    // them in the list adds only the rest.
    if (!added) co_return std::move(added).error();
  }

  auto again = co_await dev::app_ids::list_app_ids(session, team);
  if (!again) co_return std::move(again).error();
  std::vector<std::string> wanted = app_id_bundle_identifiers(main);
  std::vector<dev::AppId> out;
  // The team's list may also hold App IDs of other apps; only those of this bundle tree are passed
  // on.
  for (dev::AppId& a : again->app_ids)
    if (std::find(wanted.begin(), wanted.end(), a.identifier) != wanted.end()) out.push_back(std::move(a));
  vz::log::info(kLog, "Registered app IDs");
  co_return out;
}

// Makes the same comparison as register_app_ids from plain identifiers and adds nothing. It does
// not ask for a fresh reading first, so the registration repeats the check on its own list.
vz::Task<vz::Status> check_app_id_quota(const dev::DeveloperSession& session, const dev::DeveloperTeam& team,
                                        const std::vector<std::string>& identifiers) {
  auto listed = co_await dev::app_ids::list_app_ids(session, team);
  if (!listed) co_return wrap(listed.error(), "Failed to list app IDs for the developer team");
  int64_t missing = std::count_if(identifiers.begin(), identifiers.end(),
                                  [&](const std::string& id) { return !is_registered(listed->app_ids, id); });
  co_return check_quota(*listed, missing);
}

// For team TEAM1, a main identifier of "com.example.app.TEAM1" gives
// "group.com.example.app.TEAM1". The SideStore+LiveContainer kind ignores the main identifier and
// gives "group.com.SideStore.SideStore.TEAM1". An absent kind takes the ordinary path.
std::string app_group_identifier(std::optional<SpecialApp> kind, const std::string& new_main_identifier,
                                 const std::string& team_id) {
  if (kind == SpecialApp::SideStoreLiveContainer) return fmt::format("group.{}.{}", kSideStoreBundleId, team_id);
  return "group." + new_main_identifier;
}

// An existing group is recognised by its identifier alone and returned as it is, so `name` matters
// only when a group has to be added.
vz::Task<vz::Result<dev::ApplicationGroup>> register_app_groups(const dev::DeveloperSession& session,
                                                                const dev::DeveloperTeam& team,
                                                                const std::string& name,
                                                                const std::string& identifier) {
  auto groups = co_await dev::app_groups::list_application_groups(session, team);
  if (!groups) co_return std::move(groups).error();
  for (dev::ApplicationGroup& g : *groups)
    if (g.identifier == identifier) co_return std::move(g);
  vz::log::info("tandril::dev::app_groups", "Adding application group");
  co_return co_await dev::app_groups::add_application_group(session, team, name, identifier);
}

// Handles one App ID at a time and stops at the first failure; App IDs already handled stay
// configured. The features in `app_ids` are updated in place for the caller.
vz::Task<vz::Status> configure_app_ids(const dev::DeveloperSession& session, const dev::DeveloperTeam& team,
                                       std::vector<dev::AppId>& app_ids, const dev::ApplicationGroup& group,
                                       bool increased_memory) {
  for (dev::AppId& app_id : app_ids) {
    auto enabled = util::plist::plist_get_bool(app_id.features, kAppGroupsFeature);
    if (!enabled) co_return std::move(enabled).error();
    // The app group feature has to be on before a group is assigned below; an App ID that already
    // has it is spared the update request.
    if (!*enabled) {
      vz::PlistDict feature;
      feature.set(std::string(kAppGroupsFeature), true);
      auto updated = co_await dev::app_ids::update_app_id(session, team, app_id, std::move(feature));
      if (!updated) co_return std::move(updated).error();
      // Takes over the features from the update's answer, so that the record passed to the next
      // calls is not the one from before the change.
      app_id.features = std::move(updated->features);
    }
    // Done even when the feature was already on, because that says nothing about which group the
    // App ID belongs to.
    vz::Status assigned = co_await dev::app_groups::assign_application_group_to_app_id(session, team, group, app_id);
    if (!assigned) co_return assigned;
    if (increased_memory) {
      vz::Status memory = co_await dev::app_ids::add_increased_memory_limit(session, team, app_id);
      if (!memory) co_return memory;
    }
  }
  co_return vz::ok();
}

}  // namespace tandril::sideload
