// The key store's error: a vz::Error whose kind is error::Error, with the
// display text as its message and a debug form of its own.
#pragma once

#include <string>
#include <string_view>

#include "vz/result.hpp"

namespace tandril_p12_keystore::error {

enum class Error {
  IoError,
  DerError,
  InvalidVersion,
  UnsupportedContentType,
  UnsupportedCertificateType,
  X509Error,
  InvalidLength,
  UnpadError,
  InvalidParameters,
  InvalidData,
  UnsupportedEncryptionScheme,
  UnsupportedMacAlgorithm,
  Pkcs5Error,
  MacError,
  InvalidPrivateKey,
};

std::string_view variant_name(Error kind);

// A variant without a payload, shown with its fixed text.
vz::Error plain(Error kind);
// The variants that carry something: `text` is what it displays, `inner_debug`
// the debug form of what it carries.
vz::Error with_payload(Error kind, std::string text, std::string inner_debug);

vz::Error der_error(std::string message);
vz::Error pkcs5_error(std::string message);
vz::Error x509_error(std::string message);

// "InvalidPrivateKey", "Pkcs5Error(\"...\")", "DerError(...)"; a message for
// errors of other types.
std::string debug_form(const vz::Error& e);

}  // namespace tandril_p12_keystore::error
