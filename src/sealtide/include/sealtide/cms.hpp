// The CMS signature of an embedded code signature: a detached SignedData
// over the primary CodeDirectory with the two cdhash attributes, signed with
// RSA PKCS#1 v1.5 and SHA-256, encoded in DER.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sealtide/signature.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace sealtide::signature {

struct SigningTime {
  int64_t seconds = 0;  // since the Unix epoch
  uint32_t nanos = 0;
};

// Immutable after construction; safe to call from several threads at once.
class CmsSigner {
 public:
  // Key and certificates in PEM or DER. The chain keeps the given order.
  static vz::Result<CmsSigner> create(std::string_view key, std::string_view certificate,
                                      const std::vector<std::string>& chain,
                                      std::optional<SigningTime> signing_time);

  vz::Result<std::string> operator()(std::span<const CodeDirectoryView> views) const;

  // A callable for the signature builder that borrows this signer.
  CmsSignFn as_fn() const {
    return [this](std::span<const CodeDirectoryView> v) { return (*this)(v); };
  }

  EVP_PKEY* key() const { return key_.get(); }
  X509* certificate() const { return cert_.get(); }
  const std::vector<std::shared_ptr<X509>>& chain() const { return chain_; }
  const std::optional<SigningTime>& signing_time() const { return time_; }

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
  std::vector<std::shared_ptr<X509>> chain_;
  std::optional<SigningTime> time_;
};

vz::Result<std::string> build_cms_signature(const CmsSigner& signer, std::span<const CodeDirectoryView> views);
std::string code_directory_digest(HashKind kind, std::string_view code_directory);

}  // namespace sealtide::signature
