// The problem line: the one thing that is wrong right now, worked out anew
// from the managed state on every call, with its problem code and the device
// on which the user has to act.
#include <fmt/format.h>

#include "app/app_views.hpp"
#include "app/doctor/doctor.hpp"
#include "app/errors.hpp"
#include "app/host.hpp"
#include "app/phones/mux.hpp"
#include "app/phones/phone_cache.hpp"
#include "app/state.hpp"
#include "app/text.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kMacNeedsUpdate =
    "Your Mac needs an update before it can reach your iPhone, so install the update in System Settings and try "
    "again.";

// Without a device the problem is not tied to the phone or the computer, and both to_json
// functions leave the key out.
Problem make_problem(std::string code, std::string sentence, std::optional<std::string> device = std::nullopt) {
  Problem p;
  p.code = std::move(code);
  p.sentence = std::move(sentence);
  p.device = std::move(device);
  return p;
}

// Takes the categories of explain_apple_error; "appleSignIn", "phone" and "other" all end in the
// general code.
std::string sign_in_code(std::string_view category) {
  if (category == "apple") return "appleDown";
  if (category == "appleTerms") return "appleTerms";
  if (category == "noInternet") return "computerOffline";
  return "appleSignInFailed";
}

// The code of a renewal failure: from the reason kept beside the text (when
// the text still ends with it), else from what follows the first ". ".
std::string renewal_code(const std::string& text, const std::optional<std::string>& reason) {
  // The kept reason is tried first because the text may hold an earlier ". ". With an app named
  // "Dr. Demo" the search below would cut right after "Dr" and match no known sentence.
  if (reason && text.ends_with(". " + *reason)) return failure_code(failure_kind_for_message(*reason));
  auto at = text.find(". ");
  if (at == std::string::npos) return failure_code(FailureKind::Unknown);
  return failure_code(failure_kind_for_message(std::string_view(text).substr(at + 2)));
}

// Reports one app only: the first missing one of the first phone that has any. It works on copies,
// so neither the records nor the readings stay locked.
std::optional<Problem> removed_app(AppState& state) {
  auto records = state.install_records.copy();
  auto readings = doctor_readings(state);
  for (const auto& [key, reading] : readings) {
    auto gone = velto_installs_for(records, key, reading);
    if (gone.empty()) continue;
    std::string name;
    for (const auto& r : records) {
      // The key is the normal form of the phone id, so it is compared through same_udid and not
      // character by character.
      if (same_udid(r.udid, key) && r.signedBundleId == gone.front()) {
        name = r.appName;
        break;
      }
    }
    name = trim(name);
    // Covers a name of blanks only as well as a record that was not found.
    if (name.empty()) name = "Your app";
    return make_problem("appRemoved",
                        fmt::format("{} isn't on your iPhone anymore, so press Install to put it back.", name),
                        "iphone");
  }
  return std::nullopt;
}

}  // namespace

void to_json(vz::Json& j, const Problem& p) {
  j = vz::Json::object();
  j["code"] = p.code;
  if (p.device) j["device"] = *p.device;
  j["sentence"] = p.sentence;
}

// The order of these assignments is the order of the keys in the output.
void to_json(vz::OrderedJson& j, const Problem& p) {
  j = vz::OrderedJson::object();
  j["code"] = p.code;
  j["sentence"] = p.sentence;
  if (p.device) j["device"] = *p.device;
}

// The order of the checks is the order of importance: the first match is returned and hides those
// below it. A renewal problem, for instance, is not shown while the updater has a problem of its
// own.
std::optional<Problem> current_problem(AppState& state) {
  UpdaterStatus updater = state.updater_status.copy();
  SignInStatus sign_in = sign_in_status(state);
  // Any age of the list will do, since only the iOS versions are read and no phone is contacted
  // from here.
  auto phones = cached_phones(state, std::chrono::steady_clock::duration::max());

  if (phones) {
    for (const auto& p : phones->first)
      if (check_host(p.iosVersion)) return make_problem("macNeedsUpdate", kMacNeedsUpdate, "computer");
  }
  if (updater.problem)
    return make_problem(failure_code(failure_kind_for_message(*updater.problem)), *updater.problem);
  // Renewal texts wrap the reason in a longer sentence, so they need renewal_code where the others
  // are matched whole.
  if (updater.renewalProblem)
    return make_problem(renewal_code(*updater.renewalProblem, updater.renewalReason), *updater.renewalProblem);
  if (sign_in.state == "failed" && sign_in.message)
    return make_problem(sign_in_code(explain_apple_error(*sign_in.message)), *sign_in.message);
  if (auto helper = mux_status().helperError) return make_problem("windowsDriver", *helper);
  return removed_app(state);
}

}  // namespace velto_zozevadir_lib
