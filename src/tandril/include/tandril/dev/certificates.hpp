// Development certificates of a developer team: listing them, requesting a
// new one from a certificate signing request and revoking one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandril/dev/developer_session.hpp"
#include "tandril/dev/teams.hpp"
#include "vz/time.hpp"

namespace tandril::dev::certificates {

struct CertificateType {
  std::optional<std::string> certificate_type_display_id;  // certificateTypeDisplayId
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> permission_type;      // permissionType
  std::optional<std::string> distribution_type;    // distributionType
  std::optional<std::string> distribution_method;  // distributionMethod
  std::optional<std::string> owner_type;           // ownerType
  std::optional<int64_t> days_overlap;             // daysOverlap
  std::optional<int64_t> max_active_certs;         // maxActiveCerts
};

struct DevelopmentCertificate {
  std::optional<std::string> name;
  std::optional<std::string> certificate_id;  // certificateId; a CSR's certRequestId
  std::optional<std::string> serial_number;   // serialNumber
  std::optional<std::string> machine_id;      // machineId
  std::optional<std::string> machine_name;    // machineName
  std::optional<std::string> cert_content;    // certContent: the certificate's DER
  std::optional<std::string> certificate_platform;  // certificatePlatform
  std::optional<CertificateType> certificate_type;  // certificateType
  std::optional<std::string> status;
  std::optional<int64_t> status_code;                // statusCode
  std::optional<vz::UtcTime> expiration_date;        // expirationDate
};

struct CertRequest {
  std::string cert_request_id;  // certRequestId
};

vz::Result<CertificateType> read_certificate_type(const vz::Plist& value);
vz::Result<DevelopmentCertificate> read_development_certificate(const vz::Plist& value);
vz::Result<CertRequest> read_cert_request(const vz::Plist& value);

// Keeps the certificates for iOS: by certificatePlatform when it is there,
// else by the platform of certificateType, else all.
std::vector<DevelopmentCertificate> ios_certificates(std::vector<DevelopmentCertificate> all);

// Apple's status code of a revoked certificate.
inline constexpr int64_t kRevokedStatusCode = 2;

// Whether the certificate still counts at Apple and can sign: neither revoked
// (a status that mentions "revoked" in any letter case, or the revoked status
// code) nor past its expiration date (an absent date passes).
bool is_current(const DevelopmentCertificate& certificate, vz::UtcTime now);

// Whether a failed revocation is Apple's refusal of a certificate that is
// revoked already: a developer-services error whose text mentions "revoked".
bool is_already_revoked(const vz::Error& failure);

// A serial number as revocation sends it: 1 to 40 hexadecimal digits (an
// X.509 serial is at most 20 bytes).
bool is_valid_serial_number(std::string_view serial);

vz::Task<vz::Result<std::vector<DevelopmentCertificate>>> list_all_development_certs(
    const DeveloperSession& session, const DeveloperTeam& team, std::optional<DeveloperDeviceType> type = std::nullopt);
vz::Task<vz::Result<std::vector<DevelopmentCertificate>>> list_ios_certificates(const DeveloperSession& session,
                                                                               const DeveloperTeam& team);
// Sends a new upper-case version-4 UUID as the machine id with every call.
vz::Task<vz::Result<CertRequest>> submit_development_csr(const DeveloperSession& session, const DeveloperTeam& team,
                                                         std::string csr_content, std::string machine_name,
                                                         std::optional<DeveloperDeviceType> type = std::nullopt);
// A serial number that is not is_valid_serial_number is refused before any
// request is sent.
vz::Task<vz::Status> revoke_development_cert(const DeveloperSession& session, const DeveloperTeam& team,
                                             std::string serial_number,
                                             std::optional<DeveloperDeviceType> type = std::nullopt);

}  // namespace tandril::dev::certificates

namespace tandril::dev {
using certificates::CertRequest;
using certificates::DevelopmentCertificate;
}  // namespace tandril::dev
