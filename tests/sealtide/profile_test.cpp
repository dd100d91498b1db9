/*
 * Feeds generated CMS messages to parse_provisioning_profile and pins which fields come back and
 * which error each malformed input gives. Well-formed profiles come from profile_xml, while
 * plist_doc builds documents with chosen keys left out. Both are wrapped and signed by
 * make_profile, so these tests share one certificate chain per process.
 */
#include <gtest/gtest.h>


#include "fixtures.hpp"
#include "sealtide/profile.hpp"

using namespace sealtide;
using namespace sealtide_test;
using sealtide::error::CodeSignError;

namespace {

std::string plist_doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}
// Carries a usable Entitlements dictionary, so the team cases can't fail for lack of one.
const std::string kEnt = "<key>Entitlements</key><dict><key>get-task-allow</key><true/></dict>\n";

}  // namespace

TEST(ProfileReaderTest, ReadsTeamEntitlementsAndCertificates) {
  auto p = parse_provisioning_profile(make_profile(profile_xml("TEAM123456", "\t\t<key>get-task-allow</key>\n\t\t<true/>\n")));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->team_identifier, "TEAM123456");
  EXPECT_EQ(p->entitlements.find("get-task-allow")->as_bool(), true);
  EXPECT_EQ(p->plist.find("AppIDName")->as_string() ? *p->plist.find("AppIDName")->as_string() : "", "Fixture");
  // The signer's certificate plus the intermediate and root that make_profile adds as extras.
  ASSERT_EQ(p->certificates.size(), 3u);
}

// TeamIdentifier wins when it yields a string. An empty array or one holding only an integer falls
// back to ApplicationIdentifierPrefix, which gives PFX in the first two cases.
TEST(ProfileReaderTest, TeamIdentifierChoice) {
  struct Case {
    std::string body;
    std::string team;
  };
  Case cases[] = {
      {"<key>TeamIdentifier</key><array/><key>ApplicationIdentifierPrefix</key><array><string>PFX</string></array>", "PFX"},
      {"<key>TeamIdentifier</key><array><integer>1</integer></array><key>ApplicationIdentifierPrefix</key><array><string>PFX</string></array>", "PFX"},
      {"<key>TeamIdentifier</key><array><string>TEAM</string></array><key>ApplicationIdentifierPrefix</key><array><string>PFX</string></array>", "TEAM"},
  };
  for (auto& c : cases) {
    auto p = parse_provisioning_profile(make_profile(plist_doc(c.body + kEnt)));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->team_identifier, c.team);
  }
}

TEST(ProfileReaderTest, Failures) {
  const std::string team = "<key>TeamIdentifier</key><array><string>T</string></array>";
  struct Case {
    std::string bytes;
    CodeSignError kind;
    std::string message;  // empty: only the kind is checked
  };
  // Each row gets one stage further or breaks differently: not CMS, detached content, no team,
  // Entitlements absent or of the wrong type (same message for both), a root that is an array, and
  // content that fails as a plist and so reports the Plist kind.
  Case cases[] = {
      {"garbage", CodeSignError::ProvisioningProfile, ""},
      {make_profile(plist_doc(kEnt), true), CodeSignError::ProvisioningProfile, "provisioning profile error: CMS SignedData has no embedded plist"},
      {make_profile(plist_doc(kEnt)), CodeSignError::ProvisioningProfile,
       "provisioning profile error: profile is missing TeamIdentifier/ApplicationIdentifierPrefix"},
      {make_profile(plist_doc(team)), CodeSignError::ProvisioningProfile,
       "provisioning profile error: profile is missing Entitlements dictionary"},
      {make_profile(plist_doc(team + "<key>Entitlements</key><string>x</string>")), CodeSignError::ProvisioningProfile,
       "provisioning profile error: profile is missing Entitlements dictionary"},
      {make_profile("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"), CodeSignError::ProvisioningProfile,
       "provisioning profile error: embedded plist is not a dictionary"},
      {make_profile("bplist00 not really"), CodeSignError::Plist, ""},
  };
  for (auto& c : cases) {
    auto p = parse_provisioning_profile(c.bytes);
    ASSERT_FALSE(p) << c.message;
    EXPECT_TRUE(p.error().is(c.kind)) << p.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(p.error().message(), c.message);
    }
  }
  auto garbage = parse_provisioning_profile("garbage");
  // rfind with position 0 is a prefix test, leaving the decoder's own detail after the colon
  // unpinned.
  EXPECT_EQ(garbage.error().message().rfind("provisioning profile error: failed to decode CMS ContentInfo: ", 0), 0u);
}

// The DER decodes properly, unlike "garbage", so the error must come from the content type check.
TEST(ProfileReaderTest, ContentInfoOfAnotherType) {
  // ContentInfo { id-data, [0] OCTET STRING "x" }
  std::string der("\x30\x12\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01\xa0\x05\x04\x03\x61\x62\x63", 20);
  auto p = parse_provisioning_profile(der);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "provisioning profile error: CMS ContentInfo is not SignedData");
}

TEST(ProfileReaderTest, ForgedSignatureIsReadAnyway) {
  std::string profile = make_profile(profile_xml("TEAM123456", ""));
  // XOR with a nonzero mask always changes the byte and keeps the length, so the DER structure
  // still parses. The parser reads content without verifying the signature.
  profile[profile.size() - 10] ^= 0x55;  // inside the signature value
  auto p = parse_provisioning_profile(profile);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->team_identifier, "TEAM123456");
}
