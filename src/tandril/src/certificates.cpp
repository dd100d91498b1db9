// Development certificates.
#include "tandril/dev/certificates.hpp"

#include "tandril/error.hpp"
#include "tandril/util/plist_record.hpp"
#include "vz/uuid.hpp"

namespace tandril::dev::certificates {
namespace {
namespace ds = developer_session;

// Adapts the list reader to the one-argument form that send_request_for_key expects.
vz::Result<std::vector<DevelopmentCertificate>> read_certificates(const vz::Plist& value) {
  return util::plist::read_list<DevelopmentCertificate>(value, &read_development_certificate);
}

// Whether a platform text, lower-cased, is "ios". No character outside ASCII
// lower-cases to one of these letters, so ASCII folding decides it.
std::string ascii_lower(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back((c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c);
  return lower;
}

// The length test comes first and avoids building a lower-cased copy for most other values. "iOS"
// and "IOS" match; "iOS " with a trailing space does not.
bool is_ios(const std::string& platform) { return platform.size() == 3 && ascii_lower(platform) == "ios"; }

// Matches the word anywhere and in any case, so "Certificate is Revoked" counts. It is applied
// both to a certificate's own status and to the text of a failed request, so a change here affects
// is_current and is_already_revoked alike.
bool mentions_revoked(std::string_view text) { return ascii_lower(text).find("revoked") != std::string::npos; }

}  // namespace

// Every field is optional, so a type with none of them is still a valid record. The platform is
// the one that ios_certificates falls back on.
vz::Result<CertificateType> read_certificate_type(const vz::Plist& value) {
  VZ_TRY(auto r, util::plist::RecordReader::open(value, "CertificateType"));
  CertificateType t;
  VZ_TRY(t.certificate_type_display_id, r.optional_string("certificateTypeDisplayId"));
  VZ_TRY(t.name, r.optional_string("name"));
  VZ_TRY(t.platform, r.optional_string("platform"));
  VZ_TRY(t.permission_type, r.optional_string("permissionType"));
  VZ_TRY(t.distribution_type, r.optional_string("distributionType"));
  VZ_TRY(t.distribution_method, r.optional_string("distributionMethod"));
  VZ_TRY(t.owner_type, r.optional_string("ownerType"));
  VZ_TRY(t.days_overlap, r.optional_signed("daysOverlap"));
  VZ_TRY(t.max_active_certs, r.optional_signed("maxActiveCerts"));
  return t;
}

vz::Result<DevelopmentCertificate> read_development_certificate(const vz::Plist& value) {
  VZ_TRY(auto r, util::plist::RecordReader::open(value, "DevelopmentCertificate"));
  DevelopmentCertificate c;
  VZ_TRY(c.name, r.optional_string("name"));
  VZ_TRY(c.certificate_id, r.optional_string("certificateId"));
  VZ_TRY(c.serial_number, r.optional_string("serialNumber"));
  VZ_TRY(c.machine_id, r.optional_string("machineId"));
  VZ_TRY(c.machine_name, r.optional_string("machineName"));
  VZ_TRY(c.cert_content, r.optional_data("certContent"));
  VZ_TRY(c.certificate_platform, r.optional_string("certificatePlatform"));
  // The nested type is a record with its own reader, so it is fetched from the raw dictionary. If
  // it is absent, certificate_type stays empty; if it is present but cannot be read, the whole
  // certificate fails.
  if (const vz::Plist* type = r.raw().find("certificateType")) {
    VZ_TRY(c.certificate_type, read_certificate_type(*type));
  }
  VZ_TRY(c.status, r.optional_string("status"));
  VZ_TRY(c.status_code, r.optional_signed("statusCode"));
  VZ_TRY(c.expiration_date, r.optional_date("expirationDate"));
  return c;
}

// Unlike the fields of a certificate, the request id is read with the non-optional accessor, as it
// is the only thing this record carries.
vz::Result<CertRequest> read_cert_request(const vz::Plist& value) {
  VZ_TRY(auto r, util::plist::RecordReader::open(value, "CertRequest"));
  CertRequest c;
  VZ_TRY(c.cert_request_id, r.string("certRequestId"));
  return c;
}

// The certificate's own platform decides whenever it is present; the type's platform is used only
// without it, and a certificate with neither is kept. So "mac" on the certificate with "ios" on
// its type is dropped. Order is preserved, and kept entries are moved out of the by-value
// argument.
std::vector<DevelopmentCertificate> ios_certificates(std::vector<DevelopmentCertificate> all) {
  std::vector<DevelopmentCertificate> out;
  for (DevelopmentCertificate& c : all) {
    bool keep;
    if (c.certificate_platform) {
      keep = is_ios(*c.certificate_platform);
    } else if (!c.certificate_type || !c.certificate_type->platform) {
      keep = true;
    } else {
      keep = is_ios(*c.certificate_type->platform);
    }
    if (keep) out.push_back(std::move(c));
  }
  return out;
}

// Accepts 1 to 40 hexadecimal digits in either case, enough for 20 bytes. Prefixes and separators
// are refused: "0x1F" fails at the x and "1F:2A" at the colon.
bool is_valid_serial_number(std::string_view serial) {
  if (serial.empty() || serial.size() > 40) return false;
  for (char c : serial) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

vz::Task<vz::Result<std::vector<DevelopmentCertificate>>> list_all_development_certs(
    const DeveloperSession& session, const DeveloperTeam& team, std::optional<DeveloperDeviceType> type) {
  vz::PlistDict body;
  body.set("teamId", team.team_id);
  auto certs = co_await ds::send_request_for_key<std::vector<DevelopmentCertificate>>(
      session, ds::developer_services_url(session, "listAllDevelopmentCerts", type), std::move(body), "certificates",
      &read_certificates);
  if (!certs) co_return wrap(certs.error(), "Failed to list development certificates");
  co_return std::move(certs).value();
}

// The request already names the iOS device type, yet the reply is filtered again by each
// certificate's platform. The error is passed on as it is because the listing call has already
// wrapped it.
vz::Task<vz::Result<std::vector<DevelopmentCertificate>>> list_ios_certificates(const DeveloperSession& session,
                                                                               const DeveloperTeam& team) {
  auto all = co_await list_all_development_certs(session, team, DeveloperDeviceType::Ios);
  if (!all) co_return std::move(all).error();
  co_return ios_certificates(std::move(all).value());
}

// Returns the id of the certificate request, not a certificate. The machine id is generated anew
// on each call and has no link to machine_name, so two submissions with the same name carry
// different ids.
vz::Task<vz::Result<CertRequest>> submit_development_csr(const DeveloperSession& session, const DeveloperTeam& team,
                                                         std::string csr_content, std::string machine_name,
                                                         std::optional<DeveloperDeviceType> type) {
  std::string machine_id = vz::uuid_v4();
  // Raises only the letters a to f, so "3f9a-" becomes "3F9A-"; digits and hyphens stay as they
  // are.
  for (char& c : machine_id) c = (c >= 'a' && c <= 'f') ? char(c - 'a' + 'A') : c;
  vz::PlistDict body;
  body.set("teamId", team.team_id);
  body.set("csrContent", std::move(csr_content));
  body.set("machineName", std::move(machine_name));
  body.set("machineId", std::move(machine_id));
  auto request = co_await ds::send_request_for_key<CertRequest>(
      session, ds::developer_services_url(session, "submitDevelopmentCSR", type), std::move(body), "certRequest",
      &read_cert_request);
  if (!request) co_return wrap(request.error(), "Failed to submit development CSR");
  co_return std::move(request).value();
}

// Either sign of revocation, the status text or the status code, outweighs the expiration date.
// Without a date the certificate counts as current. The comparison is strict, so one that expires
// exactly at now is no longer current.
bool is_current(const DevelopmentCertificate& certificate, vz::UtcTime now) {
  if (certificate.status && mentions_revoked(*certificate.status)) return false;
  // The status code is optional, and an empty optional never equals a plain value, so a missing
  // code does not count as revoked.
  if (certificate.status_code == kRevokedStatusCode) return false;
  return !certificate.expiration_date || *certificate.expiration_date > now;
}

// Both the kind and the text must match: the failure has to contain a SideloadError of kind
// DeveloperError, and its detail has to mention "revoked". A different error that happens to use
// the word is not enough, and neither is a DeveloperError without detail.
bool is_already_revoked(const vz::Error& failure) {
  const vz::Error* apple = failure.find<SideloadError>();
  if (!apple || !apple->is(SideloadError::DeveloperError)) return false;
  const ReportDetail* detail = detail_of(*apple);
  return detail && mentions_revoked(detail->text);
}

vz::Task<vz::Status> revoke_development_cert(const DeveloperSession& session, const DeveloperTeam& team,
                                             std::string serial_number, std::optional<DeveloperDeviceType> type) {
  // The serial number is checked before anything is sent, so a malformed one causes no request.
  // The error gets the same outer message as a failed request, and callers see one form for both.
  if (!is_valid_serial_number(serial_number)) {
    co_return wrap(message("Invalid certificate serial number: expected 1 to 40 hexadecimal digits"),
                   "Failed to revoke development certificate");
  }
  vz::PlistDict body;
  body.set("teamId", team.team_id);
  body.set("serialNumber", std::move(serial_number));
  auto reply = co_await ds::send_developer_request(
      session, ds::developer_services_url(session, "revokeDevelopmentCert", type), std::move(body));
  // Only the success of the call matters; the contents of the reply are not used.
  if (!reply) co_return wrap(reply.error(), "Failed to revoke development certificate");
  co_return vz::ok();
}

}  // namespace tandril::dev::certificates
