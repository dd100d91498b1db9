// The developer-services fake's team assets: groups, profiles, certificates and devices.
#include "fake_developer_assets.hpp"

#include <algorithm>
#include <cstdio>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "fakes/phone/identity.hpp"
#include "vz/uuid.hpp"

namespace fakes::apple {
namespace {

using Reply = vz::PlistDict;
Reply error_reply(int64_t code, const std::string& result_string,
                  std::optional<std::string> user_string = std::nullopt) {
  return FakeDeveloperServices::error_reply(code, result_string, std::move(user_string));
}

// Null for a missing key as well as for a value that is not a string, so the handlers' single null
// check refuses both as a missing field.
const std::string* text(const vz::PlistDict& d, std::string_view key) {
  const vz::Plist* v = d.find(key);
  return v ? v->as_string() : nullptr;
}

struct Ca {
  phone::Key key;
  phone::Cert cert;
  std::string pem;
};

const Ca& ca() {
  // Built once on first use and kept for the life of the process, so what separate fakes issue
  // chains to the same root.
  static Ca c = [] {
    // The root the simulated phone trusts for profiles.
    Ca out;
    out.key = phone::share(phone::developer_root().key.get());
    out.cert = phone::share(phone::developer_root().cert.get());
    out.pem = phone::cert_pem(out.cert.get());
    return out;
  }();
  return c;
}

time_t to_time_t(vz::UtcTime t) {
  // Drops fractions of a second, as certificate times have none.
  return time_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::string upper(std::string s) {
  // The unsigned char parameter matters: std::toupper is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  // Names the CA as issuer and the new certificate as subject, for extension values that refer to
  // either. The value itself is in OpenSSL's configuration syntax, where "critical," marks the
  // extension as critical.
  X509V3_set_ctx(&ctx, ca().cert.get(), cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `pub` issued by the test CA with a random positive
// 8-byte serial, and that serial as upper-case hex.
std::optional<std::pair<phone::Cert, std::string>> issue_certificate(
    EVP_PKEY* pub, const std::vector<std::pair<const char*, std::string>>& subject, vz::UtcTime now,
    std::chrono::seconds lifetime, const char* extended_usage) {
  phone::Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the number positive, and setting 0x10 keeps the first hex digit
  // from being zero: 0x83 becomes 0x03 and then 0x13. BN_bn2hex would drop a leading zero byte, so
  // this also fixes the hex form at 16 digits.
  serial[0] = (serial[0] & 0x7f) | 0x10;  // positive, always 8 bytes
  vz::OpensslPtr<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  char* hex = BN_bn2hex(bn.get());
  // Copied because OpenSSL owns the way the buffer is freed. This text becomes the serialNumber
  // that revoke_certificate later compares.
  std::string serial_hex = hex;
  OPENSSL_free(hex);

  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : subject) {
    // The first -1 takes the length from the terminating NUL, the second appends the entry, and 0
    // makes it a component of its own, so the name keeps the order of the list.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                               -1, 0);
  }
  // Must equal the CA's subject, because a verifier finds the issuer by this name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca().cert.get()));
  // Both ends of the validity are offsets from the time passed in and not from the system clock,
  // so a development certificate follows a clock moved with set_now.
  time_t from = to_time_t(now);
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &from);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, long(lifetime.count()), &from);
  X509_set_pubkey(cert.get(), pub);
  // The signature covers the extensions, so they have to be in place before X509_sign. A null
  // extended_usage leaves that extension out, as the profile signer does.
  if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      (extended_usage && !add_extension(cert.get(), NID_ext_key_usage, extended_usage)))
    return std::nullopt;
  if (X509_sign(cert.get(), ca().key.get(), EVP_sha256()) <= 0) return std::nullopt;
  return std::make_pair(std::move(cert), serial_hex);
}

// A development certificate (DER) for the CSR's key, and its serial number.
// Nothing when the CSR is not a PEM request whose signature holds.
std::optional<std::pair<std::string, std::string>> issue(const std::string& csr_pem, const std::string& team_id,
                                                         const std::string& team_name, const std::string& id,
                                                         vz::UtcTime now, std::chrono::hours lifetime) {
  // The BIO reads csr_pem in place without copying, so the string has to outlive it.
  vz::OpensslPtr<BIO, BIO_free_all> bio(BIO_new_mem_buf(csr_pem.data(), int(csr_pem.size())));
  vz::OpensslPtr<X509_REQ, X509_REQ_free> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return std::nullopt;
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  // The request must be signed by the key it carries, which shows that the sender holds the
  // private half. The key is borrowed from req and must not be freed here.
  if (!pub || X509_REQ_verify(req.get(), pub) != 1) return std::nullopt;
  // The subject inside the request is ignored; the names come from the team. Id "C000001" and team
  // "Alice Example" give the CN "Apple Development: Alice Example (C000001)".
  auto issued = issue_certificate(pub,
                                  {{"UID", id},
                                   {"CN", "Apple Development: " + team_name + " (" + id + ")"},
                                   {"OU", team_id},
                                   {"O", team_name},
                                   {"C", "US"}},
                                  now, lifetime, "critical,codeSigning");
  if (!issued) return std::nullopt;
  return std::make_pair(phone::cert_der(issued->first.get()), issued->second);
}

// The profile signer: its own key and a certificate from the CA.
struct ProfileSigner {
  phone::Key key;
  phone::Cert cert;
};
const ProfileSigner& profile_signer() {
  // Made once because generating an RSA key is slow. One signer serves all fakes, so its ten years
  // (3650 days) start at the system time and not at the clock of a single fake.
  static ProfileSigner s = [] {
    ProfileSigner out;
    out.key = phone::generate_rsa_key(2048);
    auto issued = issue_certificate(out.key.get(), {{"CN", "Fake Provisioning Profile Signing"}}, vz::utc_now(),
                                    std::chrono::hours(24 * 3650), nullptr);
    if (issued) out.cert = std::move(issued->first);
    return out;
  }();
  return s;
}

// The profile file: the property list signed under the test CA as CMS
// SignedData with the content inside, in DER.
std::string sign_profile(const vz::PlistDict& profile) {
  std::string xml = vz::plist_to_xml(vz::Plist(profile)).value();
  vz::OpensslPtr<BIO, BIO_free_all> in(BIO_new_mem_buf(xml.data(), int(xml.size())));
  const ProfileSigner& signer = profile_signer();
  // The stack only borrows the CA certificate. sk_X509_free releases the stack alone;
  // sk_X509_pop_free would also drop the certificate that ca() still holds.
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, ca().cert.get());
  vz::OpensslPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(
      CMS_sign(signer.cert.get(), signer.key.get(), chain, in.get(), CMS_BINARY));
  sk_X509_free(chain);
  if (!cms) return {};
  // A null pointer makes i2d_CMS_ContentInfo allocate the buffer, which is then ours to free.
  // Failures come back as an empty string.
  unsigned char* der = nullptr;
  int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return out;
}

Reply certificate_dict(const FakeDeveloperAssets::Certificate& c, const std::string& team_name) {
  Reply type;
  type.set("certificateTypeDisplayId", "83Q87W3TGH");
  type.set("name", "iOS Development");
  type.set("platform", "ios");
  type.set("permissionType", "development");
  type.set("distributionType", "development");
  type.set("ownerType", "teamMember");
  type.set("daysOverlap", int64_t(7));
  // A fixed value for the reply; the limit that submit_csr applies is assets_.max_certificates.
  type.set("maxActiveCerts", int64_t(2));
  Reply d;
  d.set("name", "iOS Development: " + team_name);
  d.set("certificateId", c.certificate_id);
  d.set("serialNumber", c.serial_number);
  // Revoked certificates are still listed, and a client tells them apart by status or by
  // statusCode 2 instead of 0.
  d.set("status", c.revoked ? "Revoked" : "Issued");
  d.set("statusCode", int64_t(c.revoked ? 2 : 0));
  d.set("expirationDate", vz::PlistDate{c.expiration});
  d.set("certificatePlatform", "ios");
  d.set("certificateType", type);
  d.set("machineName", c.machine_name);
  d.set("machineId", c.machine_id);
  d.set("certContent", vz::Plist::data(c.der));
  return d;
}

Reply group_dict(const FakeDeveloperAssets::Group& g, const std::string& team_id) {
  Reply d;
  d.set("name", g.name);
  d.set("prefix", team_id);
  d.set("identifier", g.identifier);
  d.set("status", "current");
  // This is the id made by the server, such as "GRP000001", and it is what assign_group expects
  // back. The identifier above is the "group." name chosen by the client.
  d.set("applicationGroup", g.application_group);
  return d;
}

Reply device_dict(const FakeDeveloperAssets::Device& dv) {
  Reply d;
  d.set("name", dv.name);
  d.set("deviceId", dv.device_id);
  d.set("deviceNumber", dv.device_number);
  d.set("devicePlatform", "ios");
  d.set("status", "c");
  d.set("model", "iPhone");
  return d;
}

// A UDID as phones have them: 40 hex digits, or 8 and 16 joined by "-".
bool valid_udid(const std::string& u) {
  auto hex = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
  };
  if (u.size() == 40) return hex(u);
  // 25 is 8 digits, the dash and 16 digits. The length is tested first, so the index and both
  // substr calls stay in range.
  return u.size() == 25 && u[8] == '-' && hex(std::string_view(u).substr(0, 8)) &&
         hex(std::string_view(u).substr(9));
}

Reply missing_fields(const char* which) {
  return error_reply(FakeDeveloperServices::kMissingField, std::string(which) + " required");
}

Reply unknown_team() {
  return error_reply(FakeDeveloperServices::kInvalidTeam, "No team with this teamId", std::string("Unknown team"));
}

}  // namespace

const std::string& FakeDeveloperAssets::ca_pem() { return ca().pem; }

FakeDeveloperAssets::FakeDeveloperAssets(FakeDeveloperServices& dev) : dev_(dev) {
  auto bind = [this](Reply (FakeDeveloperAssets::*f)(const Call&, State&)) {
    // Turns a member function into a handler that captures this. dev keeps these handlers, so this
    // object has to live as long as dev can receive requests. They run under dev's lock, which
    // also guards assets_ during a request.
    return [this, f](const Call& c, State& s) { return (this->*f)(c, s); };
  };
  dev.on_action("listApplicationGroups", bind(&FakeDeveloperAssets::list_groups));
  dev.on_action("addApplicationGroup", bind(&FakeDeveloperAssets::add_group));
  dev.on_action("assignApplicationGroupToAppId", bind(&FakeDeveloperAssets::assign_group));
  dev.on_action("downloadTeamProvisioningProfile", bind(&FakeDeveloperAssets::download_profile));
  dev.on_action("listAllDevelopmentCerts", bind(&FakeDeveloperAssets::list_certificates));
  dev.on_action("submitDevelopmentCSR", bind(&FakeDeveloperAssets::submit_csr));
  dev.on_action("revokeDevelopmentCert", bind(&FakeDeveloperAssets::revoke_certificate));
  dev.on_action("listDevices", bind(&FakeDeveloperAssets::list_devices));
  dev.on_action("addDevice", bind(&FakeDeveloperAssets::add_device));
}

std::string FakeDeveloperAssets::next_id(const char* prefix) {
  char id[32];
  // One counter serves all prefixes, so a number is not used twice: after "GRP000007" a new device
  // becomes "DEV000008".
  std::snprintf(id, sizeof id, "%s%06d", prefix, assets_.next_id++);
  return id;
}

Reply FakeDeveloperAssets::list_groups(const Call& c, State& s) {
  const std::string* team = text(c.request, "teamId");
  if (!team) return missing_fields("teamId");
  if (!s.team(*team)) return unknown_team();
  vz::PlistArray list;
  // For a known team without groups the lookup creates an empty list, so the reply holds an empty
  // array and not an error.
  for (const Group& g : assets_.groups[*team]) list.push_back(group_dict(g, *team));
  Reply out;
  out.set("applicationGroupList", list);
  return out;
}

Reply FakeDeveloperAssets::add_group(const Call& c, State& s) {
  const std::string* team = text(c.request, "teamId");
  const std::string* name = text(c.request, "name");
  const std::string* identifier = text(c.request, "identifier");
  if (!team || !name || !identifier) return missing_fields("teamId, name and identifier");
  if (!s.team(*team)) return unknown_team();
  // Size 6 is the bare prefix "group." with no name after it.
  if (!identifier->starts_with("group.") || identifier->size() == 6)
    return error_reply(kInvalidGroup, "Invalid identifier", std::string("The group identifier must start with group."));
  // Identifiers need to be unique only within the team. As this runs before next_id, a refused
  // group uses up no number.
  for (const Group& g : assets_.groups[*team]) {
    if (g.identifier == *identifier)
      return error_reply(kGroupExists, "An App Group with Identifier '" + *identifier + "' is not available.");
  }
  Group g{*name, *identifier, next_id("GRP"), {}};
  assets_.groups[*team].push_back(g);
  Reply out;
  out.set("applicationGroup", group_dict(g, *team));
  return out;
}

Reply FakeDeveloperAssets::assign_group(const Call& c, State& s) {
  const std::string* team = text(c.request, "teamId");
  // Despite the plural, this is read as one string holding one group's server-made id.
  const std::string* groups = text(c.request, "applicationGroups");
  const std::string* app_id_id = text(c.request, "appIdId");
  if (!team || !groups || !app_id_id) return missing_fields("teamId, applicationGroups and appIdId");
  if (!s.team(*team)) return unknown_team();
  FakeDeveloperServices::AppIdRecord* app = nullptr;
  for (auto& a : s.app_ids[*team]) {
    // Points into the state's own vector; nothing below adds App IDs, so it stays valid to the end
    // of the call.
    if (a.app_id_id == *app_id_id) app = &a;
  }
  if (!app) return error_reply(FakeDeveloperServices::kNoSuchAppId, "There is no App ID with this id.");
  const vz::Plist* feature = app->features.find("APG3427HIY");
  // A missing, false or non-boolean entry all count as off. add_app_id creates it as false, so the
  // client has to send updateAppId with a true value first.
  if (!feature || !feature->as_bool().value_or(false))
    return error_reply(kGroupsFeatureOff, "App Groups are not enabled for this App ID.");
  for (Group& g : assets_.groups[*team]) {
    if (g.application_group != *groups) continue;
    // Assigning the same group twice succeeds and leaves a single entry.
    if (std::find(g.app_id_ids.begin(), g.app_id_ids.end(), *app_id_id) == g.app_id_ids.end())
      g.app_id_ids.push_back(*app_id_id);
    // An empty reply is a success, because the action dispatcher adds resultCode 0.
    return Reply{};
  }
  return error_reply(kNoSuchGroup, "There is no App Group with this id.");
}

Reply FakeDeveloperAssets::download_profile(const Call& c, State& s) {
  const std::string* team_id = text(c.request, "teamId");
  const std::string* app_id_id = text(c.request, "appIdId");
  if (!team_id || !app_id_id) return missing_fields("teamId and appIdId");
  auto* team = s.team(*team_id);
  if (!team) return unknown_team();
  vz::UtcTime now = dev_.now();
  const FakeDeveloperServices::AppIdRecord* app = nullptr;
  for (const auto& a : s.app_ids[*team_id]) {
    // An expired App ID is treated like an unknown one, measured by the fake's clock.
    if (a.app_id_id == *app_id_id && a.expiration > now) app = &a;
  }
  if (!app) return error_reply(FakeDeveloperServices::kNoSuchAppId, "There is no App ID with this id.");

  // The profile is a snapshot of the team at this moment. Certificates, devices and group
  // assignments made later show up only in a newly downloaded one.
  vz::PlistArray certificates;
  for (const Certificate& cert : assets_.certificates[*team_id]) certificates.push_back(vz::Plist::data(cert.der));
  vz::PlistArray devices;
  for (const Device& d : assets_.devices[*team_id]) devices.emplace_back(d.device_number);
  vz::PlistArray groups;
  for (const Group& g : assets_.groups[*team_id]) {
    // Only groups assigned to this App ID go in, not all groups of the team.
    if (std::find(g.app_id_ids.begin(), g.app_id_ids.end(), *app_id_id) != g.app_id_ids.end())
      groups.emplace_back(g.identifier);
  }
  Reply entitlements;
  // Team "TEAM123456" and identifier "com.example.app" give "TEAM123456.com.example.app".
  entitlements.set("application-identifier", *team_id + "." + app->identifier);
  entitlements.set("com.apple.developer.team-identifier", *team_id);
  entitlements.set("get-task-allow", true);
  entitlements.set("keychain-access-groups", vz::PlistArray{*team_id + ".*"});
  // With no group assigned the entitlement is left out entirely instead of being an empty array.
  if (!groups.empty()) entitlements.set("com.apple.security.application-groups", groups);

  std::string uuid = upper(vz::uuid_v4());
  // XML property lists store dates in whole seconds. Cutting the fraction here gives the signed
  // profile and the reply around it the same expiry; the UUID is likewise made once and used in
  // both.
  vz::UtcTime expires = std::chrono::floor<std::chrono::seconds>(now + assets_.profile_lifetime);
  Reply plist;
  plist.set("AppIDName", app->name);
  plist.set("ApplicationIdentifierPrefix", vz::PlistArray{*team_id});
  plist.set("CreationDate", vz::PlistDate{std::chrono::floor<std::chrono::seconds>(now)});
  plist.set("Platform", vz::PlistArray{"iOS"});
  plist.set("IsXcodeManaged", false);
  plist.set("DeveloperCertificates", certificates);
  plist.set("Entitlements", entitlements);
  plist.set("ExpirationDate", vz::PlistDate{expires});
  plist.set("Name", "iOS Team Provisioning Profile: " + app->identifier);
  plist.set("ProvisionedDevices", devices);
  plist.set("TeamIdentifier", vz::PlistArray{*team_id});
  plist.set("TeamName", team->name);
  // Whole days, rounded down: a lifetime of 168 hours gives 7, one of 36 hours gives 1.
  plist.set("TimeToLive", int64_t(std::chrono::duration_cast<std::chrono::days>(assets_.profile_lifetime).count()));
  plist.set("UUID", uuid);
  plist.set("Version", int64_t(1));

  Reply profile;
  // Each download makes a new profile, with its own id and UUID, even for an unchanged App ID.
  profile.set("provisioningProfileId", next_id("PRF"));
  profile.set("name", "iOS Team Provisioning Profile: " + app->identifier);
  profile.set("status", "Active");
  profile.set("type", "iOS Development");
  profile.set("distributionMethod", "limited");
  profile.set("proProPlatorm", "ios");
  profile.set("UUID", uuid);
  profile.set("dateExpire", vz::PlistDate{expires});
  profile.set("appIdId", *app_id_id);
  profile.set("isTemplateProfile", false);
  profile.set("isTeamProfile", true);
  profile.set("isFreeProvisioningProfile", true);
  profile.set("filename", "iOS_Team_Provisioning_Profile_.mobileprovision");
  // Signed last, since changes to plist after this point would not reach the file.
  profile.set("encodedProfile", vz::Plist::data(sign_profile(plist)));
  Reply out;
  out.set("provisioningProfile", profile);
  return out;
}

Reply FakeDeveloperAssets::list_certificates(const Call& c, State& s) {
  const std::string* team = text(c.request, "teamId");
  if (!team) return missing_fields("teamId");
  auto* t = s.team(*team);
  if (!t) return unknown_team();
  vz::PlistArray list;
  for (const Certificate& cert : assets_.certificates[*team]) list.push_back(certificate_dict(cert, t->name));
  Reply out;
  out.set("certificates", list);
  return out;
}

Reply FakeDeveloperAssets::submit_csr(const Call& c, State& s) {
  const std::string* team_id = text(c.request, "teamId");
  const std::string* csr = text(c.request, "csrContent");
  const std::string* machine_name = text(c.request, "machineName");
  const std::string* machine_id = text(c.request, "machineId");
  if (!team_id || !csr || !machine_name || !machine_id)
    return missing_fields("teamId, csrContent, machineName and machineId");
  auto* team = s.team(*team_id);
  if (!team) return unknown_team();
  auto& certs = assets_.certificates[*team_id];
  vz::UtcTime now = dev_.now();
  // Revoked and expired certificates do not count, so revoking one frees a place at once. With a
  // limit of 2, one current and one revoked certificate still let a request through.
  size_t current = size_t(std::count_if(certs.begin(), certs.end(), [&](const Certificate& x) {
    return !x.revoked && x.expiration > now;
  }));
  if (current >= assets_.max_certificates) {
    return error_reply(kCertificateLimit, "There is a problem with the request entity",
                       std::string("You already have a current iOS Development certificate or a pending "
                                   "certificate request."));
  }
  // The id goes into the certificate's subject, so it has to exist before issuing. A request
  // refused as invalid therefore still uses up a number.
  std::string id = next_id("C");
  auto issued = issue(*csr, *team_id, team->name, id, now, assets_.certificate_lifetime);
  if (!issued) return error_reply(kInvalidCsr, "Invalid CSR", std::string("The certificate request is not valid."));
  Certificate cert{id, issued->second, *machine_id, *machine_name, issued->first,
                   std::chrono::floor<std::chrono::seconds>(now + assets_.certificate_lifetime)};
  certs.push_back(cert);
  Reply request;
  // The reply carries no certificate. The client fetches it with listAllDevelopmentCerts, where
  // this id appears as certificateId.
  request.set("certRequestId", id);
  request.set("statusString", "Approved");
  request.set("machineName", *machine_name);
  request.set("machineId", *machine_id);
  Reply out;
  out.set("certRequest", request);
  return out;
}

Reply FakeDeveloperAssets::revoke_certificate(const Call& c, State& s) {
  const std::string* team = text(c.request, "teamId");
  const std::string* serial = text(c.request, "serialNumber");
  if (!team || !serial) return missing_fields("teamId and serialNumber");
  if (!s.team(*team)) return unknown_team();
  auto& certs = assets_.certificates[*team];
  // An exact comparison with the upper-case hex form, so a serial sent in lower case is not found.
  auto it = std::find_if(certs.begin(), certs.end(), [&](const Certificate& x) { return x.serial_number == *serial; });
  if (it == certs.end())
    return error_reply(kNoSuchCertificate, "No certificate with this serial number",
                       std::string("The certificate could not be found."));
  if (it->revoked)
    return error_reply(kCertificateAlreadyRevoked, "Certificate has already been revoked",
                       std::string("This certificate has already been revoked."));
  // Marked and not erased, so that the list can show it as revoked and a second attempt gets its
  // own error.
  it->revoked = true;
  Reply out;
  out.set("certRequests", vz::PlistArray{});
  return out;
}

Reply FakeDeveloperAssets::list_devices(const Call& c, State& s) {
  const std::string* team = text(c.request, "teamId");
  if (!team) return missing_fields("teamId");
  if (!s.team(*team)) return unknown_team();
  vz::PlistArray list;
  for (const Device& d : assets_.devices[*team]) list.push_back(device_dict(d));
  Reply out;
  out.set("devices", list);
  return out;
}

Reply FakeDeveloperAssets::add_device(const Call& c, State& s) {
  const std::string* team = text(c.request, "teamId");
  const std::string* name = text(c.request, "name");
  const std::string* number = text(c.request, "deviceNumber");
  if (!team || !name || !number) return missing_fields("teamId, name and deviceNumber");
  if (!s.team(*team)) return unknown_team();
  if (!valid_udid(*number))
    return error_reply(kInvalidDevice, "Invalid device number", std::string("The device number is not valid."));
  auto& devices = assets_.devices[*team];
  // Apple compares device numbers without regard to case.
  for (const Device& d : devices) {
    // Both sides are raised to upper case for the comparison only; the number is stored and
    // returned as the client sent it.
    if (upper(d.device_number) == upper(*number))
      return error_reply(kDeviceExists, "A device with number '" + *number + "' already exists on this team.");
  }
  // Name, id and number are all strings, so swapping two of them would still compile.
  Device d{*name, next_id("DEV"), *number};
  devices.push_back(d);
  Reply out;
  out.set("device", device_dict(d));
  return out;
}

}  // namespace fakes::apple
