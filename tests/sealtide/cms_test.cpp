/*
 * Checks the signer that turns a list of code directories into a detached CMS signature.
 * make_signer builds it from the test certificates, a test calls it with its views, and Decoded
 * reads the returned DER back through OpenSSL. The tests look at refused inputs, signed
 * attributes, the encoding of the signing time and the embedded certificates.
 */
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "fixtures.hpp"
#include "sealtide/cms.hpp"

using namespace sealtide::signature;
using sealtide_test::test_ca;

namespace {

// The leaf is passed apart from the chain, as DER. With chain_has_leaf the same certificate also
// enters the chain as PEM.
CmsSigner make_signer(std::optional<SigningTime> t, bool chain_has_leaf = false) {
  const auto& ca = test_ca();
  std::vector<std::string> chain{ca.intermediate_pem, ca.root_pem};
  if (chain_has_leaf) chain.push_back(ca.leaf_pem);
  auto s = CmsSigner::create(ca.leaf_key_pem, ca.leaf_der, chain, t);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return std::move(s).value();
}

// Owns the decoded message for its scope. signer() returns a pointer into that message, so it must
// not be used once the Decoded is gone.
struct Decoded {
  CMS_ContentInfo* cms = nullptr;
  explicit Decoded(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    cms = d2i_CMS_ContentInfo(nullptr, &p, long(der.size()));
  }
  ~Decoded() { CMS_ContentInfo_free(cms); }
  CMS_SignerInfo* signer() { return sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0); }
  int cert_count() {
    // A get1 call hands out its own references, so the stack and its certificates are both
    // released here.
    STACK_OF(X509)* c = CMS_get1_certs(cms);
    int n = sk_X509_num(c);
    sk_X509_pop_free(c, X509_free);
    return n;
  }
};

// The directories differ in filler and length (124 and 154 bytes), so a digest over the wrong one
// would not match.
const std::string kCd1 = std::string("\xfa\xde\x0c\x02", 4) + std::string(120, '1');
const std::string kCd2 = std::string("\xfa\xde\x0c\x02", 4) + std::string(150, '2');

}  // namespace

TEST(CmsSignatureTest, RefusesMissingDirectories) {
  CmsSigner s = make_signer(std::nullopt);
  auto empty = s({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "CMS signing error: cannot build CMS without a primary CodeDirectory");
  CodeDirectoryView only_sha1[] = {{kCd1, HashKind::Sha1}};
  auto r = s(only_sha1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CMS signing error: cannot build CMS without a SHA-256 CodeDirectory");
}

TEST(CmsSignatureTest, AttributesDigestsAndDeterminism) {
  CmsSigner s = make_signer(SigningTime{1767225600, 5});
  CodeDirectoryView views[] = {{kCd1, HashKind::Sha1}, {kCd2, HashKind::Sha256}};
  auto a = s(views);
  ASSERT_TRUE(a) << a.error().message();
  auto b = s(views);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);

  Decoded d(*a);
  ASSERT_NE(d.cms, nullptr);
  EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(d.cms)), NID_pkcs7_signed);
  EXPECT_EQ(CMS_is_detached(d.cms), 1);
  EXPECT_EQ(d.cert_count(), 3);
  CMS_SignerInfo* si = d.signer();
  int md = CMS_signed_get_attr_by_NID(si, NID_pkcs9_messageDigest, -1);
  ASSERT_GE(md, 0);
  ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, md), 0);
  // The attribute holds the SHA-256 of the first view even though that view is listed as Sha1: its
  // position makes it the signed content.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t->value.octet_string->data), 32),
            digest(HashKind::Sha256, kCd1));
  // Verified with OpenSSL against the test root, over the primary directory.
  X509_STORE* store = X509_STORE_new();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(test_ca().root_der.data());
  X509* root = d2i_X509(nullptr, &p, long(test_ca().root_der.size()));
  X509_STORE_add_cert(store, root);
  // Without this, CMS_verify would check the chain for S/MIME signing.
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  BIO* content = BIO_new_mem_buf(kCd1.data(), int(kCd1.size()));
  EXPECT_EQ(CMS_verify(d.cms, nullptr, store, content, nullptr, CMS_BINARY), 1);
  BIO_free(content);
  X509_free(root);
  X509_STORE_free(store);
}

TEST(CmsSignatureTest, SigningTimeEncoding) {
  CodeDirectoryView views[] = {{kCd1, HashKind::Sha1}, {kCd2, HashKind::Sha256}};
  struct Case {
    std::optional<SigningTime> t;
    int type;  // 0: attribute absent
  };
  // CMS encodes times through 2049 as UTCTime, with a two-digit year, and later ones as
  // GeneralizedTime. The last two cases lie one second apart across that border.
  Case cases[] = {{std::nullopt, 0},
                  {SigningTime{2524607999, 0}, V_ASN1_UTCTIME},          // 2049-12-31T23:59:59Z
                  {SigningTime{2524608000, 0}, V_ASN1_GENERALIZEDTIME}};  // 2050-01-01T00:00:00Z
  for (auto& c : cases) {
    auto der = make_signer(c.t)(views);
    ASSERT_TRUE(der);
    Decoded d(*der);
    int loc = CMS_signed_get_attr_by_NID(d.signer(), NID_pkcs9_signingTime, -1);
    if (c.type == 0) {
      EXPECT_LT(loc, 0);
    } else {
      ASSERT_GE(loc, 0);
      EXPECT_EQ(X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(d.signer(), loc), 0)->type, c.type);
    }
  }
}

TEST(CmsSignatureTest, SignerCertificateInChainAppearsOnce) {
  CodeDirectoryView views[] = {{kCd1, HashKind::Sha1}, {kCd2, HashKind::Sha256}};
  auto der = make_signer(std::nullopt, true)(views);
  ASSERT_TRUE(der);
  Decoded d(*der);
  // Leaf, intermediate and root make three; a repeated leaf would make four.
  EXPECT_EQ(d.cert_count(), 3);
}
