// The certificate identity: the signing key of the Apple ID and a development
// certificate of the team that holds it, reused when one exists for this
// machine name and requested otherwise, freeing a certificate slot first when
// the team is at Apple's limit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tandril/dev/certificates.hpp"
#include "tandril/dev/developer_session.hpp"
#include "tandril/dev/teams.hpp"
#include "tandril/sideload/signing_key.hpp"
#include "tandril/util/storage.hpp"
#include "vz/async.hpp"
#include "vz/result.hpp"

namespace tandril::sideload {

using dev::certificates::DevelopmentCertificate;

// Apple's answer when the team has as many development certificates as it may.
inline constexpr int64_t kCertificateLimitCode = 7460;
inline constexpr int kMaxCertificateSubmissions = 4;

// Given a copy of the candidates, the serial numbers to revoke, nothing
// (no selection), or a failure.
using RevokeChoice =
    std::function<vz::Task<vz::Result<std::optional<std::vector<std::string>>>>(std::vector<DevelopmentCertificate>)>;

struct MaxCertsBehavior {
  enum class Kind { RevokeLast, Error, Prompt };
  Kind kind = Kind::Error;
  RevokeChoice callback;  // Prompt

  static MaxCertsBehavior revoke_last() { return {Kind::RevokeLast, {}}; }
  static MaxCertsBehavior error() { return {Kind::Error, {}}; }
  static MaxCertsBehavior prompt(RevokeChoice c) { return {Kind::Prompt, std::move(c)}; }
};

// The identity settings of a Sideloader.
struct IdentitySettings {
  std::string machine_name;
  std::string apple_id;
  std::shared_ptr<util::storage::Storage> key_storage;
  MaxCertsBehavior max_certs_behavior;
};

struct CertificateIdentity {
  PrivateKey private_key;
  Certificate certificate;
  std::string machine_id;
  std::string machine_name;

  static vz::Task<vz::Result<CertificateIdentity>> retrieve(const dev::DeveloperSession& session,
                                                            const dev::DeveloperTeam& team,
                                                            const IdentitySettings& settings);

  // The key and certificate as a PKCS#12 archive under `password`.
  vz::Result<std::string> export_pkcs12(const std::string& password) const;
};

// The first listed certificate of this machine name that holds the key, is
// current (not revoked, not expired) and whose validity has not ended, with
// its decoded certificate; nothing when none does.
struct CertificateMatch {
  DevelopmentCertificate record;
  Certificate certificate;
};
vz::Result<std::optional<CertificateMatch>> find_matching_certificate(
    const std::vector<DevelopmentCertificate>& listed, const std::string& machine_name, const std::string& key_form);

}  // namespace tandril::sideload
