// The RSA signing key, its storage entry, the public-key comparison form and
// the certificate signing request.
#include "tandril/sideload/signing_key.hpp"

#include <cctype>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "tandril/util/crypto.hpp"
#include "vz/log.hpp"
#include "vz/openssl_ptr.hpp"

namespace tandril::sideload {

namespace {

// Supplies the OpenSSL half of each message, with a fixed fallback text for when OpenSSL has no
// error to report.
std::string openssl_text() { return vz::openssl_errors("unknown OpenSSL failure"); }

// Meant for use straight after a failed OpenSSL call, since the text comes from OpenSSL's own
// error state. Checks that fail on a plain value, such as the key type test in
// private_key_from_pkcs8_der, build their error directly instead.
vz::Error key_error(KeyError kind, std::string_view what) {
  return vz::Error(kind, std::string(what) + ": " + openssl_text());
}

PrivateKey own(EVP_PKEY* k) { return PrivateKey(k, EVP_PKEY_free); }

// The memory BIO keeps ownership of the bytes it hands out, so they are copied into a string
// before the caller's BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

// Hashing gives a name of fixed shape whatever characters the Apple ID holds: 32 hash bytes become
// 64 hex digits, and with "/key" the name is 68 characters. The exact bytes are hashed, so the
// same address in different letter case leads to a different entry and therefore a different key.
std::string key_entry_name(std::string_view apple_id) {
  return util::crypto::to_hex(util::crypto::sha256(apple_id)) + "/key";
}

// The returned string holds the unencrypted private key, so the caller has to wipe it after use,
// as load_or_create_key does.
vz::Result<std::string> private_key_pkcs8_der(EVP_PKEY* key) {
  vz::OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(EVP_PKEY2PKCS8(key));
  if (!info) return key_error(KeyError::Encode, "could not encode the key as PKCS#8");
  // A null output pointer makes OpenSSL allocate the buffer, which this function must then free.
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return key_error(KeyError::Encode, "could not encode the key as PKCS#8");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  // Wipes the buffer as well as freeing it, because it holds private key material.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

vz::Result<PrivateKey> private_key_from_pkcs8_der(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  vz::OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // Decoding moves p past what it consumed. Requiring it to land exactly on the end rejects an
  // entry with extra bytes after a valid key.
  if (!info || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return key_error(KeyError::Decode, "the stored key is not a PKCS#8 private key");
  PrivateKey key = own(EVP_PKCS82PKEY(info.get()));
  if (!key) return key_error(KeyError::Decode, "the stored key does not decode");
  // PKCS#8 can carry other key types, while the keys made here are RSA, so anything else is
  // refused at load time.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return vz::Error(KeyError::Decode, "the stored key is not an RSA key");
  return key;
}

vz::Result<PrivateKey> load_or_create_key(util::storage::Storage& storage, std::string_view apple_id) {
  std::string entry = key_entry_name(apple_id);
  // A storage failure returns here and is kept apart from an absent entry. Treating it as absent
  // would generate a new key and overwrite the one already stored.
  VZ_TRY(std::optional<std::string> stored, storage.get_data(entry));
  if (stored) {
    vz::log::info("tandril::sideload::cert_identity", "Using existing private key from storage");
    // The result is held in a variable so that the stored bytes are wiped whether or not decoding
    // worked. An entry that does not decode is reported as an error and is not replaced by a new
    // key.
    auto key = private_key_from_pkcs8_der(*stored);
    OPENSSL_cleanse(stored->data(), stored->size());
    return key;
  }
  vz::OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
    return key_error(KeyError::Generate, "could not make an RSA key");
  // Ownership is taken at once, so the later error returns free the key.
  PrivateKey key = own(raw);
  // The new key must have exactly 2048 bits and pass OpenSSL's private key check before it is
  // stored, because later runs will reuse whatever is saved.
  vz::OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> check(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (EVP_PKEY_get_bits(key.get()) != 2048 || !check || EVP_PKEY_private_check(check.get()) != 1)
    return key_error(KeyError::Generate, "the new RSA key does not check");
  VZ_TRY(std::string der, private_key_pkcs8_der(key.get()));
  // The status is kept until the DER copy has been wiped, so a failed save does not skip the wipe.
  // On failure the key is not returned either, so a caller never works with a key that was not
  // saved.
  vz::Status stored_new = storage.set_data(entry, der);
  OPENSSL_cleanse(der.data(), der.size());
  if (!stored_new) return std::move(stored_new).error();
  return key;
}

// Yields only the contents of the public key bit string, without the algorithm identifier around
// it. certificate_public_key_form extracts the same part from a certificate, so the two strings
// can be compared byte for byte.
vz::Result<std::string> public_key_comparison_form(EVP_PKEY* key) {
  X509_PUBKEY* pub = nullptr;
  if (X509_PUBKEY_set(&pub, key) != 1) return key_error(KeyError::Encode, "could not encode the public key");
  vz::OpensslPtr<X509_PUBKEY, X509_PUBKEY_free> owned(pub);
  const unsigned char* bytes = nullptr;
  int len = 0;
  // The bytes still belong to the X509_PUBKEY, so they are copied out before it is released.
  if (X509_PUBKEY_get0_param(nullptr, &bytes, &len, nullptr, pub) != 1)
    return key_error(KeyError::Encode, "could not read the public key");
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
}

vz::Result<std::string> certificate_public_key_form(X509* cert) {
  ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  if (!bits) return vz::Error(KeyError::Decode, "the certificate has no public key");
  // With this flag set, the low three bits give the number of unused bits in the last byte. A key
  // that fills whole bytes has 0 there; any other value could not be compared as plain bytes.
  if ((bits->flags & ASN1_STRING_FLAG_BITS_LEFT) && (bits->flags & 0x07) != 0)
    return vz::Error(KeyError::Decode, "the certificate's public key does not end on a byte boundary");
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                     static_cast<size_t>(ASN1_STRING_length(bits)));
}

vz::Result<std::string> generate_csr(EVP_PKEY* key) {
  vz::OpensslPtr<X509_REQ, X509_REQ_free> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1)
    return key_error(KeyError::Encode, "could not start the request");
  // This name belongs to the request, so entries added to it change the request directly and it
  // must not be freed separately.
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // The subject is the same for each request and takes nothing from the caller; only the key and
  // signature differ. The arguments -1, -1, 0 mean a null-terminated value, appended at the end,
  // as its own name component.
  for (auto [field, value] : {std::pair{"C", "US"}, {"ST", "STATE"}, {"L", "LOCAL"}, {"O", "ORGNIZATION"}, {"CN", "CN"}}) {
    if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                   0) != 1)
      return key_error(KeyError::Encode, "could not set the request's subject");
  }
  // Signing comes last because the signature covers the subject and public key. It returns the
  // signature length on success, hence the test against 0 and not 1.
  if (X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
    return key_error(KeyError::Encode, "could not sign the request");
  vz::OpensslPtr<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1)
    return key_error(KeyError::Encode, "could not write the request");
  return bio_text(bio.get());
}

vz::Result<Certificate> certificate_from_der(std::string_view der) {
  // Decoding advances the pointer it is given, so a local copy is passed.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return key_error(KeyError::Decode, "the certificate does not decode");
  return Certificate(cert, X509_free);
}

vz::Result<std::string> certificate_der(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return key_error(KeyError::Encode, "could not encode the certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string certificate_identifier(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  std::string hex = util::crypto::to_hex(std::string_view(
      reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)), static_cast<size_t>(ASN1_STRING_length(serial))));
  // Leading zeros are dropped and letters raised to upper case: bytes 0A 1B give "A1B". A serial
  // made up only of zeros gives an empty string.
  size_t first = hex.find_first_not_of('0');
  hex = first == std::string::npos ? std::string() : hex.substr(first);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace tandril::sideload
