#include <gtest/gtest.h>

#include "fakes/phone/identity.hpp"
#include "ostrel/pairing_file.hpp"
#include "ostrel/pem.hpp"
#include "support/plist_shapes.hpp"
#include "vz/log.hpp"

using namespace ostrel;
namespace fp = fakes::phone;

namespace {

struct Fixture {
  fp::Key device_key = fp::generate_rsa_key();
  fp::HostPairing pairing = fp::make_host_pairing(device_key.get(), "HOST-1", "BUID-1");
  vz::PlistDict record = fp::pair_record_plist(pairing, "aa:bb:cc:dd:ee:ff", "UDID-1");
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string xml(const vz::PlistDict& d) { return vz::plist_to_xml(vz::Plist(d)).value(); }

std::vector<std::string> keys_of(const std::string& bytes) {
  auto p = vz::parse_plist(bytes);
  std::vector<std::string> out;
  for (const auto& [k, v] : *p->as_dict()) out.push_back(k);
  return out;
}

}  // namespace

TEST(PemTest, EnsurePemWrapsDerIn64CharacterLines) {
  std::string der(1000, '\x82');
  std::string pem = ensure_pem(der, "CERTIFICATE");
  auto sections = parse_pem(pem);
  ASSERT_TRUE(sections.ok());
  ASSERT_EQ(sections->size(), 1u);
  EXPECT_EQ((*sections)[0].der, der);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i; (i = pem.find('\n', start)) != std::string::npos; start = i + 1)
    lines.push_back(pem.substr(start, i - start));
  EXPECT_EQ(pem.substr(start), "-----END CERTIFICATE-----");  // no final line feed
  ASSERT_EQ(lines.size(), 22u);  // BEGIN + 21 body lines
  EXPECT_EQ(lines[0], "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[21].size(), 56u);
}

TEST(PemTest, EnsurePemKeepsPemAndRecutsBareBase64) {
  const std::string pem = "-----BEGIN X-----\nAAAA\n-----END X-----\n";
  EXPECT_EQ(ensure_pem(pem, "CERTIFICATE"), pem);
  EXPECT_EQ(ensure_pem("QUJD\r\nREVG ", "CERTIFICATE"),
            "-----BEGIN CERTIFICATE-----\nQUJDREVG\n-----END CERTIFICATE-----");
  EXPECT_FALSE(parse_pem("-----BEGIN X-----\n!!!!\n-----END X-----").ok());
  EXPECT_FALSE(parse_pem("-----BEGIN X-----\nAAAA\n").ok());
}

TEST(PairingFileTest, ReadsDaemonRecordAndWritesItBackInKeyOrder) {
  auto& f = fixture();
  auto pf = PairingFile::from_bytes(xml(f.record));
  ASSERT_TRUE(pf.ok()) << debug_text(pf.error());
  EXPECT_EQ(pf->device_certificate, fp::cert_der(f.pairing.device_certificate.get()));
  EXPECT_EQ(pf->host_certificate, fp::cert_der(f.pairing.host_certificate.get()));
  EXPECT_EQ(pf->root_certificate, fp::cert_der(f.pairing.host_certificate.get()));
  EXPECT_EQ(pf->host_private_key, *f.record.find("HostPrivateKey")->as_data());
  EXPECT_EQ(pf->host_id, "HOST-1");
  EXPECT_EQ(pf->system_buid, "BUID-1");
  EXPECT_EQ(pf->escrow_bag, "fake-escrow-bag");
  EXPECT_EQ(pf->udid, "UDID-1");

  auto bytes = pf->serialize();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(keys_of(*bytes),
            (std::vector<std::string>{"DeviceCertificate", "HostPrivateKey", "HostCertificate",
                                      "RootPrivateKey", "RootCertificate", "SystemBUID", "HostID",
                                      "EscrowBag", "WiFiMACAddress", "UDID"}));
  auto again = PairingFile::from_bytes(*bytes);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *pf);
  // Binary form reads the same.
  auto from_binary = PairingFile::from_bytes(vz::plist_to_binary(vz::Plist(f.record)));
  ASSERT_TRUE(from_binary.ok());
  EXPECT_EQ(*from_binary, *pf);
}

TEST(PairingFileTest, AcceptsCertificateAsPemBareBase64OrDer) {
  auto& f = fixture();
  std::string der = fp::cert_der(f.pairing.device_certificate.get());
  for (const std::string& form : {der, base64_encode(der)}) {
    vz::PlistDict r = f.record;
    r.set("DeviceCertificate", vz::Plist::data(form));
    auto pf = PairingFile::from_bytes(xml(r));
    ASSERT_TRUE(pf.ok());
    EXPECT_EQ(pf->device_certificate, der);
  }
}

// The fuzzer's case: DER whose bytes are all base64 characters ("0A" is a
// SEQUENCE of 65 bytes) loads, and what is saved from it loads again to the
// same certificates and saves the same way.
TEST(PairingFileTest, DerOfBase64CharactersSurvivesSaveAndLoad) {
  auto& f = fixture();
  const std::string der = "0A" + std::string(65, 'Q');
  const std::string key = "0B" + std::string(66, 'k');
  vz::PlistDict r = f.record;
  r.set("DeviceCertificate", vz::Plist::data(der));
  r.set("RootCertificate", vz::Plist::data(der));
  r.set("HostPrivateKey", vz::Plist::data(key));
  auto first = PairingFile::from_bytes(xml(r));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->device_certificate, der);
  auto saved = first->serialize();
  ASSERT_TRUE(saved.ok());
  auto second = PairingFile::from_bytes(*saved);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->device_certificate, der);
  EXPECT_EQ(second->root_certificate, der);
  EXPECT_EQ(second->host_certificate, first->host_certificate);
  EXPECT_EQ(*second->serialize(), *saved);
  auto host_key = first_pem_section(second->host_private_key, {"PRIVATE KEY"});
  ASSERT_TRUE(host_key.ok() && *host_key);
  EXPECT_EQ((*host_key)->der, key);
}

TEST(PairingFileTest, OptionalAndExtraKeys) {
  auto& f = fixture();
  vz::PlistDict r = f.record;
  r.erase("EscrowBag");
  r.erase("UDID");
  r.set("ExtraDaemonKey", "x");
  auto pf = PairingFile::from_bytes(xml(r));
  ASSERT_TRUE(pf.ok());
  EXPECT_FALSE(pf->escrow_bag);
  EXPECT_FALSE(pf->udid);
  auto keys = keys_of(*pf->serialize());
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "ExtraDaemonKey"), 0);
}

TEST(PairingFileTest, PrivateKeyForms) {
  auto& f = fixture();
  vz::PlistDict r = f.record;
  const std::string rsa_pem = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  r.set("HostPrivateKey", vz::Plist::data(rsa_pem));
  r.set("RootPrivateKey", vz::Plist::data(std::string("\x01\x02\x03", 3)));
  auto pf = PairingFile::from_bytes(xml(r));
  ASSERT_TRUE(pf.ok());
  auto written = vz::parse_plist(*pf->serialize());
  EXPECT_EQ(*written->get("HostPrivateKey")->as_data(), rsa_pem);
  EXPECT_EQ(*written->get("RootPrivateKey")->as_data(),
            "-----BEGIN PRIVATE KEY-----\nAQID\n-----END PRIVATE KEY-----");
}

TEST(PairingFileTest, Failures) {
  auto& f = fixture();
  struct Case {
    std::function<void(vz::PlistDict&)> change;
    const char* text;
    const char* warning;
  };
  const char* parse = "failed to parse raw pairing file from bytes";
  const char* convert = "failed to convert raw pairing file into pairing file";
  const Case cases[] = {
      {[](vz::PlistDict& r) { r.erase("WiFiMACAddress"); }, parse, "Unable to convert bytes to raw pairing file"},
      {[](vz::PlistDict& r) { r.set("HostID", vz::Plist::data("x")); }, parse, "Unable to convert bytes to raw pairing file"},
      {[](vz::PlistDict& r) { r.set("DeviceCertificate", "text, not data"); }, parse, "Unable to convert bytes to raw pairing file"},
      {[](vz::PlistDict& r) {
         r.set("RootCertificate", vz::Plist::data("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----"));
       },
       convert, "Unable to convert raw pairing file into pairing file"},
  };
  for (const auto& c : cases) {
    vz::log::ScopedCapture capture;
    vz::PlistDict r = f.record;
    c.change(r);
    auto pf = PairingFile::from_bytes(xml(r));
    ASSERT_FALSE(pf.ok());
    EXPECT_EQ(kind_of(pf.error()), OstrelError::UnexpectedResponse);
    EXPECT_EQ(detail_of(pf.error())->text, c.text);
    bool warned = false;
    for (const auto& e : capture.events())
      warned |= e.level == vz::log::Level::Warn && e.target == "ostrel::pairing_file" &&
                e.message.rfind(c.warning, 0) == 0;
    EXPECT_TRUE(warned) << c.text;
  }
  EXPECT_FALSE(PairingFile::from_bytes("not a plist").ok());
  std::string twice = xml(f.record);
  twice.insert(twice.find("<key>HostID</key>"), "<key>HostID</key>\n\t<string>OTHER</string>\n\t");
  auto dup = PairingFile::from_bytes(twice);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(detail_of(dup.error())->text, parse);
}

// A record takes a few kilobytes; one whose list stands for a tree of many
// megabytes (a value shared from many places, within what the reader takes
// of any list) is refused before it is built.
TEST(PairingFileTest, ARecordThatStandsForAnEnormousTreeIsRefused) {
  const std::string record = vz_test::shared_tree_list(16 << 10, false, {{"HostID", "A"}});
  vz::PlistReadCost cost;
  ASSERT_TRUE(vz::parse_plist(record, &cost).ok());
  ASSERT_GT(cost.own + cost.shared, ostrel::pairing_file::kPairRecordMemory);
  vz::log::ScopedCapture capture;
  auto pf = PairingFile::from_bytes(record);
  ASSERT_FALSE(pf.ok());
  EXPECT_EQ(detail_of(pf.error())->text, "failed to parse raw pairing file from bytes");
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_NE(capture.events()[0].message.find("needs more memory than this read allows"), std::string::npos)
      << capture.events()[0].message;
}

TEST(PairingFileTest, DebugTextHidesKeys) {
  auto pf = PairingFile::from_bytes(xml(fixture().record));
  std::string text = pf->debug_text();
  EXPECT_EQ(text.rfind("PairingFile {", 0), 0u);
  EXPECT_EQ(text.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(text.find("host_id: \"HOST-1\""), std::string::npos);
}
