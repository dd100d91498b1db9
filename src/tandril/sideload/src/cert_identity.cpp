// Finding or requesting the development certificate that holds the signing key.
#include "tandril/sideload/cert_identity.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "tandril/error.hpp"
#include "tandril_p12_keystore/keystore.hpp"
#include "vz/log.hpp"
#include "vz/utf8.hpp"

namespace tandril::sideload {

namespace {

// Obtains a development certificate whose public key belongs to the locally stored private key,
// and packs the pair as a PKCS#12 archive. CertificateIdentity::retrieve loads or creates the key,
// then looks for a listed certificate that fits it; with no match, or when that check fails,
// Retrieval submits a signing request. Retrieval keeps the revocable certificates in one list
// across its attempts, so each retry after the certificate limit works on what the earlier ones
// left. export_pkcs12 needs only a finished identity and contacts no service.
constexpr std::string_view kLog = "tandril::sideload::cert_identity";
namespace certs = dev::certificates;

// Carries the same code that request_certificate tests for, so callers see one kind of error
// whether the limit could not be lifted or was not allowed to be.
vz::Error limit_error() { return developer_error(kCertificateLimitCode, "Maximum number of certificates reached"); }

// `Some("text")` or `None`, as a debug line shows an optional text.
std::string debug_optional(const std::optional<std::string>& s) {
  // Quotes and backslashes are escaped so the end of the text stays clear in a log line: a"b
  // becomes Some("a\"b").
  if (!s) return "None";
  std::string out = "Some(\"";
  for (char c : *s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// A record without a machine id or name gives empty strings here, not an error.
CertificateIdentity identity_from(PrivateKey key, Certificate cert, const DevelopmentCertificate& record) {
  return CertificateIdentity{std::move(key), std::move(cert), record.machine_id.value_or(""),
                             record.machine_name.value_or("")};
}

std::string name_text(X509_NAME* name) {
  // X509_NAME_oneline writes at most the buffer's size including the terminating zero, so a longer
  // name is cut at 1023 bytes.
  char buf[1024];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// The code points of a UTF-8 text as "U+0041 U+00E9 ...".
std::pair<std::string, bool> code_points(std::string_view s) {
  std::string out;
  bool non_bmp = false;
  // Invalid bytes are replaced first, so in the loop each lead byte tells the true length of its
  // sequence.
  std::string valid = vz::lossy_utf8(s);
  for (size_t i = 0; i < valid.size();) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    uint32_t cp = c;
    size_t n = 1;
    // The lead byte gives the length and the top bits, and each following byte adds six more. C3
    // A9 starts as 3 with n = 2, then (3 << 6) | 0x29 gives U+00E9; F0 9F 98 80 gives U+1F600,
    // which is above FFFF and sets non_bmp.
    if (c >= 0xF0) cp = c & 0x07, n = 4;
    else if (c >= 0xE0) cp = c & 0x0F, n = 3;
    else if (c >= 0xC0) cp = c & 0x1F, n = 2;
    for (size_t k = 1; k < n && i + k < valid.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    if (cp > 0xFFFF) non_bmp = true;
    if (!out.empty()) out += ' ';
    out += fmt::format("U+{:04X}", cp);
    i += n;
  }
  return {out, non_bmp};
}

// State of one certificate request. The references must outlive every task started here; retrieve
// ensures this by awaiting the request in its own frame. An unset candidates means the list was
// not fetched yet, while an empty one means nothing is left to revoke.
struct Retrieval {
  const dev::DeveloperSession& session;
  const dev::DeveloperTeam& team;
  const IdentitySettings& settings;
  std::optional<std::vector<DevelopmentCertificate>> candidates;

  // A certificate that Apple reports revoked already is gone, as wanted.
  vz::Task<vz::Status> revoke(const std::string& serial) {
    vz::Status revoked = co_await certs::revoke_development_cert(session, team, serial);
    if (!revoked && certs::is_already_revoked(revoked.error())) {
      vz::log::info(kLog, "Certificate with serial number {} was already revoked", serial);
      co_return vz::ok();
    }
    co_return revoked;
  }

  vz::Task<vz::Status> free_certificate_slot() {
    // Fetched on the first call only. Later calls use the shortened list, so a certificate that
    // was just revoked is not picked again even if the service still lists it.
    if (!candidates) {
      auto listed = co_await certs::list_ios_certificates(session, team);
      if (!listed) co_return std::move(listed).error();
      // Only a current certificate takes a slot: a revoked or expired one
      // frees nothing when revoked.
      candidates.emplace();
      vz::UtcTime now = vz::utc_now();
      // Records without a serial number are left out because revocation goes by serial; the
      // RevokeLast branch dereferences it without a further check.
      for (DevelopmentCertificate& c : *listed)
        if (c.serial_number && certs::is_current(c, now)) candidates->push_back(std::move(c));
    }
    const MaxCertsBehavior& behavior = settings.max_certs_behavior;
    switch (behavior.kind) {
      case MaxCertsBehavior::Kind::RevokeLast: {
        if (candidates->empty()) {
          vz::log::error(kLog, "No more certificates to revoke but still hitting max certs error");
          co_return limit_error();
        }
        // Taken off the list before the revocation runs. If the service says it was already
        // revoked, revoke returns ok, and a further limit error moves on to the one before it.
        DevelopmentCertificate last = std::move(candidates->back());
        candidates->pop_back();
        vz::log::info(kLog, "Revoking certificate with name: {} ({})", debug_optional(last.name),
                      debug_optional(last.machine_name));
        co_return co_await revoke(*last.serial_number);
      }
      case MaxCertsBehavior::Kind::Error:
        co_return limit_error();
      case MaxCertsBehavior::Kind::Prompt: {
        // The callback has three outcomes: an error, which is passed on; no selection, which
        // becomes the limit error; or the serial numbers to revoke.
        auto chosen = co_await behavior.callback(*candidates);
        if (!chosen) co_return std::move(chosen).error();
        if (!*chosen) {
          vz::log::error(kLog, "User did not select any certificates to revoke");
          co_return limit_error();
        }
        // Revoked one after another. The first failure ends the loop, and revocations made before
        // it stay in force.
        for (const std::string& serial : **chosen) {
          vz::log::info(kLog, "Revoking certificate with serial number: {}", serial);
          vz::Status revoked = co_await revoke(serial);
          if (!revoked) co_return revoked;
          // Keeps the list right for another prompt within the same request. The serial belongs to
          // the callback's answer, not to the erased element, so it stays valid here.
          std::erase_if(*candidates, [&](const DevelopmentCertificate& c) { return c.serial_number == serial; });
        }
        co_return vz::ok();
      }
    }
    co_return limit_error();
  }

  vz::Task<vz::Result<CertificateIdentity>> request_certificate(const PrivateKey& key) {
    // Made once and sent again on every attempt, so whichever submission succeeds yields a
    // certificate for this same key.
    auto csr = generate_csr(key.get());
    if (!csr) co_return wrap(csr.error(), "Failed to generate CSR");
    int attempts = 0;
    while (true) {
      // The bound covers both kinds of retry, the plain one and the one after a revocation, since
      // both pass through this counter.
      if (attempts == kMaxCertificateSubmissions) co_return message("Reached max attempts to request certificate");
      ++attempts;
      auto request = co_await certs::submit_development_csr(session, team, *csr, settings.machine_name);
      if (request) {
        auto listed = co_await certs::list_ios_certificates(session, team);
        if (!listed) co_return std::move(listed).error();
        // The submission returns just an id, so the certificate itself is taken from a fresh
        // listing, by the record whose certificate_id equals that id.
        auto it = std::find_if(listed->begin(), listed->end(), [&](const DevelopmentCertificate& c) {
          return c.certificate_id && *c.certificate_id == request->cert_request_id;
        });
        if (it == listed->end()) co_return message("Failed to find certificate after submitting CSR");
        if (!it->cert_content) co_return message("Certificate content missing");
        auto cert = certificate_from_der(*it->cert_content);
        if (!cert) co_return std::move(cert).error();
        vz::log::info(kLog, "Successfully obtained certificate");
        co_return identity_from(key, std::move(*cert), *it);
      }
      // The developer service's own refusal may sit inside wrapping errors, so it is searched for
      // in the error, not expected at the top.
      const vz::Error* apple = request.error().find<SideloadError>();
      if (!apple || !apple->is(SideloadError::DeveloperError)) continue;  // tried again, without revoking
      const ReportDetail* detail = detail_of(*apple);
      // Any other refusal by the service ends the request at once; only the certificate limit is
      // worth a revocation and another try.
      if (!detail || detail->code != kCertificateLimitCode) co_return std::move(request).error();
      // A slot is freed only for a submission that will follow.
      if (attempts == kMaxCertificateSubmissions)
        co_return wrap(request.error(), "Reached max attempts to request certificate");
      vz::Status freed = co_await free_certificate_slot();
      if (!freed) co_return std::move(freed).error();
    }
  }
};

}  // namespace

// Returns the first fitting record in list order. An empty optional means nothing fits, while an
// error means a candidate could not be read; retrieve requests a new certificate in both cases.
vz::Result<std::optional<CertificateMatch>> find_matching_certificate(
    const std::vector<DevelopmentCertificate>& listed, const std::string& machine_name, const std::string& key_form) {
  vz::UtcTime now = vz::utc_now();
  for (const DevelopmentCertificate& record : listed) {
    // These cheap checks run before decoding, so an unreadable certificate of another machine
    // cannot fail the search. A record without a machine name counts as having an empty one.
    if (!record.cert_content || record.machine_name.value_or("") != machine_name || !record.machine_id) continue;
    // A revoked or expired certificate signs nothing the phone accepts.
    if (!certs::is_current(record, now)) continue;
    VZ_TRY(Certificate cert, certificate_from_der(*record.cert_content));
    VZ_TRY(std::string form, certificate_public_key_form(cert.get()));
    if (form != key_form) continue;
    // The certificate's own end date is tested besides the record's. OpenSSL returns -1 for a time
    // that is past or now and 0 for one it cannot read, so both are skipped.
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) continue;
    return std::optional<CertificateMatch>(CertificateMatch{record, std::move(cert)});
  }
  return std::optional<CertificateMatch>();
}

vz::Task<vz::Result<CertificateIdentity>> CertificateIdentity::retrieve(const dev::DeveloperSession& session,
                                                                        const dev::DeveloperTeam& team,
                                                                        const IdentitySettings& settings) {
  // A key failure is final, unlike the failures below, because both the matching and the request
  // need the key.
  auto key = load_or_create_key(*settings.key_storage, settings.apple_id);
  if (!key) co_return std::move(key).error();

  // Problems while matching are collected and logged, not returned: a new certificate can still be
  // requested without a match.
  std::optional<vz::Error> matching_failure;
  auto form = public_key_comparison_form(key->get());
  if (!form) {
    matching_failure = form.error();
  } else {
    auto listed = co_await certs::list_ios_certificates(session, team);
    if (!listed) {
      matching_failure = listed.error();
    } else {
      auto match = find_matching_certificate(*listed, settings.machine_name, *form);
      if (!match) {
        matching_failure = match.error();
      } else if (*match) {
        vz::log::info(kLog, "Found matching certificate");
        co_return identity_from(*key, std::move((*match)->certificate), (*match)->record);
      }
    }
  }
  if (matching_failure) vz::log::error(kLog, "Failed to check for matching certificate: {}", matching_failure->chain_text());

  vz::log::info(kLog, "Requesting new certificate");
  Retrieval r{session, team, settings, std::nullopt};
  co_return co_await r.request_certificate(*key);
}

vz::Result<std::string> CertificateIdentity::export_pkcs12(const std::string& password) const {
  namespace p12 = tandril_p12_keystore;
  VZ_TRY(std::string cert_der, certificate_der(certificate.get()));
  VZ_TRY(std::string key_der, private_key_pkcs8_der(private_key.get()));
  auto archive = p12::write_identity_pfx(cert_der, key_der, password);
  size_t key_len = key_der.size();
  // Wiped right after its only use and before the result is looked at, so success and failure both
  // leave no plain key bytes in this buffer.
  OPENSSL_cleanse(key_der.data(), key_der.size());
  if (archive) return archive;
  auto kind = archive.error().kind<p12::error::Error>();
  // These two kinds explain themselves and return early. Any other failure is logged with details
  // of the names and sizes that went into the archive.
  if (kind == p12::error::Error::X509Error)
    return message(fmt::format("Failed to parse certificate: {}", p12::error::debug_form(archive.error())));
  if (kind == p12::error::Error::InvalidPrivateKey) return std::move(archive).error();
  std::string subject = name_text(X509_get_subject_name(certificate.get()));
  auto [points, non_bmp] = code_points(subject);
  size_t password_chars = 0;
  for (unsigned char c : vz::lossy_utf8(password))
    if ((c & 0xC0) != 0x80) ++password_chars;
  // Only the lengths of the key and the password are logged, never their content.
  vz::log::error(kLog,
                 "Failed to write PKCS#12 archive cert_subject={:?} cert_issuer={:?} cert_subject_codepoints={:?} "
                 "has_non_bmp_subject_chars={} cert_der_len={} key_der_len={} password_char_len={}",
                 subject, name_text(X509_get_issuer_name(certificate.get())), points, non_bmp, cert_der.size(),
                 key_len, password_chars);
  return message(fmt::format("Failed to write PKCS#12 archive: {}", p12::error::debug_form(archive.error())));
}

}  // namespace tandril::sideload
