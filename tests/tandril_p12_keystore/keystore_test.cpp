// The PKCS#12 writer, checked by OpenSSL's own reader and by the openssl
// command: right password opens, wrong password is refused, and the bags,
// attributes and algorithms are the ones the file format fixes.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "fakes/phone/identity.hpp"
#include "tandril_p12_keystore/keystore.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tandril_p12_keystore;
using fakes::phone::Cert;
using fakes::phone::Key;

std::string pkcs8_der(EVP_PKEY* key) {
  vz::OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(EVP_PKEY2PKCS8(key));
  unsigned char* out = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  std::string der(reinterpret_cast<char*>(out), size_t(len));
  OPENSSL_free(out);
  return der;
}

struct Identity {
  Key key;
  Cert cert;
  std::string cert_der;
  std::string key_der;
};

const Identity& identity() {
  static Identity id = [] {
    Identity i;
    i.key = fakes::phone::generate_rsa_key(2048);
    i.cert = fakes::phone::make_certificate(i.key.get(), i.key.get(), "Apple Development: Test (ABCDE12345)");
    i.cert_der = fakes::phone::cert_der(i.cert.get());
    i.key_der = pkcs8_der(i.key.get());
    return i;
  }();
  return id;
}

// A certificate with a chosen subject, for chains.
std::string cert_named(const std::string& cn) {
  Cert c = fakes::phone::make_certificate(identity().key.get(), identity().key.get(), cn);
  return fakes::phone::cert_der(c.get());
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vz-p12-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path file(const std::string& bytes) {
    fs::path p = path_ / ("f" + std::to_string(n_++) + ".p12");
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  fs::path path_;
  int n_ = 0;
};

struct CommandRun {
  int status;
  std::string output;
};

// `openssl pkcs12 -info` over the file; the password comes from a file so
// that it may hold any bytes.
CommandRun openssl_info(TempDir& dir, const std::string& pfx, const std::string& password, bool legacy) {
  fs::path file = dir.file(pfx);
  fs::path pass = file;
  pass += ".pass";
  std::ofstream(pass, std::ios::binary) << password << "\n";
  std::string cmd = "openssl pkcs12 -info -nodes " + std::string(legacy ? "-legacy " : "") + "-in " + file.string() +
                    " -passin file:" + pass.string() + " 2>&1";
  CommandRun r{0, {}};
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  r.status = pclose(p);
  return r;
}

using P12 = vz::OpensslPtr<PKCS12, PKCS12_free>;
P12 parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return P12(d2i_PKCS12(nullptr, &p, long(der.size())));
}

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  return out;
}

std::string local_key_id_of(const std::string& key_der) {
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key_der.data()), key_der.size(), sha1);
  return std::string(reinterpret_cast<char*>(sha1), 8);
}

P12Store identity_store() {
  const Identity& id = identity();
  P12Store store;
  store.insert("tandril", KeyChain::create(local_key_id_of(id.key_der), *StoredPrivateKey::from_der(id.key_der),
                                           {*StoredCertificate::from_der(id.cert_der)}));
  return store;
}

struct BagView {
  int nid;
  std::string friendly_name;
  std::optional<std::string> local_key_id;
  bool trusted = false;
};

std::vector<BagView> bags_of(const STACK_OF(PKCS12_SAFEBAG) * bags) {
  std::vector<BagView> out;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    BagView v{PKCS12_SAFEBAG_get_nid(bag), {}, {}, false};
    if (char* name = PKCS12_get_friendlyname(bag)) {
      v.friendly_name = name;
      OPENSSL_free(name);
    }
    if (const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID))
      v.local_key_id = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id->value.octet_string)),
                                   size_t(ASN1_STRING_length(id->value.octet_string)));
    for (int k = 0; k < sk_X509_ATTRIBUTE_num(PKCS12_SAFEBAG_get0_attrs(bag)); ++k) {
      X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(PKCS12_SAFEBAG_get0_attrs(bag), k);
      char oid[64];
      OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(a), 1);
      if (std::string(oid) == "2.16.840.1.113894.746875.1.1") {
        ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(a, 0);
        char usage[64];
        OBJ_obj2txt(usage, sizeof usage, t->value.object, 1);
        v.trusted = t->type == V_ASN1_OBJECT && std::string(usage) == "2.5.29.37.0";
      }
    }
    out.push_back(v);
  }
  return out;
}

// Every ContentInfo of the authenticated safe, opened with the password.
struct Opened {
  std::vector<int> content_types;
  std::vector<std::vector<BagView>> bags;
};
Opened open_all(PKCS12* p12, const std::string& password) {
  Opened o;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    int nid = OBJ_obj2nid(p7->type);
    o.content_types.push_back(nid);
    STACK_OF(PKCS12_SAFEBAG)* bags = nid == NID_pkcs7_encrypted
                                         ? PKCS12_unpack_p7encdata(p7, password.data(), int(password.size()))
                                         : PKCS12_unpack_p7data(p7);
    o.bags.push_back(bags ? bags_of(bags) : std::vector<BagView>{});
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return o;
}

TEST(Pkcs12Identity, OpensWithTheMachineIdOnlyAndHasTheFixedLayout) {
  const Identity& id = identity();
  const std::string machine_id = "6A0C3B1E-7F52-4D8B-9E61-2C4A8F0D3B17";
  auto pfx = write_identity_pfx(id.cert_der, id.key_der, machine_id);
  ASSERT_TRUE(pfx.ok()) << pfx.error().message();

  TempDir dir;
  CommandRun good = openssl_info(dir, *pfx, machine_id, false);
  ASSERT_EQ(good.status, 0) << good.output;
  EXPECT_NE(good.output.find("MAC: sha256, Iteration 10000"), std::string::npos) << good.output;
  EXPECT_NE(good.output.find("MAC length: 32, salt length: 32"), std::string::npos);
  EXPECT_NE(good.output.find("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256"),
            std::string::npos);
  EXPECT_NE(good.output.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256"),
            std::string::npos);
  EXPECT_NE(good.output.find("friendlyName: tandril"), std::string::npos);
  EXPECT_NE(good.output.find("friendlyName: CN=Apple Development: Test (ABCDE12345)"), std::string::npos);
  EXPECT_NE(good.output.find("localKeyID: " + hex(local_key_id_of(id.key_der))), std::string::npos);
  EXPECT_NE(good.output.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  CommandRun wrong = openssl_info(dir, *pfx, "6A0C3B1E-7F52-4D8B-9E61-2C4A8F0D3B18", false);
  EXPECT_NE(wrong.status, 0);
  EXPECT_NE(wrong.output.find("Mac verify error"), std::string::npos) << wrong.output;

  // OpenSSL's own parser gives the same key and certificate back.
  P12 p12 = parse(*pfx);
  ASSERT_TRUE(p12);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ASSERT_EQ(PKCS12_parse(p12.get(), machine_id.c_str(), &key, &cert, nullptr), 1);
  EXPECT_EQ(EVP_PKEY_eq(key, id.key.get()), 1);
  EXPECT_EQ(fakes::phone::cert_der(cert), id.cert_der);
  EVP_PKEY_free(key);
  X509_free(cert);

  const ASN1_OCTET_STRING* salt = nullptr;
  const ASN1_INTEGER* iter = nullptr;
  const X509_ALGOR* alg = nullptr;
  PKCS12_get0_mac(nullptr, &alg, &salt, &iter, p12.get());
  EXPECT_EQ(ASN1_STRING_length(salt), 32);
  EXPECT_EQ(ASN1_INTEGER_get(iter), 10000);
  const ASN1_OBJECT* md = nullptr;
  int ptype = 0;
  X509_ALGOR_get0(&md, &ptype, nullptr, alg);
  EXPECT_EQ(OBJ_obj2nid(md), NID_sha256);
  EXPECT_EQ(ptype, V_ASN1_UNDEF);  // no parameters field

  Opened o = open_all(p12.get(), machine_id);
  ASSERT_EQ(o.content_types, (std::vector<int>{NID_pkcs7_encrypted, NID_pkcs7_data}));
  ASSERT_EQ(o.bags[0].size(), 1u);
  EXPECT_EQ(o.bags[0][0].nid, NID_certBag);
  EXPECT_EQ(o.bags[0][0].local_key_id, local_key_id_of(id.key_der));
  EXPECT_FALSE(o.bags[0][0].trusted);
  ASSERT_EQ(o.bags[1].size(), 1u);
  EXPECT_EQ(o.bags[1][0].nid, NID_pkcs8ShroudedKeyBag);
  EXPECT_EQ(o.bags[1][0].friendly_name, "tandril");
}

TEST(Pkcs12Identity, RefusesAnEmptyMachineIdAndBadInput) {
  const Identity& id = identity();
  auto empty = write_identity_pfx(id.cert_der, id.key_der, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().is(error::Error::InvalidParameters));
  EXPECT_NE(empty.error().message().find("no machine id"), std::string::npos);

  auto bad_cert = write_identity_pfx("not a certificate", id.key_der, "X");
  ASSERT_FALSE(bad_cert.ok());
  EXPECT_TRUE(bad_cert.error().is(error::Error::X509Error));
  EXPECT_EQ(error::debug_form(bad_cert.error()).rfind("X509Error(", 0), 0u);

  auto bad_key = write_identity_pfx(id.cert_der, "not a key", "X");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(error::debug_form(bad_key.error()), "InvalidPrivateKey");
  EXPECT_EQ(bad_key.error().message(), "Invalid private key");
}

TEST(Pkcs12Write, LegacySchemesOpenWithTheLegacyReader) {
  struct Case {
    ContentEncryption enc;
    MacDigest mac;
    const char* text;
  } cases[] = {
      {ContentEncryption::PbeSha1Rc2_40, MacDigest::Sha1, "pbeWithSHA1And40BitRC2-CBC, Iteration 2048"},
      {ContentEncryption::PbeSha1TripleDesCbc, MacDigest::Sha1, "pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    PfxWriteOptions o;
    o.password = "s3cret pässword";
    o.encryption = c.enc;
    o.encryption_iterations = 2048;
    o.mac = c.mac;
    o.mac_iterations = 2048;
    auto pfx = write_pfx(identity_store(), o);
    ASSERT_TRUE(pfx.ok()) << pfx.error().message();
    CommandRun good = openssl_info(dir, *pfx, o.password, true);
    ASSERT_EQ(good.status, 0) << good.output;
    EXPECT_NE(good.output.find(std::string("PKCS7 Encrypted data: ") + c.text), std::string::npos) << good.output;
    EXPECT_NE(good.output.find(std::string("Shrouded Keybag: ") + c.text), std::string::npos) << good.output;
    EXPECT_NE(good.output.find("MAC: sha1, Iteration 2048"), std::string::npos);
    EXPECT_NE(good.output.find("MAC length: 20, salt length: 20"), std::string::npos);
    EXPECT_NE(openssl_info(dir, *pfx, "s3cret password", true).status, 0);
  }
}

TEST(Pkcs12Write, StoreOrderTrustedCertificatesAndSecrets) {
  const Identity& id = identity();
  P12Store store;
  StoredSecret s1{SecretKind::Aes256Cbc, "", std::string(32, 'k'), "s1"};
  StoredSecret s2{SecretKind::Other, "1.2.3.4.5", "raw", "s2"};
  // Inserted against alias order; written in alias order.
  store.insert("z-secret", s2);
  store.insert("y-secret", s1);
  store.insert("m-chain", KeyChain::create("MM", *StoredPrivateKey::from_der(id.key_der),
                                           {*StoredCertificate::from_der(cert_named("Leaf")),
                                            *StoredCertificate::from_der(cert_named("Intermediate")),
                                            *StoredCertificate::from_der(cert_named("Root"))}));
  store.insert("b-chain", KeyChain::create("BB", *StoredPrivateKey::from_der(id.key_der), {}));
  store.insert("t-trusted", TrustedCert{*StoredCertificate::from_der(cert_named("Anchor"))});
  auto replaced = store.insert("b-chain", KeyChain::create("B2", *StoredPrivateKey::from_der(id.key_der), {}));
  ASSERT_TRUE(replaced.has_value());

  PfxWriteOptions o;
  o.password = "pw";
  o.encryption_iterations = 1000;
  o.mac_iterations = 1;
  auto pfx = write_pfx(store, o);
  ASSERT_TRUE(pfx.ok()) << pfx.error().message();
  P12 p12 = parse(*pfx);
  ASSERT_TRUE(p12);
  EXPECT_EQ(PKCS12_verify_mac(p12.get(), "pw", 2), 1);
  const ASN1_INTEGER* iter = reinterpret_cast<const ASN1_INTEGER*>(1);
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12.get());
  EXPECT_EQ(iter, nullptr);  // a count of 1 is the default and left out

  Opened opened = open_all(p12.get(), "pw");
  ASSERT_EQ(opened.content_types,
            (std::vector<int>{NID_pkcs7_encrypted, NID_pkcs7_data, NID_pkcs7_data, NID_pkcs7_data}));
  const auto& certs = opened.bags[0];
  ASSERT_EQ(certs.size(), 4u);
  EXPECT_EQ(certs[0].friendly_name, "t-trusted");
  EXPECT_TRUE(certs[0].trusted);
  EXPECT_FALSE(certs[0].local_key_id.has_value());
  EXPECT_EQ(certs[1].friendly_name, "CN=Leaf");
  EXPECT_EQ(certs[1].local_key_id, "MM");
  EXPECT_EQ(certs[2].friendly_name, "CN=Intermediate");
  EXPECT_FALSE(certs[2].local_key_id.has_value());
  EXPECT_EQ(certs[3].friendly_name, "CN=Root");
  EXPECT_FALSE(certs[3].trusted);
  const auto& keys = opened.bags[1];
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].friendly_name, "b-chain");
  EXPECT_EQ(keys[0].local_key_id, "B2");
  EXPECT_EQ(keys[1].friendly_name, "m-chain");
  ASSERT_EQ(opened.bags[2].size(), 1u);
  EXPECT_EQ(opened.bags[2][0].nid, NID_secretBag);
  EXPECT_EQ(opened.bags[2][0].friendly_name, "y-secret");
  EXPECT_EQ(opened.bags[3][0].friendly_name, "z-secret");
  EXPECT_EQ(opened.bags[3][0].local_key_id, "s2");

  TempDir dir;
  CommandRun info = openssl_info(dir, *pfx, "pw", false);
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(openssl_info(dir, *pfx, "pX", false).status, 0);
}

TEST(Pkcs12Write, EmptyStoreAndEmptyPasswordStillMakeAReadableFile) {
  PfxWriteOptions o;
  o.password = "";
  o.encryption_iterations = 1000;
  o.mac_iterations = 1000;
  auto pfx = write_pfx(P12Store{}, o);
  ASSERT_TRUE(pfx.ok());
  P12 p12 = parse(*pfx);
  ASSERT_TRUE(p12);
  Opened opened = open_all(p12.get(), "");
  EXPECT_EQ(opened.content_types, (std::vector<int>{NID_pkcs7_encrypted, NID_pkcs7_data}));
  EXPECT_TRUE(opened.bags[0].empty());
  EXPECT_TRUE(opened.bags[1].empty());
  TempDir dir;
  EXPECT_EQ(openssl_info(dir, *pfx, "", false).status, 0);
  EXPECT_EQ(openssl_info(dir, *write_pfx(identity_store(), o), "", false).status, 0);

  // Fresh salts and IVs every time.
  EXPECT_NE(*write_pfx(identity_store(), o), *write_pfx(identity_store(), o));
}

TEST(Pkcs12Write, NamesPasswordsAndIterationLimits) {
  // Aliases beyond the BMP get "?", U+FFFF gets no friendlyName at all.
  P12Store store;
  const Identity& id = identity();
  store.insert("key \xF0\x9F\x94\x91", KeyChain::create("A", *StoredPrivateKey::from_der(id.key_der), {}));
  store.insert("no name \xEF\xBF\xBF", KeyChain::create("B", *StoredPrivateKey::from_der(id.key_der), {}));
  PfxWriteOptions o;
  o.password = "pw";
  o.encryption_iterations = 1000;
  auto pfx = write_pfx(store, o);
  ASSERT_TRUE(pfx.ok());
  Opened opened = open_all(parse(*pfx).get(), "pw");
  ASSERT_EQ(opened.bags[1].size(), 2u);
  EXPECT_EQ(opened.bags[1][0].friendly_name, "key ?");
  EXPECT_EQ(opened.bags[1][1].friendly_name, "");
  EXPECT_EQ(opened.bags[1][1].local_key_id, "B");

  // A password that has no BMPString cannot be used for the MAC.
  o.password = "pw \xF0\x9F\x94\x91";
  auto bad = write_pfx(P12Store{}, o);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(error::Error::DerError));
  EXPECT_EQ(bad.error().message(), "malformed ASN.1 DER value for BMPString");

  o.password = "pw";
  o.encryption_iterations = kMaxPbes2Iterations + 1;
  auto too_many = write_pfx(P12Store{}, o);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(error::debug_form(too_many.error()),
            "Pkcs5Error(\"PKCS#5 parameters for algorithm 1.2.840.113549.1.5.12 are invalid\")");
}

TEST(Pkcs12Certificates, SubjectAndIssuerTexts) {
  Key key = fakes::phone::generate_rsa_key(1024);
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Velto, Inc."), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("ABCDE12345"), -1, -1,
                             0);
  // In the same RDN as the OU.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Zoë"), -1, -1, -1);
  X509_set_subject_name(c.get(), name);
  X509_set_issuer_name(c.get(), name);
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
  X509_set_pubkey(c.get(), key.get());
  X509_sign(c.get(), key.get(), EVP_sha256());
  auto stored = StoredCertificate::from_der(fakes::phone::cert_der(c.get()));
  ASSERT_TRUE(stored.ok());
  // A multi-valued RDN is a set, so its attributes stand in DER order.
  EXPECT_EQ(stored->subject, "C=US, O=Velto, Inc., CN=Zoë + OU=ABCDE12345");
  EXPECT_EQ(stored->issuer, stored->subject);

  // Trailing bytes after a certificate are not one certificate.
  EXPECT_FALSE(StoredCertificate::from_der(fakes::phone::cert_der(c.get()) + "x").ok());
}

}  // namespace
