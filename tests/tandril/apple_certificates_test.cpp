// Apple's built-in certificates: what they are, and the account client that
// trusts the root beside the system's roots.
#include <gtest/gtest.h>

#include <ctime>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "apple_world.hpp"
#include "tandril/apple_certificates.hpp"
#include "trust_store.hpp"

namespace {

// An X509Ptr owns one reference, and unique_ptr does not call the deleter on null. Certificates
// and keys from OpenSSL's get0 calls are borrowed and must not go into one.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Gives null both for text that does not parse and for text with bytes left over. d2i_X509 moves p
// past what it read, so p stops short of the end when something follows the certificate.
X509Ptr decode(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // The whole text is the one certificate.
  if (x && p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) x.reset();
  return x;
}

// A missing entry gives "(none)", so a name that lacks a part cannot pass for one where it is
// empty. The buffer holds 255 characters and the ending null, and a longer entry is cut.
std::string field(X509_NAME* name, int nid) {
  char buf[256] = {};
  if (X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf) < 0) return "(none)";
  return buf;
}

// "CN=..., OU=..., O=..., C=..." as the certificates' published table writes names.
std::string name_text(X509_NAME* name) {
  return "CN=" + field(name, NID_commonName) + ", OU=" + field(name, NID_organizationalUnitName) +
         ", O=" + field(name, NID_organizationName) + ", C=" + field(name, NID_countryName);
}

// Colons go before each byte except the first, so the 32 bytes of SHA-256 become 64 digits and 31
// colons, 95 characters. The hex buffer's four bytes just fit a colon, two digits and the null.
std::string fingerprint(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(x, EVP_sha256(), md, &len) != 1) return {};
  std::string out;
  char hex[4];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
    out += hex;
  }
  return out;
}

// The day a validity bound falls on, "YYYY-MM-DD" in UTC.
std::string day(const ASN1_TIME* t) {
  // A bound that cannot be read gives an empty text, which equals none of the dates in the table.
  struct tm tm = {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

TEST(AppleCertificates, BuiltInCertificatesAreApplesPublishedOnes) {
  const std::string root_name = "CN=Apple Root CA, OU=Apple Certification Authority, O=Apple Inc., C=US";
  struct Case {
    const char* what;
    std::string_view der;
    std::string subject, issuer;
    size_t bytes;
    std::string from, until, sha256;
  } cases[] = {
      {"root", tandril::apple_certificates::root_ca_der(), root_name, root_name, 1215, "2006-04-25", "2035-02-09",
       "B0:B1:73:0E:CB:C7:FF:45:05:14:2C:49:F1:29:5E:6E:DA:6B:CA:ED:7E:2C:68:C5:BE:91:B5:A1:10:01:F0:24"},
      {"intermediate", tandril::apple_certificates::wwdr_g3_der(),
       "CN=Apple Worldwide Developer Relations Certification Authority, OU=G3, O=Apple Inc., C=US", root_name, 1109,
       "2020-02-19", "2030-02-20",
       "DC:F2:18:78:C7:7F:41:98:E4:B4:61:4F:03:D6:96:D8:9C:66:C6:60:08:D4:24:4E:1B:99:16:1A:AC:91:60:1F"},
  };
  X509Ptr root = decode(tandril::apple_certificates::root_ca_der());
  ASSERT_TRUE(root);
  // The key is borrowed from root, which must live until the loop ends. The root is checked
  // against its own key too, which shows that it is self-signed.
  EVP_PKEY* root_key = X509_get0_pubkey(root.get());
  for (const Case& c : cases) {
    EXPECT_EQ(c.der.size(), c.bytes) << c.what;
    X509Ptr x = decode(c.der);
    ASSERT_TRUE(x) << c.what;
    EXPECT_EQ(name_text(X509_get_subject_name(x.get())), c.subject) << c.what;
    EXPECT_EQ(name_text(X509_get_issuer_name(x.get())), c.issuer) << c.what;
    EXPECT_EQ(day(X509_get0_notBefore(x.get())), c.from) << c.what;
    EXPECT_EQ(day(X509_get0_notAfter(x.get())), c.until) << c.what;
    EXPECT_EQ(fingerprint(x.get()), c.sha256) << c.what;
    EXPECT_EQ(X509_verify(x.get(), root_key), 1) << c.what << " is not signed by the root";
  }
}

TEST(AppleCertificates, AccountClientTrustsTheRootBesideTheSystemRoots) {
  tandril_test::AppleWorld w;
  auto account = w.account();
  ASSERT_TRUE(account) << account.error().chain_text();
  // The URL bag came through the test authority, so the root is added to the
  // other anchors and does not replace them.
  const auto& anchors = account->grandslam->http->options().extra_anchors;
  // One anchor is the test authority that AppleWorld::account adds, the other is Apple's root,
  // which has to come first.
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors.front(), tandril::apple_certificates::root_ca_der());
  EXPECT_EQ(tandril::auth::apple_account::apple_root_ca_der(), tandril::apple_certificates::root_ca_der());

  // A client's store with that anchor holds it and every system root.
  X509Ptr root = decode(anchors.front());
  ASSERT_TRUE(root);
  X509_STORE* system = vz::tls::trust_store({});
  X509_STORE* own = vz::tls::trust_store({root.get()});
  // A store can also hold revocation lists, for which X509_OBJECT_get0_X509 gives null, so those
  // are skipped. The pointers belong to the store and end with it.
  auto certificates = [](X509_STORE* s) {
    std::vector<X509*> out;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(s);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
      if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) out.push_back(x);
    return out;
  };
  // X509_cmp compares contents, not addresses, so a match does not depend on the two stores
  // sharing objects.
  auto has = [&](X509_STORE* s, X509* wanted) {
    for (X509* x : certificates(s))
      if (X509_cmp(x, wanted) == 0) return true;
    return false;
  };
  // Without this floor an empty system store would let the loop below pass without comparing
  // anything.
  EXPECT_GT(certificates(system).size(), 10u) << "the system's CA bundle was not read";
  EXPECT_TRUE(has(own, root.get()));
  for (X509* x : certificates(system)) EXPECT_TRUE(has(own, x));
  X509_STORE_free(own);
  X509_STORE_free(system);
}
