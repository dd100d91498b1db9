// Application groups, provisioning profiles, development certificates and
// registered devices against the developer-services fake, whose profiles are
// real CMS SignedData and whose certificates are issued from the CSR by a
// test CA.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "dev_world.hpp"
#include "fake_developer_assets.hpp"
#include "sealtide/profile.hpp"
#include "tandril/dev/app_groups.hpp"
#include "tandril/dev/app_ids.hpp"
#include "tandril/dev/certificates.hpp"
#include "tandril/dev/devices.hpp"
#include "tandril/dev/provisioning_profiles.hpp"
#include "tandril/dev/teams.hpp"
#include "tandril/error.hpp"
#include "vz/log.hpp"
#include "vz/openssl_ptr.hpp"

using namespace tandril_test;
using fakes::apple::FakeDeveloperAssets;
using fakes::apple::FakeDeveloperServices;
using fakes::apple::FakeResponse;
using tandril::SideloadError;
namespace app_groups = tandril::dev::app_groups;
namespace app_ids = tandril::dev::app_ids;
namespace certificates = tandril::dev::certificates;
namespace devices = tandril::dev::devices;

namespace {

// Searches the whole chain, because the service's code sits below the context messages that each
// operation adds on top. Empty when no link carries a DeveloperError.
std::optional<std::pair<int64_t, std::string>> developer_error(const vz::Error& e) {
  return tandril::find_coded(e, SideloadError::DeveloperError);
}
FakeResponse plist(const vz::PlistDict& d) { return FakeDeveloperServices::plist_response(d); }

// The action's own request fields, after the four of the envelope.
std::vector<std::string> request_fields(const FakeDeveloperServices::Call& c) {
  // Order counts: the tests compare the result as a vector, so fields sent in another order fail
  // too. The request must hold at least the four envelope fields, or the start iterator would pass
  // the end.
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.request.items) keys.push_back(k);
  return std::vector<std::string>(keys.begin() + 4, keys.end());
}
// A key that is missing or does not hold text gives "", so the comparison in the test fails
// instead of a null pointer being followed.
std::string request_text(const FakeDeveloperServices::Call& c, std::string_view key) {
  const vz::Plist* v = c.request.find(key);
  return v && v->as_string() ? *v->as_string() : "";
}

// The messages of an error chain, outermost first.
std::vector<std::string> chain(const vz::Error& e) {
  // Links with an empty message are left out, so front() is the outermost context that says
  // something and back() the innermost cause that does.
  std::vector<std::string> out;
  for (const vz::Error* c = &e; c; c = c->cause()) {
    if (!c->message().empty()) out.push_back(c->message());
  }
  return out;
}

// The world one test runs in. Members are initialised in the order they are declared, so w must
// stay first: both the fake's assets and the session are made from it. The team carries nothing
// but its id, which is also the key under which the fake files its groups.
struct Assets {
  DevWorld w;
  FakeDeveloperAssets assets{w.dev};
  tandril::dev::DeveloperSession s = w.session();
  tandril::dev::DeveloperTeam team = [] {
    tandril::dev::DeveloperTeam t;
    t.team_id = "TEAM123456";
    return t;
  }();
};

// Keeps the private key beside the request, so that a test can later check that the issued
// certificate is for this very key.
struct Csr {
  vz::OpensslPtr<EVP_PKEY, EVP_PKEY_free> key;
  std::string pem;
};

// Makes a fresh key and a signed PKCS#10 request for it. The subject name and public key go in
// before X509_REQ_sign, because the signature covers both; a later change would invalidate it.
Csr make_csr() {
  Csr c;
  c.key.reset(EVP_RSA_gen(2048));
  vz::OpensslPtr<X509_REQ, X509_REQ_free> req(X509_REQ_new());
  // This pointer belongs to the request and must not be freed; entries added through it change the
  // request in place.
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // The first -1 lets OpenSSL measure the text, the second appends the entry at the end, and 0
  // puts it in a name component of its own.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Velto Zozevadir"), -1,
                             -1, 0);
  X509_REQ_set_pubkey(req.get(), c.key.get());
  X509_REQ_sign(req.get(), c.key.get(), EVP_sha256());
  vz::OpensslPtr<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied into c.pem before the BIO
  // is freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  c.pem.assign(data, size_t(len));
  return c;
}

// d2i_X509 moves the pointer it is given past what it read, hence the local p. The result is null
// when the bytes do not parse, which the caller has to check.
vz::OpensslPtr<X509, X509_free> x509(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return vz::OpensslPtr<X509, X509_free>(d2i_X509(nullptr, &p, long(der.size())));
}

vz::OpensslPtr<X509, X509_free> ca_cert() {
  const std::string& pem = FakeDeveloperAssets::ca_pem();
  // The memory BIO reads the PEM text in place without copying it; the text is held by reference
  // and outlasts the BIO.
  vz::OpensslPtr<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  return vz::OpensslPtr<X509, X509_free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

// Follows one group from an empty list to its assignment to an app ID. Each step uses the record
// the step before returned, and the last recorded call shows what was really sent.
TEST(AppGroups, ListAddAndAssignAgainstTheFake) {
  Assets a;
  auto empty = run(app_groups::list_application_groups(a.s, a.team));
  ASSERT_TRUE(empty) << empty.error().chain_text();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(a.w.dev.calls().back().platform, "ios");

  // The name keeps only its ASCII letters and digits: from "My Äpp, 2!" the spaces, the Ä, the
  // comma and the exclamation mark go, which leaves "Mypp2". The identifier passes through
  // unchanged.
  auto group = run(app_groups::add_application_group(a.s, a.team, "My Äpp, 2!", "group.one.velto.demo.TEAM123456"));
  ASSERT_TRUE(group) << group.error().chain_text();
  EXPECT_EQ(group->identifier, "group.one.velto.demo.TEAM123456");
  EXPECT_EQ(group->name.value_or(""), "Mypp2");
  EXPECT_EQ(request_fields(a.w.dev.calls().back()), (std::vector<std::string>{"teamId", "name", "identifier"}));
  // Nothing of "?!" survives the same filter, so the name falls back to "App" instead of being
  // sent empty.
  auto again = run(app_groups::add_application_group(a.s, a.team, "?!", "group.one.velto.other"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name.value_or(""), "App");

  auto listed = run(app_groups::list_application_groups(a.s, a.team));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].application_group, group->application_group);

  auto app = run(app_ids::add_app_id(a.s, a.team, "one.velto.demo", "Demo"));
  ASSERT_TRUE(app) << app.error().chain_text();
  // The fake, as Apple does, wants the groups feature on first.
  auto refused = run(app_groups::assign_application_group_to_app_id(a.s, a.team, *group, *app));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to assign developer app group");
  EXPECT_EQ(developer_error(refused.error())->first, FakeDeveloperAssets::kGroupsFeatureOff);

  // Switching this feature on through update_app_id is the only difference between the refused
  // assignment above and the accepted one below.
  vz::PlistDict on;
  on.set("APG3427HIY", true);
  auto updated = run(app_ids::update_app_id(a.s, a.team, *app, on));
  ASSERT_TRUE(updated);
  auto assigned = run(app_groups::assign_application_group_to_app_id(a.s, a.team, *group, *updated));
  ASSERT_TRUE(assigned) << assigned.error().chain_text();
  auto call = a.w.dev.calls().back();
  EXPECT_EQ(request_fields(call), (std::vector<std::string>{"teamId", "applicationGroups", "appIdId"}));
  EXPECT_EQ(request_text(call, "applicationGroups"), group->application_group);
  // Compared with the app ID from before the update: updating features leaves its id as it was.
  EXPECT_EQ(request_text(call, "appIdId"), app->app_id_id);
  // Looks into the fake's own state, since a successful reply alone would not show that the group
  // is now linked to this app ID and to no other.
  a.assets.with_assets([&](FakeDeveloperAssets::Assets& s) {
    EXPECT_EQ(s.groups["TEAM123456"][0].app_id_ids, std::vector<std::string>{app->app_id_id});
  });
}

// Scripts the service's replies with queue_action, so that shapes the fake would not produce by
// itself reach the readers.
TEST(AppGroups, RepliesThatDoNotRead) {
  Assets a;
  vz::PlistDict no_name;
  // A missing name and an unknown extra field are both tolerated; the group reads with an empty
  // name.
  no_name.set("identifier", "group.a");
  no_name.set("applicationGroup", "G1");
  no_name.set("extra", 5);
  vz::PlistDict ok;
  ok.set("applicationGroupList", vz::PlistArray{no_name});
  a.w.dev.queue_action("listApplicationGroups", plist(ok));
  auto listed = run(app_groups::list_application_groups(a.s, a.team));
  ASSERT_TRUE(listed) << listed.error().chain_text();
  EXPECT_FALSE((*listed)[0].name.has_value());

  // Lacks applicationGroup, which is required. It comes second, after an entry that reads, to show
  // that one bad entry fails the whole list and that no shortened list is returned.
  vz::PlistDict no_id;
  no_id.set("identifier", "group.b");
  vz::PlistDict bad;
  bad.set("applicationGroupList", vz::PlistArray{no_name, no_id});
  a.w.dev.queue_action("listApplicationGroups", plist(bad));
  auto failed = run(app_groups::list_application_groups(a.s, a.team));
  ASSERT_FALSE(failed);
  // Outermost first: the operation, then the extraction of the result, then the key and field that
  // did not read.
  EXPECT_EQ(chain(failed.error()),
            (std::vector<std::string>{"Failed to list developer app groups", "Failed to extract developer request result",
                                      "Failed to deserialize plist struct for key 'applicationGroupList': missing "
                                      "field `applicationGroup`"}));

  // With the key absent altogether the innermost message differs from the one for a malformed
  // entry, so the two cases can be told apart.
  a.w.dev.queue_action("listApplicationGroups", plist(vz::PlistDict{}));
  auto missing = run(app_groups::list_application_groups(a.s, a.team));
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()).back(), "Plist missing dictionary for key 'applicationGroupList'");

  // A refusal on the assign fails even though nothing is read from the reply.
  a.w.dev.queue_action("assignApplicationGroupToAppId", plist(FakeDeveloperServices::error_reply(9999, "no")));
  // Empty records are enough here, as the scripted refusal is the answer whatever the request
  // holds.
  auto refused = run(app_groups::assign_application_group_to_app_id(a.s, a.team, app_groups::ApplicationGroup{},
                                                                     app_ids::AppId{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(developer_error(refused.error())->first, 9999);
}

// The certificate, the device and the group assignment come before the download because the
// profile is expected to contain all three.
TEST(Profiles, DownloadedProfileIsSignedAndReadByTheSigner) {
  Assets a;
  Csr csr = make_csr();
  ASSERT_TRUE(run(certificates::submit_development_csr(a.s, a.team, csr.pem, "Velto Zozevadir")));
  ASSERT_TRUE(run(devices::ensure_device_registered(a.s, a.team, "00008110-000A1B2C3D4E5F60", "Mia's iPhone")));
  auto app = run(app_ids::add_app_id(a.s, a.team, "one.velto.demo.TEAM123456", "Demo"));
  ASSERT_TRUE(app);
  vz::PlistDict on;
  on.set("APG3427HIY", true);
  auto updated = run(app_ids::update_app_id(a.s, a.team, *app, on));
  auto group = run(app_groups::add_application_group(a.s, a.team, "Demo", "group.one.velto.demo.TEAM123456"));
  ASSERT_TRUE(run(app_groups::assign_application_group_to_app_id(a.s, a.team, *group, *updated)));

  auto profile = run(app_ids::download_team_provisioning_profile(a.s, a.team, *app));
  ASSERT_TRUE(profile) << profile.error().chain_text();
  EXPECT_EQ(request_fields(a.w.dev.calls().back()), (std::vector<std::string>{"teamId", "appIdId"}));
  EXPECT_EQ(a.w.dev.calls().back().platform, "ios");
  EXPECT_EQ(profile->app_id_id, app->app_id_id);
  EXPECT_EQ(profile->pro_pro_platform.value_or(""), "ios");
  EXPECT_FALSE(profile->is_template_profile);

  // The profile is really signed by the CA.
  const auto* p = reinterpret_cast<const unsigned char*>(profile->encoded_profile.data());
  // The profile is raw DER. As with certificates, the d2i call advances p, so the pointer is made
  // for this one call.
  vz::OpensslPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(
      d2i_CMS_ContentInfo(nullptr, &p, long(profile->encoded_profile.size())));
  ASSERT_TRUE(cms);
  vz::OpensslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  auto ca = ca_cert();
  // The store takes its own reference to the certificate, so ca still frees only its own.
  X509_STORE_add_cert(store.get(), ca.get());
  // No signer certificates are passed in, so the signer must be found inside the message and must
  // chain to the CA, the only certificate in the store. CMS_BINARY keeps the content from being
  // translated as MIME text. Success is exactly 1.
  EXPECT_EQ(CMS_verify(cms.get(), nullptr, store.get(), nullptr, nullptr, CMS_BINARY), 1)
      << ERR_reason_error_string(ERR_get_error());

  // From here on the profile is read with the signer's own parser, so the test also covers what
  // the signing step will see.
  auto parsed = sealtide::parse_provisioning_profile(profile->encoded_profile);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->team_identifier, "TEAM123456");
  // The team id, a dot and the bundle id. The team id shows up twice because this bundle id
  // already ends in it.
  EXPECT_EQ(*parsed->entitlements.find("application-identifier")->as_string(),
            "TEAM123456.one.velto.demo.TEAM123456");
  const vz::PlistArray* groups = parsed->entitlements.find("com.apple.security.application-groups")->as_array();
  ASSERT_TRUE(groups);
  EXPECT_EQ(*(*groups)[0].as_string(), "group.one.velto.demo.TEAM123456");
  // Compares the whole array, so an additional device would fail as well as a missing one.
  EXPECT_EQ(*parsed->plist.find("ProvisionedDevices")->as_array(), vz::PlistArray{"00008110-000A1B2C3D4E5F60"});
  auto certs = run(certificates::list_ios_certificates(a.s, a.team));
  ASSERT_TRUE(certs);
  const vz::PlistArray* developer = parsed->plist.find("DeveloperCertificates")->as_array();
  ASSERT_EQ(developer->size(), 1u);
  // The embedded certificate must match the listed one byte for byte, not just name the same
  // subject.
  EXPECT_EQ(*(*developer)[0].as_data(), *(*certs)[0].cert_content);
  EXPECT_EQ(parsed->plist.find("ExpirationDate")->as_date(), profile->date_expire);

  // A copy that differs in app_id_id alone, so the refusal can only come from that field.
  app_ids::AppId unknown = *app;
  unknown.app_id_id = "NOPE";
  auto missing = run(app_ids::download_team_provisioning_profile(a.s, a.team, unknown));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to download provisioning profile");
  EXPECT_EQ(developer_error(missing.error())->first, FakeDeveloperServices::kNoSuchAppId);
}

TEST(Profiles, ProfileRecordFields) {
  // Builds a complete, readable record afresh for each case, so a change made by one case cannot
  // leak into the next.
  auto base = [] {
    vz::PlistDict d;
    d.set("encodedProfile", vz::Plist::data("CMS"));
    d.set("filename", "f.mobileprovision");
    d.set("provisioningProfileId", "P1");
    d.set("name", "n");
    d.set("status", "Active");
    d.set("type", "iOS Development");
    d.set("distributionMethod", "limited");
    d.set("UUID", "U");
    d.set("dateExpire", vz::PlistDate{vz::UtcTime{}});
    d.set("appIdId", "A1");
    d.set("isTemplateProfile", false);
    return d;
  };
  // Each case applies one change to a good record. A null error means that the record must still
  // read; otherwise the reader's message must match exactly.
  struct Case {
    const char* what;
    std::function<void(vz::PlistDict&)> change;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"optional fields absent", [](vz::PlistDict&) {}, nullptr},
      {"platform under another key is ignored", [](vz::PlistDict& d) { d.set("proProPlatform", "ios"); }, nullptr},
      {"no isTemplateProfile", [](vz::PlistDict& d) { d.erase("isTemplateProfile"); },
       "missing field `isTemplateProfile`"},
      {"dateExpire as text", [](vz::PlistDict& d) { d.set("dateExpire", "2030-01-01"); },
       "invalid type: string, expected a date"},
      {"encodedProfile as text", [](vz::PlistDict& d) { d.set("encodedProfile", "CMS"); },
       "invalid type: string, expected a byte array"},
  };
  for (const Case& c : cases) {
    // Names the case in failure output. The ASSERT lines below leave the whole test, so cases
    // after a failing one do not run.
    SCOPED_TRACE(c.what);
    vz::PlistDict d = base();
    c.change(d);
    auto r = app_ids::read_provisioning_profile(vz::Plist(d));
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Covers both readable cases: absent optional fields stay empty, and a value under
      // "proProPlatform" must not end up in pro_pro_platform.
      EXPECT_FALSE(r->pro_pro_platform || r->managing_app || r->is_team_profile || r->is_free_provisioning_profile);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Walks through the limit of two current certificates: two submissions pass, the third is refused,
// and after one revocation another passes. The steps share the fake's state, so their order
// matters.
TEST(Certificates, RequestListAndRevokeAgainstTheFake) {
  Assets a;
  Csr csr = make_csr();
  auto request = run(certificates::submit_development_csr(a.s, a.team, csr.pem, "Velto Zozevadir"));
  ASSERT_TRUE(request) << request.error().chain_text();
  auto first_call = a.w.dev.calls().back();
  EXPECT_EQ(request_fields(first_call),
            (std::vector<std::string>{"teamId", "csrContent", "machineName", "machineId"}));
  // A random UUID in upper case: the third group starts with 4, the version, and the fourth with
  // 8, 9, A or B, the variant. Lower-case digits do not match.
  static const std::regex upper_v4("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::string machine_id = request_text(first_call, "machineId");
  EXPECT_TRUE(std::regex_match(machine_id, upper_v4)) << machine_id;

  auto listed = run(certificates::list_ios_certificates(a.s, a.team));
  ASSERT_TRUE(listed) << listed.error().chain_text();
  EXPECT_EQ(a.w.dev.calls().back().platform, "ios");
  ASSERT_EQ(listed->size(), 1u);
  // Refers into listed, which is not changed again; the revocations further down still take the
  // serial number from it.
  const certificates::DevelopmentCertificate& cert = (*listed)[0];
  // The id returned on submission is the id under which the certificate is listed afterwards, so a
  // caller can find its own certificate by it.
  EXPECT_EQ(cert.certificate_id, request->cert_request_id);
  EXPECT_EQ(cert.machine_id, machine_id);
  EXPECT_EQ(cert.machine_name.value_or(""), "Velto Zozevadir");
  EXPECT_EQ(cert.certificate_type->platform.value_or(""), "ios");
  ASSERT_TRUE(cert.cert_content && cert.serial_number);

  // A real certificate for the CSR's key, issued by the CA, whose serial is
  // the listed one.
  auto x = x509(*cert.cert_content);
  ASSERT_TRUE(x);
  // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative value when they cannot
  // be compared, hence the comparison with 1 and not a truth test.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x.get()), csr.key.get()), 1);
  auto ca = ca_cert();
  // Checks the signature against the CA's public key only; dates and names are not looked at.
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(ca.get())), 1);
  vz::OpensslPtr<BIGNUM, BN_free> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
  // Gives upper-case digits without a prefix, the form of the listed serial number. The string is
  // allocated by OpenSSL and so has to go back through OPENSSL_free.
  char* hex = BN_bn2hex(bn.get());
  EXPECT_EQ(*cert.serial_number, hex);
  OPENSSL_free(hex);

  // A second submission has its own machine id; the third meets the cap.
  ASSERT_TRUE(run(certificates::submit_development_csr(a.s, a.team, csr.pem, "Velto Zozevadir")));
  EXPECT_NE(request_text(a.w.dev.calls().back(), "machineId"), machine_id);
  auto capped = run(certificates::submit_development_csr(a.s, a.team, csr.pem, "Velto Zozevadir"));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "Failed to submit development CSR");
  EXPECT_EQ(developer_error(capped.error())->first, 7460);

  auto bad_csr = run(certificates::submit_development_csr(a.s, a.team, "not a CSR", "Velto Zozevadir"));
  ASSERT_FALSE(bad_csr);

  // Revocation goes by serial number, not by the certificate id that the submission returned.
  ASSERT_TRUE(run(certificates::revoke_development_cert(a.s, a.team, *cert.serial_number)));
  EXPECT_EQ(request_fields(a.w.dev.calls().back()), (std::vector<std::string>{"teamId", "serialNumber"}));
  auto after = run(certificates::list_all_development_certs(a.s, a.team));
  ASSERT_TRUE(after);
  EXPECT_EQ(a.w.dev.calls().back().platform, "ios");  // no platform given: the iOS segment
  // The revoked certificate stays listed as Apple lists it, and no longer counts.
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].status, "Revoked");
  EXPECT_EQ((*after)[0].status_code, certificates::kRevokedStatusCode);
  EXPECT_FALSE(certificates::is_current((*after)[0], vz::utc_now()));
  EXPECT_TRUE(certificates::is_current((*after)[1], vz::utc_now()));
  // Two certificates are listed but one is revoked, so there is room for this submission, which
  // was refused with 7460 before.
  ASSERT_TRUE(run(certificates::submit_development_csr(a.s, a.team, csr.pem, "Velto Zozevadir")));

  // Revoking the same serial number again is an error, but one with its own code, so that callers
  // can tell a certificate already gone from a real failure.
  auto again = run(certificates::revoke_development_cert(a.s, a.team, *cert.serial_number));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to revoke development certificate");
  EXPECT_EQ(developer_error(again.error())->first, FakeDeveloperAssets::kCertificateAlreadyRevoked);
  EXPECT_TRUE(certificates::is_already_revoked(again.error()));
  // Well formed, so it gets as far as the service, which does not know it. That must not pass for
  // an earlier revocation.
  auto unknown = run(certificates::revoke_development_cert(a.s, a.team, "ABCDEF"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(developer_error(unknown.error())->first, FakeDeveloperAssets::kNoSuchCertificate);
  EXPECT_FALSE(certificates::is_already_revoked(unknown.error()));
}

TEST(Certificates, CurrentMeansNeitherRevokedNorExpired) {
  // Read once and used both for building the cases and for judging them; otherwise the case that
  // expires exactly now would depend on the clock's progress.
  vz::UtcTime now = vz::utc_now();
  // Sets just the three fields the decision rests on; the rest stay at their defaults.
  auto cert = [](std::optional<std::string> status, std::optional<int64_t> code, std::optional<vz::UtcTime> expires) {
    certificates::DevelopmentCertificate c;
    c.status = std::move(status);
    c.status_code = code;
    c.expiration_date = expires;
    return c;
  };
  struct Case {
    const char* what;
    certificates::DevelopmentCertificate c;
    bool current;
  } cases[] = {
      {"issued", cert("Issued", 0, now + std::chrono::hours(1)), true},
      {"nothing said", cert(std::nullopt, std::nullopt, std::nullopt), true},
      {"revoked", cert("Revoked", 2, now + std::chrono::hours(1)), false},
      {"revoked in other case", cert("REVOKED", std::nullopt, std::nullopt), false},
      {"revoked by code only", cert(std::nullopt, 2, std::nullopt), false},
      {"expired", cert("Issued", 0, now - std::chrono::seconds(1)), false},
      {"expiring now", cert("Issued", 0, now), false},
  };
  // A certificate is current unless something says otherwise: with no status, code or date it
  // counts. Either the status text, in any letter case, or code 2 alone marks it revoked. The
  // expiry must lie strictly after now, so one equal to now has passed.
  for (const Case& c : cases) EXPECT_EQ(certificates::is_current(c.c, now), c.current) << c.what;
}

TEST(Certificates, SerialNumbersAreCheckedBeforeAnyRequest) {
  Assets a;
  // Covers the empty string, a space, a 0x prefix, a semicolon, a trailing newline, a letter
  // outside ASCII and, last, 41 valid digits, one more than the limit.
  for (const char* serial : {"", "12 34", "0x1A", "1A;DROP", "1A\n", "ÄB", "1A2B3C4D5E6F7A8B9C0D1A2B3C4D5E6F7A8B9C0D1"}) {
    SCOPED_TRACE(serial);
    // The count before and after shows that the refusal came from the local check: the error
    // message is the same as for a refusal by the service, so it alone would prove nothing.
    size_t before = a.w.dev.calls().size();
    auto r = run(certificates::revoke_development_cert(a.s, a.team, serial));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to revoke development certificate");
    EXPECT_EQ(a.w.dev.calls().size(), before);
  }
  EXPECT_TRUE(certificates::is_valid_serial_number("1a2B3c"));
  // Exactly 40 digits still pass, the other side of the 41-digit case above; the line before shows
  // that both letter cases are accepted.
  EXPECT_TRUE(certificates::is_valid_serial_number(std::string(40, 'F')));
}

TEST(Certificates, IosFilterAndRecordFields) {
  // The type flag separates a certificate without any certificate_type from one whose type is
  // there but names no platform.
  auto with = [](std::optional<std::string> platform, std::optional<std::string> type_platform, bool type) {
    certificates::DevelopmentCertificate c;
    c.certificate_platform = std::move(platform);
    if (type) {
      c.certificate_type.emplace();
      c.certificate_type->platform = std::move(type_platform);
    }
    return c;
  };
  // The certificate's own platform decides when it is set: "macos" is dropped although its type
  // says "ios", and an empty text is dropped too. Only without it does the type's platform count.
  // If neither is given, the certificate is kept. Letter case does not matter.
  struct Case {
    certificates::DevelopmentCertificate cert;
    bool kept;
  } cases[] = {
      {with("ios", std::nullopt, false), true},    {with("IOS", std::nullopt, false), true},
      {with("macos", "ios", true), false},         {with("", std::nullopt, false), false},
      {with(std::nullopt, std::nullopt, false), true}, {with(std::nullopt, std::nullopt, true), true},
      {with(std::nullopt, "iOS", true), true},     {with(std::nullopt, "tvos", true), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Filters a list of one, so the size of the result is the verdict on that certificate.
    auto kept = certificates::ios_certificates({cases[i].cert});
    EXPECT_EQ(kept.size(), cases[i].kept ? 1u : 0u) << "case " << i;
  }

  // Unlike a provisioning profile, a certificate record has no required field: an empty dictionary
  // reads, with the optional fields checked here left empty.
  auto empty = certificates::read_development_certificate(vz::Plist(vz::PlistDict{}));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->name || empty->serial_number || empty->cert_content || empty->certificate_type);
  vz::PlistDict text_content;
  // Optional means the field may be absent, not that it may have another type; text in place of
  // data fails the record.
  text_content.set("certContent", "MIIB");
  auto bad = certificates::read_development_certificate(vz::Plist(text_content));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid type: string, expected a byte array");

  Assets a;
  vz::PlistDict no_id;
  // The certRequest key is there but its dictionary is empty, so the failure is a missing field
  // and not a missing key. The scripted reply also means that "csr" need not be a real request.
  no_id.set("certRequest", vz::PlistDict{});
  a.w.dev.queue_action("submitDevelopmentCSR", plist(no_id));
  auto r = run(certificates::submit_development_csr(a.s, a.team, "csr", "m"));
  ASSERT_FALSE(r);
  EXPECT_EQ(chain(r.error()), (std::vector<std::string>{
                                  "Failed to submit development CSR", "Failed to extract developer request result",
                                  "Failed to deserialize plist struct for key 'certRequest': missing field "
                                  "`certRequestId`"}));
}

// Registration lists the devices first and adds only when the UDID is not among them. The blocks
// run against the same fake, so each starts from the devices the earlier ones left.
TEST(Devices, EnsureRegisteredAgainstTheFake) {
  Assets a;
  const std::string udid = "00008110-000A1B2C3D4E5F60";
  {
    // Each block captures the log anew, so a message from an earlier block cannot satisfy its
    // check.
    vz::log::ScopedCapture log;
    ASSERT_TRUE(run(devices::ensure_device_registered(a.s, a.team, udid, "Mia's iPhone")));
    EXPECT_TRUE(log.contains(vz::log::Level::Info, "tandril::dev::devices", "Registering development device"));
    auto add = a.w.dev.calls().back();
    EXPECT_EQ(add.action, "addDevice");
    EXPECT_EQ(request_fields(add), (std::vector<std::string>{"teamId", "name", "deviceNumber"}));
    EXPECT_EQ(request_text(add, "deviceNumber"), udid);
    EXPECT_EQ(request_text(add, "name"), "Mia's iPhone");
  }
  {
    vz::log::ScopedCapture log;
    size_t before = a.w.dev.calls().size();
    ASSERT_TRUE(run(devices::ensure_device_registered(a.s, a.team, udid, "Mia's iPhone")));
    // Exactly one more call, and that one a listing: a device already on the team causes no add
    // request.
    EXPECT_EQ(a.w.dev.calls().size(), before + 1);
    EXPECT_EQ(a.w.dev.calls().back().action, "listDevices");
    EXPECT_TRUE(log.contains(vz::log::Level::Info, "tandril::dev::devices", "Device is a development device"));
  }
  {
    // Letter case differs: registered again, and the service's "already
    // registered" counts as success.
    vz::log::ScopedCapture log;
    // The same UDID in lower case. The listed devices are compared letter by letter, so it is not
    // found and an add follows.
    std::string lower = "00008110-000a1b2c3d4e5f60";
    ASSERT_TRUE(run(devices::ensure_device_registered(a.s, a.team, lower, "Mia's iPhone")));
    EXPECT_EQ(a.w.dev.calls().back().action, "addDevice");
    EXPECT_TRUE(log.contains(vz::log::Level::Info, "tandril::dev::devices", "Device already registered on team"));
  }
  auto listed = run(devices::list_devices(a.s, a.team));
  ASSERT_TRUE(listed);
  // Three calls to ensure_device_registered, still one device: the lower-case attempt did not
  // create a second entry.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name.value_or(""), "Mia's iPhone");

  // Another refusal fails the step with the add's context outermost.
  auto refused = run(devices::ensure_device_registered(a.s, a.team, "not-a-udid", "Phone"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to add developer device");
  EXPECT_EQ(developer_error(refused.error())->first, FakeDeveloperAssets::kInvalidDevice);

  // A listed device without deviceNumber fails the list before any add.
  vz::PlistDict only_name;
  only_name.set("name", "x");
  vz::PlistDict reply;
  reply.set("devices", vz::PlistArray{only_name});
  a.w.dev.queue_action("listDevices", plist(reply));
  size_t before = a.w.dev.calls().size();
  // A UDID not registered so far, so that a list that did read would lead to an add, and the
  // unchanged call count below would catch it.
  auto broken = run(devices::ensure_device_registered(a.s, a.team, "00008110-000A1B2C3D4E5F61", "Other"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(chain(broken.error()).front(), "Failed to list developer devices");
  EXPECT_EQ(a.w.dev.calls().size(), before);  // a scripted answer is not recorded; no add followed

  // The counterpart of the broken list entry: deviceNumber alone is enough, and the other fields
  // read as empty.
  auto minimal = devices::read_developer_device(vz::Plist([] {
    vz::PlistDict d;
    d.set("deviceNumber", "X");
    return d;
  }()));
  ASSERT_TRUE(minimal.ok());
  EXPECT_FALSE(minimal->name || minimal->device_id || minimal->status);
}
