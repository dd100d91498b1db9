// The job-start commands of the window.
#include "app/service/job_commands.hpp"

#include "app/errors.hpp"
#include "app/installs.hpp"
#include "app/jobs.hpp"
#include "app/phones/phone_cache.hpp"
#include "app/service/velto.hpp"
#include "app/state.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kSignInFirst = "Sign in with your Apple ID first.";
// Given both for a malformed bundle id and for an app without a record.
constexpr const char* kNoRecord = "Zozevadir has no record of that app on that iPhone.";

// Why no install can start without an Apple ID.
std::string sign_in_first(AppState& state) {
  // A reason why a remembered Apple ID is out of reach comes before the general request to sign
  // in.
  return apple_id_kept_away(state).value_or(kSignInFirst);
}

}  // namespace

// The sign-in, the link token and the phone are settled before a build is requested, so the
// service is not asked for one that could not be installed.
vz::Task<CommandResult> install_velto_app(AppHandle app, std::optional<std::string> udid) {
  AppState& state = *app.state;
  if (!apple_id_email(state)) co_return rejection(sign_in_first(state));
  auto stored = read_link_token(state.data_dir);
  // Two layers: the outer one fails when the token could not be read, the inner one is empty when
  // no account is linked.
  if (!stored) co_return rejection(keychain_failure_text(stored.error(), kKeychainWouldNotGive));
  auto& token = *stored;
  if (!token) co_return rejection("Press Connect first, so Velto can send the Velto app.");
  auto client = http_client();
  if (!client) co_return rejection(std::string(kCouldNotReachVelto));
  PhoneList phones = co_await current_phones(state);
  const Phone* chosen = nullptr;
  for (const Phone& p : phones.first) {
    // Without a udid the first trusted phone wins. A named phone that is not trusted is passed
    // over, which ends in the request to connect one.
    if (p.trusted && (!udid || p.udid == *udid)) {
      chosen = &p;
      break;
    }
  }
  if (!chosen) co_return rejection("Connect your iPhone to this computer first.");
  std::string phone_udid = chosen->udid;
  auto build = co_await request_velto_app_build(**client, *token);
  if (!build) {
    // Told apart because only connecting again helps here, while the other failures ask for a
    // later try.
    if (service_error_kind(build.error()) == ServiceError::Unlinked)
      co_return rejection("Press Connect again, so Velto can send the Velto app.");
    co_return rejection("Velto couldn't get the Velto app ready, so try again in a minute.");
  }
  // The address from the service passes the same check as one sent by the page.
  auto checked = check_ipa_url(build->ipaUrl);
  if (!checked) co_return rejection(checked.error().message());
  InstallRequest request;
  request.ipaUrl = checked->href;
  request.source.from = IpaSource::Download{checked->href};
  request.appName = "Velto";
  request.bundleId = "one.velto.ios";
  request.udid = phone_udid;
  request.appId = "velto-app";
  co_return vz::Json(start_install_job(app.state, std::move(request)));
}

vz::Task<CommandResult> reinstall(AppHandle app, std::string bundle_id, std::string udid) {
  AppState& state = *app.state;
  // Only a bundle id names a record (and later its kept package).
  auto valid = is_valid_bundle_id(bundle_id);
  // The id must come back from the check unchanged, so one that the check would alter is refused,
  // not looked up in its altered form.
  if (!valid || *valid != bundle_id) co_return rejection(kNoRecord);
  auto record = find_install_record(state, bundle_id, udid);
  if (!record) co_return rejection(kNoRecord);
  if (!apple_id_email(state)) co_return rejection(sign_in_first(state));
  InstallRequest request;
  request.ipaUrl = record->ipaUrl;
  // The package comes from the path in the record; the address is passed along beside it.
  request.source.from = IpaSource::Saved{record->ipaPath};
  request.appName = record->appName;
  request.bundleId = record->bundleId;
  request.udid = record->udid;
  co_return vz::Json(start_install_job(app.state, std::move(request)));
}

}  // namespace velto_zozevadir_lib
