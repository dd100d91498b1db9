/*
 * Writes a P12Store as a password-protected PKCS#12 file, building the DER from the inside out as
 * strings and leaving the cryptography to OpenSSL. Input comes in through the from_der functions,
 * which check certificates and keys but keep their original bytes. write_pfx turns the entries
 * into bags, encrypts them with encrypt_pkcs12_content, joins the parts into one sequence and
 * closes it with the MAC from compute_pfx_mac, which therefore has to come last.
 * write_identity_pfx runs that whole path for a single key and certificate with fixed settings.
 */
#include "tandril_p12_keystore/keystore.hpp"

#include <algorithm>
#include <climits>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "vz/der.hpp"
#include "vz/openssl_ptr.hpp"
#include "vz/utf8.hpp"

namespace tandril_p12_keystore {
namespace {

using error::Error;
using vz::der_encode_integer;
using vz::der_encode_oid;
using vz::der_write_tlv;

// Kept in dotted form, which also suits error texts such as the one in invalid_parameters;
// der_encode_oid turns them into DER where they are written.
constexpr std::string_view kOidData = "1.2.840.113549.1.7.1";
constexpr std::string_view kOidEncryptedData = "1.2.840.113549.1.7.6";
constexpr std::string_view kOidPbes2 = "1.2.840.113549.1.5.13";
constexpr std::string_view kOidPbkdf2 = "1.2.840.113549.1.5.12";
constexpr std::string_view kOidHmacSha256 = "1.2.840.113549.2.9";
constexpr std::string_view kOidAes256Cbc = "2.16.840.1.101.3.4.1.42";
constexpr std::string_view kOidPbeSha1Rc2_40 = "1.2.840.113549.1.12.1.6";
constexpr std::string_view kOidPbeSha1TripleDes = "1.2.840.113549.1.12.1.3";
constexpr std::string_view kOidSha1 = "1.3.14.3.2.26";
constexpr std::string_view kOidSha256 = "2.16.840.1.101.3.4.2.1";
// The shrouded form of a key bag, whose content is an encrypted PKCS#8 key. write_pfx also uses it
// inside secret bags.
constexpr std::string_view kOidKeyBag = "1.2.840.113549.1.12.10.1.2";
constexpr std::string_view kOidCertBag = "1.2.840.113549.1.12.10.1.3";
constexpr std::string_view kOidSecretBag = "1.2.840.113549.1.12.10.1.5";
constexpr std::string_view kOidX509Certificate = "1.2.840.113549.1.9.22.1";
constexpr std::string_view kOidFriendlyName = "1.2.840.113549.1.9.20";
constexpr std::string_view kOidLocalKeyId = "1.2.840.113549.1.9.21";
constexpr std::string_view kOidTrustedUsage = "2.16.840.1.113894.746875.1.1";
constexpr std::string_view kOidAnyExtendedKeyUsage = "2.5.29.37.0";

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kBmpString = 0x1e;
constexpr uint8_t kExplicit0 = 0xa0;
// An IMPLICIT tag replaces the tag of the OCTET STRING it stands for, so the ciphertext goes
// directly under it, while kExplicit0 wraps a complete inner element.
constexpr uint8_t kImplicit0Primitive = 0x80;

std::string seq(std::string_view content) { return der_write_tlv(kSequence, content); }
std::string octets(std::string_view content) { return der_write_tlv(kOctetString, content); }

// A DER SET OF: the encodings in ascending order, compared as octet strings
// with the shorter padded with zero bytes at the end (X.690 11.6).
std::string set_of(std::vector<std::string> elements) {
  std::sort(elements.begin(), elements.end(), [](const std::string& a, const std::string& b) {
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      // Compared as unsigned bytes: where char is signed, 0x80 and above would otherwise sort
      // before 0x00 and the result would not be DER.
      uint8_t x = i < a.size() ? uint8_t(a[i]) : 0;
      uint8_t y = i < b.size() ? uint8_t(b[i]) : 0;
      if (x != y) return x < y;
    }
    return false;
  });
  std::string content;
  for (const auto& e : elements) content += e;
  return der_write_tlv(kSet, content);
}

std::string attribute(std::string_view oid, std::string_view value) {
  // The values of an attribute form a SET even when there is just one, as is the case for each
  // attribute here.
  return seq(der_encode_oid(oid) + set_of({std::string(value)}));
}

std::string safe_bag(std::string_view bag_oid, std::string_view value, const std::vector<std::string>& attributes) {
  std::string content = der_encode_oid(bag_oid) + der_write_tlv(kExplicit0, value);
  // The attribute set is optional, so with no attributes the field is left out instead of being
  // written as an empty SET.
  if (!attributes.empty()) content += set_of(attributes);
  return seq(content);
}

std::string data_content_info(std::string_view content) {
  // The content is wrapped twice: as an OCTET STRING, and that inside the explicit [0] tag.
  return seq(der_encode_oid(kOidData) + der_write_tlv(kExplicit0, octets(content)));
}

// Limits lengths to what four length bytes can hold: 4294967295 passes and 4294967296 does not.
// The shift is done in 64 bits so that it also works where size_t has 32.
bool fits_der_length(size_t n) { return uint64_t(n) < (uint64_t(1) << 32); }

// Code points of well-formed UTF-8; nothing for any other bytes.
std::optional<std::vector<uint32_t>> code_points(std::string_view s) {
  // The loop below depends on this check: it takes the sequence length from the first byte and
  // reads the continuation bytes without testing for the end of the text.
  if (!vz::is_valid_utf8(s)) return std::nullopt;
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    uint8_t b = uint8_t(s[i]);
    size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    // Takes the payload bits of the first byte, then six from each continuation byte. For E2 82
    // AC, n is 3 and cp goes from 0x2 to 0x82 to 0x20AC.
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// BMPString bytes of a text; nothing when a character has no BMP form.
std::optional<std::string> bmp_strict(std::string_view text) {
  auto cps = code_points(text);
  if (!cps) return std::nullopt;
  std::string out;
  for (uint32_t cp : *cps) {
    // Refuses where bmp_friendly_name would put a "?". This result feeds the key derivation, and a
    // replacement would make different passwords give the same key.
    if (cp >= 0xffff) return std::nullopt;
    // High byte first, so U+20AC becomes 20 AC.
    out.push_back(char(cp >> 8));
    out.push_back(char(cp & 0xff));
  }
  return out;
}

vz::Error bmp_error() { return error::der_error("malformed ASN.1 DER value for BMPString"); }

// Takes the newest entry of OpenSSL's per-thread error queue and then empties the queue, so that a
// later failure does not report this one's reason. Call it right after the failing call.
std::string openssl_reason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  std::string out = reason ? reason : "unknown error";
  ERR_clear_error();
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // Stops the program instead of returning an error: a caller could otherwise go on with a salt or
  // IV of zero bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) std::abort();
  return out;
}

// A library context with the legacy provider, for RC2 only; made once.
OSSL_LIB_CTX* legacy_context() {
  // Initialised on first use, once even with several threads, and kept for the life of the
  // process. The load results are not looked at; without the legacy provider the RC2 fetch in
  // encrypt_pkcs12_content gives no cipher, and that is reported there.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c) {
      OSSL_PROVIDER_load(c, "legacy");
      // Once a provider is loaded explicitly, OpenSSL no longer adds the default one to the
      // context by itself.
      OSSL_PROVIDER_load(c, "default");
    }
    return c;
  }();
  return ctx;
}

// The key derivation of RFC 7292 appendix B.2 over the password's BMPString
// with its two closing zero bytes.
vz::Result<std::string> pkcs12_kdf(const EVP_MD* md, int id, std::string_view password, std::string_view salt,
                                   uint32_t iterations, size_t length) {
  // `id` separates the outputs drawn from one password and salt: callers pass 1 for a cipher key,
  // 2 for an IV and 3 for a MAC key.
  auto bmp = bmp_strict(password);
  if (!bmp) return bmp_error();
  // The password "ab" becomes 00 61 00 62 00 00, and an empty one just the two zero bytes.
  std::string pass = *bmp + std::string(2, '\0');
  std::string out(length, '\0');
  // The cast depends on the callers, which refuse counts above INT_MAX before they get here.
  int iter = iterations == 0 ? 1 : int(iterations);
  if (!PKCS12_key_gen_uni(reinterpret_cast<unsigned char*>(pass.data()), int(pass.size()),
                          reinterpret_cast<unsigned char*>(const_cast<char*>(salt.data())), int(salt.size()), id, iter,
                          int(length), reinterpret_cast<unsigned char*>(out.data()), md)) {
    OPENSSL_cleanse(pass.data(), pass.size());
    return error::pkcs5_error("PKCS#12 key derivation failed: " + openssl_reason());
  }
  OPENSSL_cleanse(pass.data(), pass.size());
  return out;
}

// Encrypts with the cipher's standard block padding. `iv` must be one block long, since its size
// is not checked here; a null `cipher` ends in the error return.
vz::Result<std::string> cbc_encrypt(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv,
                                    std::string_view plaintext) {
  vz::OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  // Padding adds between one byte and a whole block, and 16 is the largest block in use. 32 bytes
  // of plaintext give 48 with AES and 40 with an 8-byte block cipher; the resize below cuts off
  // what was not used.
  std::string out(plaintext.size() + 16, '\0');
  int n = 0, tail = 0;
  // The cipher is set first without a key, because the key length can only be changed once the
  // cipher is known; the second init then supplies key and IV. The chain stops at the first step
  // that fails.
  bool ok = ctx && cipher && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx.get(), int(key.size())) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(plaintext.data()), int(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  if (!ok) return error::pkcs5_error("PKCS#5 encryption failed: " + openssl_reason());
  out.resize(size_t(n + tail));
  return out;
}

vz::Error invalid_parameters(std::string_view oid) {
  return error::pkcs5_error("PKCS#5 parameters for algorithm " + std::string(oid) + " are invalid");
}

// What a reader needs for decrypting besides the password: the algorithm part holds the salt and
// iteration count, and for PBES2 the IV as well.
struct Encrypted {
  std::string algorithm;  // AlgorithmIdentifier DER
  std::string ciphertext;
};

// Draws a new salt on each call, so the certificates, each key and each secret are encrypted under
// separately derived keys even though they share one password.
vz::Result<Encrypted> encrypt_pkcs12_content(std::string_view plaintext, ContentEncryption scheme, uint32_t iterations,
                                             std::string_view password) {
  if (!fits_der_length(plaintext.size())) return error::der_error("Length overflow");
  switch (scheme) {
    case ContentEncryption::Pbes2Aes256Cbc: {
      std::string salt = random_bytes(32);
      std::string iv = random_bytes(16);
      // The upper limit also keeps the count within int for the call below. Zero is refused here.
      if (iterations == 0 || iterations > kMaxPbes2Iterations) return invalid_parameters(kOidPbkdf2);
      std::string key(32, '\0');
      // PBES2 takes the password's bytes as they are, while pkcs12_kdf converts them to BMPString.
      // A password with characters beyond the BMP therefore gets through this step, and write_pfx
      // fails later at the MAC.
      if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                            int(salt.size()), int(iterations), EVP_sha256(), int(key.size()),
                            reinterpret_cast<unsigned char*>(key.data())) != 1)
        return error::pkcs5_error("PKCS#5 encryption failed: " + openssl_reason());
      auto ct = cbc_encrypt(EVP_aes_256_cbc(), key, iv, plaintext);
      // Comes before the check of `ct`, so that the key is wiped whether or not the encryption
      // succeeded.
      OPENSSL_cleanse(key.data(), key.size());
      if (!ct) return std::move(ct).error();
      // The hash function is named explicitly because PBKDF2 parameters without one mean
      // HMAC-SHA-1. The two bytes are an ASN.1 NULL; the length argument is needed since the
      // string would otherwise end at the zero byte.
      std::string kdf = seq(der_encode_oid(kOidPbkdf2) +
                            seq(octets(salt) + der_encode_integer(iterations) +
                                seq(der_encode_oid(kOidHmacSha256) + std::string("\x05\x00", 2))));
      std::string enc = seq(der_encode_oid(kOidAes256Cbc) + octets(iv));
      return Encrypted{seq(der_encode_oid(kOidPbes2) + seq(kdf + enc)), std::move(ct).value()};
    }
    case ContentEncryption::PbeSha1Rc2_40:
    case ContentEncryption::PbeSha1TripleDesCbc: {
      bool rc2 = scheme == ContentEncryption::PbeSha1Rc2_40;
      std::string_view oid = rc2 ? kOidPbeSha1Rc2_40 : kOidPbeSha1TripleDes;
      std::string salt = random_bytes(20);
      if (iterations > uint32_t(INT_MAX)) return invalid_parameters(oid);
      // Key and IV both come from the password and salt, told apart by the ids 1 and 2. That is
      // why the IV does not appear in the algorithm parameters of these schemes, unlike in PBES2.
      // The key has 5 bytes for 40-bit RC2 and 24 for triple DES.
      VZ_TRY(std::string key, pkcs12_kdf(EVP_sha1(), 1, password, salt, iterations, rc2 ? 5 : 24));
      VZ_TRY(std::string iv, pkcs12_kdf(EVP_sha1(), 2, password, salt, iterations, 8));
      // Only RC2 needs the context with the legacy provider; triple DES comes from OpenSSL's
      // default context, selected by the null argument.
      vz::OpensslPtr<EVP_CIPHER, EVP_CIPHER_free> cipher(
          rc2 ? EVP_CIPHER_fetch(legacy_context(), "RC2-40-CBC", nullptr)
              : EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr));
      if (!cipher) return error::pkcs5_error("PKCS#5 encryption failed: cipher unavailable");
      auto ct = cbc_encrypt(cipher.get(), key, iv, plaintext);
      OPENSSL_cleanse(key.data(), key.size());
      if (!ct) return std::move(ct).error();
      return Encrypted{seq(der_encode_oid(oid) + seq(octets(salt) + der_encode_integer(iterations))),
                       std::move(ct).value()};
    }
  }
  // Reached only when `scheme` is not one of the enumerators.
  return error::plain(Error::UnsupportedEncryptionScheme);
}

// Builds the MacData that ends the PFX: digest algorithm and HMAC value, then the salt, then the
// iteration count.
vz::Result<std::string> compute_pfx_mac(std::string_view data, MacDigest digest, uint32_t iterations,
                                        std::string_view password) {
  bool sha256 = digest == MacDigest::Sha256;
  // The digest size serves as the length of the salt, the MAC key and the MAC itself: 32 bytes for
  // SHA-256 and 20 for SHA-1.
  size_t n = sha256 ? 32 : 20;
  std::string salt = random_bytes(n);
  if (iterations > uint32_t(INT_MAX)) return invalid_parameters(sha256 ? kOidSha256 : kOidSha1);
  VZ_TRY(std::string key, pkcs12_kdf(sha256 ? EVP_sha256() : EVP_sha1(), 3, password, salt, iterations, n));
  std::string mac(n, '\0');
  size_t written = 0;
  bool ok = EVP_Q_mac(nullptr, "HMAC", nullptr, sha256 ? "SHA256" : "SHA1", nullptr, key.data(), key.size(),
                      reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      reinterpret_cast<unsigned char*>(mac.data()), mac.size(), &written) != nullptr;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok || written != n) return error::plain(Error::UnsupportedMacAlgorithm);
  std::string digest_info = seq(seq(der_encode_oid(sha256 ? kOidSha256 : kOidSha1)) + octets(mac));
  std::string content = digest_info + octets(salt);
  // The field has a default of 1, and DER does not allow a default value to be written out.
  if (iterations != 1) content += der_encode_integer(iterations);
  return seq(content);
}

// Builds the attributes that tie bags together. A name that bmp_friendly_name cannot convert is
// dropped without an error, leaving the bag unnamed. A null `local_key_id` means no such
// attribute, whereas a pointer to an empty string still writes one.
std::vector<std::string> name_attributes(std::string_view friendly_name, const std::string* local_key_id) {
  std::vector<std::string> attrs;
  if (auto bmp = bmp_friendly_name(friendly_name))
    attrs.push_back(attribute(kOidFriendlyName, der_write_tlv(kBmpString, *bmp)));
  if (local_key_id) attrs.push_back(attribute(kOidLocalKeyId, octets(*local_key_id)));
  return attrs;
}

std::string make_cert_bag(std::string_view der, std::string_view friendly_name, const std::string* local_key_id,
                          bool trusted) {
  std::vector<std::string> attrs = name_attributes(friendly_name, local_key_id);
  // This extra attribute is what sets a trusted certificate apart from a chain certificate in the
  // file.
  if (trusted) attrs.push_back(attribute(kOidTrustedUsage, der_encode_oid(kOidAnyExtendedKeyUsage)));
  std::string cert_bag = seq(der_encode_oid(kOidX509Certificate) + der_write_tlv(kExplicit0, octets(der)));
  return safe_bag(kOidCertBag, cert_bag, attrs);
}

// Produces display text such as "C=US, O=Org, CN=Name". No escaping flag is given, so a comma
// inside a value looks like a separator and the text cannot be split back reliably. A failure
// gives the placeholder instead of an error, so from_der still accepts the certificate.
std::string render_name(const X509_NAME* name) {
  static constexpr std::string_view kInvalid = "<X509Error: Invalid X.509 name>";
  vz::OpensslPtr<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::string(kInvalid);
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | ASN1_STRFLGS_UTF8_CONVERT) < 0) {
    ERR_clear_error();
    return std::string(kInvalid);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO and has no closing zero byte, so it is copied by length before
  // `bio` is released.
  return std::string(data, size_t(len));
}

}  // namespace

std::optional<std::string> bmp_friendly_name(std::string_view text) {
  auto cps = code_points(text);
  if (!cps) return std::nullopt;
  std::string out;
  for (uint32_t cp : *cps) {
    if (cp == 0xffff) return std::nullopt;
    // A character outside the BMP would need two UTF-16 units, which BMPString lacks; U+1F600
    // becomes "?" and is written as 00 3F.
    if (cp > 0xffff) cp = '?';
    out.push_back(char(cp >> 8));
    out.push_back(char(cp & 0xff));
  }
  return out;
}

vz::Result<StoredCertificate> StoredCertificate::from_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (der.size() > size_t(LONG_MAX)) return error::x509_error("too long");
  vz::OpensslPtr<X509, X509_free> cert(d2i_X509(nullptr, &p, long(der.size())));
  if (!cert) return error::x509_error(openssl_reason());
  // d2i_X509 moves `p` past what it parsed, so any position other than the end of the input means
  // extra bytes follow the certificate.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return error::x509_error("trailing data after the certificate");
  // Stores the caller's bytes and not a new encoding, so that the certificate goes into the PFX
  // exactly as it came.
  return StoredCertificate{std::string(der), render_name(X509_get_subject_name(cert.get())),
                           render_name(X509_get_issuer_name(cert.get()))};
}

vz::Result<StoredPrivateKey> StoredPrivateKey::from_der(std::string_view der) {
  if (!fits_der_length(der.size())) return error::plain(Error::InvalidPrivateKey);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  vz::OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size())));
  // Rejects both unparsable input and bytes left over after the key. The queue is emptied because
  // the returned error does not use OpenSSL's reason.
  if (!info || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return error::plain(Error::InvalidPrivateKey);
  }
  // DER, not only BER: encoding it again gives the same bytes.
  unsigned char* again = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer, which is released below after the
  // comparison. A length field written with more bytes than needed, for instance, would parse but
  // come back shorter and be refused.
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &again);
  // The test of `len` comes first so that no view is formed over a buffer that a failed encoding
  // did not provide.
  bool same = len >= 0 && std::string_view(reinterpret_cast<char*>(again), size_t(len)) == der;
  OPENSSL_free(again);
  if (!same) return error::plain(Error::InvalidPrivateKey);
  return StoredPrivateKey{std::string(der)};
}

// Does not check that the first certificate belongs to the key; the caller has to pass them in
// that order. An empty list is accepted, and write_pfx then writes the key without certificates.
KeyChain KeyChain::create(std::string local_key_id, StoredPrivateKey key, std::vector<StoredCertificate> certificates) {
  return KeyChain{std::move(key), std::move(local_key_id), std::move(certificates)};
}

std::string secret_kind_oid(const StoredSecret& secret) {
  switch (secret.kind) {
    case SecretKind::Aes: return "2.16.840.1.101.3.4.1";
    case SecretKind::Aes128Cbc: return "2.16.840.1.101.3.4.1.2";
    case SecretKind::Aes192Cbc: return "2.16.840.1.101.3.4.1.22";
    case SecretKind::Aes256Cbc: return "2.16.840.1.101.3.4.1.42";
    case SecretKind::DesCbc: return "1.3.14.3.2.7";
    case SecretKind::DesEde3Cbc: return "1.2.840.113549.3.7";
    case SecretKind::BlowfishCbc: return "1.3.6.1.4.1.3029.1.1.2";
    case SecretKind::Rc2Cbc: return "1.2.840.113549.3.2";
    case SecretKind::Rc4: return "1.2.840.113549.3.4";
    case SecretKind::Camellia256Cbc: return "1.2.392.200011.61.1.1.1.4";
    case SecretKind::HmacSha1: return "1.2.840.113549.2.7";
    case SecretKind::HmacSha224: return "1.2.840.113549.2.8";
    case SecretKind::HmacSha256: return "1.2.840.113549.2.9";
    case SecretKind::HmacSha384: return "1.2.840.113549.2.10";
    case SecretKind::HmacSha512: return "1.2.840.113549.2.11";
    // The caller's text is returned unchecked; write_pfx validates it through der_oid_content
    // before use.
    case SecretKind::Other: return secret.other_oid;
  }
  return secret.other_oid;
}

// Aliases are compared byte by byte, so upper and lower case make different entries.
std::optional<StoreEntry> P12Store::insert(std::string alias, StoreEntry entry) {
  auto it = entries_.find(alias);
  if (it == entries_.end()) {
    entries_.emplace(std::move(alias), std::move(entry));
    return std::nullopt;
  }
  // The old entry has to be moved out before the assignment below overwrites it.
  std::optional<StoreEntry> old(std::move(it->second));
  it->second = std::move(entry);
  return old;
}

// Produces the parts in a fixed order: one encrypted block with all certificates, one plain block
// holding the separately encrypted keys, then one block for each secret. The first two are written
// even when they have nothing in them. Any failure ends the call with an error and no partial
// output.
vz::Result<std::string> write_pfx(const P12Store& store, const PfxWriteOptions& options) {
  const auto& entries = store.entries();

  // Certificates: trusted ones first, then every chain's, in alias order.
  std::string cert_bags;
  for (const auto& [alias, entry] : entries) {
    if (const auto* t = std::get_if<TrustedCert>(&entry))
      cert_bags += make_cert_bag(t->certificate.der, alias, nullptr, true);
  }
  for (const auto& [alias, entry] : entries) {
    const auto* chain = std::get_if<KeyChain>(&entry);
    if (!chain) continue;
    if (!fits_der_length(chain->local_key_id.size())) return error::der_error("Length overflow");
    for (size_t i = 0; i < chain->certificates.size(); ++i) {
      const StoredCertificate& c = chain->certificates[i];
      // Chain certificates are named by their subject, not by the alias. The first also gets the
      // local key id, and the same id on the key bag below is how a reader matches the two.
      cert_bags += make_cert_bag(c.der, c.subject, i == 0 ? &chain->local_key_id : nullptr, false);
    }
  }
  // The bags are encrypted together as one SafeContents, so certificate names and contents are not
  // visible without the password.
  VZ_TRY(Encrypted certs,
         encrypt_pkcs12_content(seq(cert_bags), options.encryption, options.encryption_iterations, options.password));
  std::string encrypted_data =
      seq(der_encode_integer(0) +
          seq(der_encode_oid(kOidData) + certs.algorithm + der_write_tlv(kImplicit0Primitive, certs.ciphertext)));
  // From here `auth_safe` collects complete ContentInfo elements end to end; the surrounding
  // SEQUENCE is added after the last one.
  std::string auth_safe = seq(der_encode_oid(kOidEncryptedData) + der_write_tlv(kExplicit0, encrypted_data));

  // Keys: shrouded, in one plain SafeContents.
  std::string key_bags;
  for (const auto& [alias, entry] : entries) {
    const auto* chain = std::get_if<KeyChain>(&entry);
    if (!chain) continue;
    // The stored bytes are already a PKCS#8 PrivateKeyInfo, so they are encrypted as they are. The
    // bag around them stays readable, which leaves the alias and local key id in clear.
    VZ_TRY(Encrypted key, encrypt_pkcs12_content(chain->key.der, options.encryption, options.encryption_iterations,
                                                 options.password));
    std::string epki = seq(key.algorithm + octets(key.ciphertext));
    key_bags += safe_bag(kOidKeyBag, epki, name_attributes(alias, &chain->local_key_id));
  }
  auth_safe += data_content_info(seq(key_bags));

  // Secrets: each in a SafeContents of its own.
  for (const auto& [alias, entry] : entries) {
    const auto* secret = std::get_if<StoredSecret>(&entry);
    if (!secret) continue;
    if (!fits_der_length(secret->local_key_id.size()) || !fits_der_length(secret->value.size()))
      return error::der_error("Length overflow");
    // Checked here because SecretKind::Other brings its OID as free text from the caller.
    auto oid = vz::der_oid_content(secret_kind_oid(*secret));
    if (!oid) return error::der_error("invalid OBJECT IDENTIFIER for a secret key");
    // Gives the secret the shape of a PKCS#8 PrivateKeyInfo: version 0, the algorithm without
    // parameters, and the raw value where a private key would be. It can then be encrypted the
    // same way as a key.
    std::string info =
        seq(der_encode_integer(0) + seq(der_write_tlv(0x06, *oid)) + octets(secret->value));
    VZ_TRY(Encrypted enc,
           encrypt_pkcs12_content(info, options.encryption, options.encryption_iterations, options.password));
    OPENSSL_cleanse(info.data(), info.size());
    std::string epki = seq(enc.algorithm + octets(enc.ciphertext));
    // The secret bag names the shrouded key bag as its type, followed by the encrypted structure,
    // so the inner layout matches that of a key bag's value.
    std::string secret_bag = seq(der_encode_oid(kOidKeyBag) + der_write_tlv(kExplicit0, epki));
    auth_safe += data_content_info(seq(safe_bag(kOidSecretBag, secret_bag, name_attributes(alias, &secret->local_key_id))));
  }

  std::string auth_safe_der = seq(auth_safe);
  // The MAC covers the bytes of this SEQUENCE alone, without the OCTET STRING and ContentInfo that
  // data_content_info puts around them in the next step.
  VZ_TRY(std::string mac, compute_pfx_mac(auth_safe_der, options.mac, options.mac_iterations, options.password));
  return seq(der_encode_integer(3) + data_content_info(auth_safe_der) + mac);
}

vz::Result<std::string> write_identity_pfx(std::string_view certificate_der, std::string_view private_key_der,
                                           std::string_view machine_id) {
  // Uses with_payload and not plain so that the message can say what is missing; the debug form
  // becomes InvalidParameters("empty machine id").
  if (machine_id.empty())
    return error::with_payload(Error::InvalidParameters,
                               "The certificate has no machine id to protect its private key with",
                               "\"empty machine id\"");
  VZ_TRY(StoredCertificate cert, StoredCertificate::from_der(certificate_der));
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(private_key_der.data()), private_key_der.size(), sha1);
  // Takes the first 8 of the 20 hash bytes. The hash runs over the whole PKCS#8 encoding, so the
  // same key encoded differently would get another id.
  std::string local_key_id(reinterpret_cast<char*>(sha1), 8);
  VZ_TRY(StoredPrivateKey key, StoredPrivateKey::from_der(private_key_der));
  P12Store store;
  store.insert("tandril", KeyChain::create(std::move(local_key_id), std::move(key), {std::move(cert)}));
  PfxWriteOptions options;
  // The machine id is the password for both encryption and MAC. It must be valid UTF-8 with
  // characters below U+FFFF, or the MAC key derivation in write_pfx returns a DerError.
  options.password = std::string(machine_id);
  // These equal the defaults of PfxWriteOptions, but being set here they hold even if those
  // defaults change.
  options.encryption = ContentEncryption::Pbes2Aes256Cbc;
  options.encryption_iterations = 10'000;
  options.mac = MacDigest::Sha256;
  options.mac_iterations = 10'000;
  return write_pfx(store, options);
}

}  // namespace tandril_p12_keystore
