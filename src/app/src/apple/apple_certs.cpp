// The account's current development certificates as the window sees them
// (list and revoke on the signed-in session), the companion's revoke choice at
// Apple's certificate limit, and the team kind read from Apple's team list.
#include "app/apple/apple.hpp"
#include "app/errors.hpp"
#include "app/text.hpp"
#include "tandril/dev/certificates.hpp"
#include "tandril/dev/teams.hpp"
#include "tandril/sideload/sideloader.hpp"

namespace velto_zozevadir_lib {

namespace {

namespace certs = tandril::dev::certificates;

vz::Json text_or_null(const std::optional<std::string>& s) { return s ? vz::Json(*s) : vz::Json(nullptr); }

// The signed-in session and its team, or the sentence why not.
struct TeamSession {
  AppleSlotGuard slot;
  tandril::dev::teams::DeveloperTeam team;
};

vz::Task<vz::Result<TeamSession>> signed_in_team(AppHandle app) {
  auto slot = co_await ensure_signed_in(app, false);
  if (!slot) co_return std::move(slot).error();
  auto& session = (*slot)->session();
  if (!session || !session->sideloader) co_return user_error("Sign in with your Apple ID first.");
  auto team = co_await session->sideloader->select_team();
  if (!team) co_return user_error(explain_error(team.error()));
  co_return TeamSession{std::move(slot).value(), std::move(team).value()};
}

}  // namespace

std::optional<std::vector<std::string>> zozevadir_certificates_to_revoke(
    const std::vector<certs::DevelopmentCertificate>& list) {
  std::vector<std::string> serials;
  for (const auto& c : list)
    if (c.machine_name == kZozevadirMachineName && c.serial_number) serials.push_back(*c.serial_number);
  if (serials.empty()) return std::nullopt;
  return serials;
}

bool is_valid_serial_number(std::string_view serial) { return certs::is_valid_serial_number(serial); }

vz::Task<vz::Result<vz::Json>> list_certificates_command(AppHandle app) {
  auto signed_in = co_await signed_in_team(app);
  if (!signed_in) co_return std::move(signed_in).error();
  const auto& session = signed_in->slot->session()->sideloader->session();
  auto listed = co_await certs::list_all_development_certs(session, signed_in->team);
  if (!listed) co_return user_error(explain_error(listed.error()));
  // Only a current certificate takes one of the account's places; a revoked
  // or expired one is not offered for removal.
  vz::Json out = vz::Json::array();
  vz::UtcTime now = vz::utc_now();
  for (const auto& c : *listed) {
    if (!certs::is_current(c, now)) continue;
    vz::Json entry = vz::Json::object();
    entry["name"] = text_or_null(c.name);
    entry["machineName"] = text_or_null(c.machine_name);
    entry["serialNumber"] = text_or_null(c.serial_number);
    entry["madeByZozevadir"] = c.machine_name == kZozevadirMachineName;
    out.push_back(std::move(entry));
  }
  co_return out;
}

vz::Task<vz::Result<vz::Json>> revoke_certificate_command(AppHandle app, std::string serial) {
  // Checked before anything is asked of Apple: the page's text goes into a request.
  if (!is_valid_serial_number(serial)) co_return user_error("That certificate's serial number is not valid.");
  auto signed_in = co_await signed_in_team(app);
  if (!signed_in) co_return std::move(signed_in).error();
  const auto& session = signed_in->slot->session()->sideloader->session();
  auto revoked = co_await certs::revoke_development_cert(session, signed_in->team, std::move(serial));
  // Revoked already, by another computer or an earlier press: it is gone as asked.
  if (!revoked && !certs::is_already_revoked(revoked.error())) co_return user_error(explain_error(revoked.error()));
  co_return vz::Json(nullptr);
}

TeamKind apple_team_kind(const vz::PlistDict& reply, std::string_view team_id) {
  const vz::Plist* teams = reply.find("teams");
  const vz::PlistArray* list = teams ? teams->as_array() : nullptr;
  if (!list || list->empty()) return TeamKind::Unknown;
  const vz::PlistDict* team = nullptr;
  for (const vz::Plist& t : *list) {
    const vz::Plist* id = t.get("teamId");
    if (id && id->as_string() && *id->as_string() == team_id) {
      team = t.as_dict();
      break;
    }
  }
  if (!team) return TeamKind::Unknown;
  const vz::Plist* memberships = team->find("memberships");
  if (!memberships || !memberships->as_array()) return TeamKind::Unknown;
  auto names = tandril::dev::teams::membership_names(*memberships->as_array());
  if (names.empty()) return TeamKind::Unknown;
  const vz::Plist* type = team->find("type");
  if (type && type->as_string() && ascii_lower(*type->as_string()) == "individual") {
    for (const auto& n : names)
      if (n.find("free") != std::string::npos) return TeamKind::Free;
    return TeamKind::Paid;
  }
  return TeamKind::Paid;
}

}  // namespace velto_zozevadir_lib
