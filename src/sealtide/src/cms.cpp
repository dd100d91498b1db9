/*
 * Builds a detached CMS signature over a set of CodeDirectories. CmsSigner::create parses the key
 * and certificates, and calling the signer hands it to build_cms_signature. That function opens a
 * partial SignedData, fills in the signed attributes, signs their DER with EVP and stores the
 * result in the SignerInfo. All attributes must be in place before signed_attributes_der runs, as
 * the signature covers exactly those bytes. The encoded structure then passes through
 * add_null_digest_params, which changes nothing the signature covers.
 */
#include "sealtide/cms.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vz/openssl_ptr.hpp"

namespace sealtide::signature {

namespace {

constexpr const char* kOidCdhashPlist = "1.2.840.113635.100.9.1";
constexpr const char* kOidCdhashDigests = "1.2.840.113635.100.9.2";

// Takes the oldest error in OpenSSL's queue and drops the rest, so a later failure does not report
// a stale reason. An empty queue gives "unknown".
std::string openssl_text(std::string_view prefix) {
  unsigned long code = ERR_get_error();
  std::string detail = code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown" : "unknown";
  ERR_clear_error();
  return fmt::format("{}{}", prefix, detail);
}

using CmsPtr = vz::OpensslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using AttrPtr = vz::OpensslPtr<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using ObjPtr = vz::OpensslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using TimePtr = vz::OpensslPtr<ASN1_TIME, ASN1_TIME_free>;
using MdCtxPtr = vz::OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Tries PEM, then DER. The PEM failure is cleared from the error queue first, so when both fail
// and null comes back, the queue holds the DER decoder's reason for openssl_text.
std::shared_ptr<X509> read_cert(std::string_view bytes) {
  BIO* bio = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (!x) {
    ERR_clear_error();
    BIO_free(bio);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    x = d2i_X509(nullptr, &p, long(bytes.size()));
  } else {
    BIO_free(bio);
  }
  if (!x) return nullptr;
  return std::shared_ptr<X509>(x, X509_free);
}

std::shared_ptr<EVP_PKEY> read_key(std::string_view bytes) {
  BIO* bio = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!k) {
    ERR_clear_error();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    k = d2i_AutoPrivateKey(nullptr, &p, long(bytes.size()));
  }
  if (!k) return nullptr;
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// DER of one SEQUENCE { OID, OCTET STRING digest }.
std::string digest_pair_der(HashKind kind, const std::string& dg) {
  // Each literal is a whole OID element: two header bytes and 5 or 9 bytes of value. A SHA-256
  // pair has 11 + 34 = 45 bytes of content, 47 with the SEQUENCE header.
  std::string oid = kind == HashKind::Sha1 ? std::string("\x06\x05\x2b\x0e\x03\x02\x1a", 7)
                                           : std::string("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
  return der_write_tlv(0x30, oid + der_write_tlv(0x04, dg));
}

// DER of the signed attributes as a SET OF, elements ordered by encoding,
// which is what the signature covers.
vz::Result<std::string> signed_attributes_der(CMS_SignerInfo* si) {
  std::vector<std::string> encoded;
  int count = CMS_signed_get_attr_count(si);
  for (int i = 0; i < count; ++i) {
    X509_ATTRIBUTE* a = CMS_signed_get_attr(si, i);
    unsigned char* buf = nullptr;
    int len = i2d_X509_ATTRIBUTE(a, &buf);
    if (len <= 0) return error::cms_error(openssl_text("ASN.1 error: "));
    encoded.emplace_back(reinterpret_cast<char*>(buf), size_t(len));
    OPENSSL_free(buf);
  }
  // std::string compares bytes as unsigned, which is the order DER asks of a SET OF. OpenSSL
  // encodes the attributes in the same order, so the signed bytes match the output.
  std::sort(encoded.begin(), encoded.end());
  std::string content;
  for (auto& e : encoded) content += e;
  return der_write_tlv(0x31, content);
}

// OpenSSL leaves the parameters of the SHA-256 digest algorithm out; the
// signature carries them as NULL. Rewrites every such AlgorithmIdentifier in
// the constructed structure `der` (DER in, DER out). Primitive values and
// certificates keep their bytes.
bool read_tlv(std::string_view in, size_t& pos, uint8_t& tag, std::string_view& body, std::string_view& whole) {
  size_t start = pos;
  if (pos + 2 > in.size()) return false;
  tag = uint8_t(in[pos++]);
  size_t len = uint8_t(in[pos++]);
  // With the high bit set, the low seven bits count the length bytes that follow: 82 01 2c gives n
  // = 2 and len = 1 << 8 | 0x2c = 300. A count of zero, the indefinite form, is not DER and is
  // refused, as are more than four bytes.
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || pos + n > in.size()) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | uint8_t(in[pos++]);
  }
  if (pos + len > in.size()) return false;
  body = in.substr(pos, len);
  pos += len;
  whole = in.substr(start, pos - start);
  return true;
}

// Walks the elements of `der` in turn and recurses into constructed ones, rebuilding each header
// from the new body so that enclosing lengths take in the two added bytes. On malformed input it
// returns false and `out` may hold a partial result.
bool add_null_digest_params(std::string_view der, std::string& out) {
  static const std::string kBare("\x30\x0b\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 13);
  static const std::string kWithNull("\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00", 15);
  size_t pos = 0;
  while (pos < der.size()) {
    uint8_t tag;
    std::string_view body, whole;
    if (!read_tlv(der, pos, tag, body, whole)) return false;
    // Only an exact 13-byte match is replaced. The digest pairs in the signed attributes hold an
    // OCTET STRING after the OID, so they do not match and stay as signed.
    if (whole == kBare) {
      out += kWithNull;
    } else if (tag & 0x20) {
      std::string inner;
      if (!add_null_digest_params(body, inner)) return false;
      out += der_write_tlv(tag, inner);
    } else {
      out += whole;
    }
  }
  return true;
}

}  // namespace

std::string code_directory_digest(HashKind kind, std::string_view code_directory) {
  return digest(kind, code_directory);
}

// Fails on the first input that does not parse. Whether key and certificate belong together is not
// checked here; CMS_add1_signer refuses a mismatch when the signature is built.
vz::Result<CmsSigner> CmsSigner::create(std::string_view key, std::string_view certificate,
                                        const std::vector<std::string>& chain,
                                        std::optional<SigningTime> signing_time) {
  CmsSigner s;
  s.key_ = read_key(key);
  if (!s.key_) return error::cms_error(openssl_text("public key error: "));
  s.cert_ = read_cert(certificate);
  if (!s.cert_) return error::cms_error(openssl_text("ASN.1 error: "));
  for (const auto& c : chain) {
    auto x = read_cert(c);
    if (!x) return error::cms_error(openssl_text("ASN.1 error: "));
    s.chain_.push_back(std::move(x));
  }
  s.time_ = signing_time;
  return s;
}

// Gives the signer the shape of a CmsSignFn. Each call builds its own CMS structure and keeps no
// state in the signer.
vz::Result<std::string> CmsSigner::operator()(std::span<const CodeDirectoryView> views) const {
  return build_cms_signature(*this, views);
}

vz::Result<std::string> build_cms_signature(const CmsSigner& signer, std::span<const CodeDirectoryView> views) {
  if (views.empty()) return error::cms_error("cannot build CMS without a primary CodeDirectory");
  // The first view is the primary one: the message digest covers it alone, and uses SHA-256 even
  // if the view's own kind is SHA-1.
  const std::string message_digest = code_directory_digest(HashKind::Sha256, views[0].bytes);

  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_DETACHED | CMS_BINARY));
  if (!cms) return error::cms_error(openssl_text("builder error: "));

  // Certificates: the chain in order, then the signer; each only once.
  std::vector<X509*> added;
  auto add_cert = [&](X509* x) -> bool {
    for (X509* a : added)
      if (X509_cmp(a, x) == 0) return true;
    if (!CMS_add1_cert(cms.get(), x)) return false;
    added.push_back(x);
    return true;
  };
  for (const auto& c : signer.chain())
    if (!add_cert(c.get())) return error::cms_error(openssl_text("builder error: "));
  if (!add_cert(signer.certificate())) return error::cms_error(openssl_text("builder error: "));

  // CMS_NOCERTS because add_cert has already put the signer's certificate in; CMS_PARTIAL because
  // signing waits until the attributes are complete.
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), signer.certificate(), signer.key(), EVP_sha256(),
                                       CMS_PARTIAL | CMS_NOCERTS | CMS_NOSMIMECAP | CMS_BINARY);
  if (!si) return error::cms_error(openssl_text("builder error: "));

  if (const auto& t = signer.signing_time()) {
    TimePtr at(ASN1_TIME_set(nullptr, time_t(t->seconds)));
    if (!at || !CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, at->type, at.get(), -1))
      return error::cms_error(openssl_text("builder error: "));
  }

  bool has_sha256 = std::any_of(views.begin(), views.end(),
                                [](const CodeDirectoryView& v) { return v.kind == HashKind::Sha256; });
  if (!has_sha256) return error::cms_error("cannot build CMS without a SHA-256 CodeDirectory");

  std::vector<std::string> digests;
  for (const auto& v : views) digests.push_back(code_directory_digest(v.kind, v.bytes));

  {
    ObjPtr obj(OBJ_txt2obj(kOidCdhashDigests, 1));
    AttrPtr attr(X509_ATTRIBUTE_new());
    if (!obj || !attr || !X509_ATTRIBUTE_set1_object(attr.get(), obj.get()))
      return error::cms_error(openssl_text("builder error: "));
    // Each pass adds one more value to the same attribute, so two CodeDirectories give one
    // attribute with two SEQUENCEs. OpenSSL keeps a SEQUENCE value as its full encoding, which is
    // why digest_pair_der includes the outer header.
    for (size_t i = 0; i < views.size(); ++i) {
      std::string seq = digest_pair_der(views[i].kind, digests[i]);
      if (!X509_ATTRIBUTE_set1_data(attr.get(), V_ASN1_SEQUENCE,
                                    reinterpret_cast<const unsigned char*>(seq.data()), int(seq.size())))
        return error::cms_error(openssl_text("builder error: "));
    }
    if (!CMS_signed_add1_attr(si, attr.get())) return error::cms_error(openssl_text("builder error: "));
  }

  {
    vz::PlistArray items;
    for (const auto& dg : digests) {
      // substr would quietly accept a shorter digest. A SHA-1 digest fits whole; a SHA-256 one is
      // cut from 32 bytes to 20 here, while the attribute above keeps all 32.
      if (dg.size() < 20) return error::cms_error("CodeDirectory digest is shorter than a cdhash");
      items.push_back(vz::Plist::data(dg.substr(0, 20)));
    }
    vz::PlistDict dict;
    dict.set("cdhashes", vz::Plist(std::move(items)));
    VZ_TRY(std::string xml, plist_xml_tabbed(vz::Plist(std::move(dict))));
    xml.push_back('\n');
    ObjPtr obj(OBJ_txt2obj(kOidCdhashPlist, 1));
    if (!obj || !CMS_signed_add1_attr_by_OBJ(si, obj.get(), V_ASN1_OCTET_STRING, xml.data(), int(xml.size())))
      return error::cms_error(openssl_text("builder error: "));
  }

  // CMS_final is not called, so the content type and message digest it would have added are set by
  // hand.
  if (!CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1) ||
      !CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, message_digest.data(),
                                   int(message_digest.size())))
    return error::cms_error(openssl_text("builder error: "));

  // Sign the DER of the signed attributes (no randomness in PKCS#1 v1.5).
  VZ_TRY(std::string to_sign, signed_attributes_der(si));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t sig_len = 0;
  // The first EVP_DigestSign call has no output buffer and only reports the largest size; the
  // second one signs and may lower sig_len, hence the resize after it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, signer.key()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sig_len, reinterpret_cast<const unsigned char*>(to_sign.data()),
                     to_sign.size()) != 1)
    return error::cms_error(openssl_text("signature error: "));
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size()) != 1)
    return error::cms_error(openssl_text("signature error: "));
  sig.resize(sig_len);
  if (!ASN1_STRING_set(CMS_SignerInfo_get0_signature(si), sig.data(), int(sig.size())))
    return error::cms_error(openssl_text("builder error: "));

  unsigned char* der = nullptr;
  int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) return error::cms_error(openssl_text("ASN.1 error: "));
  std::string encoded(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  std::string out;
  if (!add_null_digest_params(encoded, out)) return error::cms_error("ASN.1 error: could not re-encode SignedData");
  return out;
}

}  // namespace sealtide::signature
