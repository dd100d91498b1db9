/*
 * Builds the key store's errors and prints their debug form. Each constructor sets the display
 * text as the message; variants that carry something also attach a Payload as the error's detail.
 * debug_form later joins the variant's name with that payload, so the text shown to users and the
 * debug text are kept apart.
 */
#include "tandril_p12_keystore/error.hpp"

#include <any>

namespace tandril_p12_keystore::error {
namespace {

// Has internal linkage, so code outside this file cannot name it and must go through with_payload
// and debug_form.
struct Payload {
  std::string debug;
};

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped, so a"b becomes "a\"b"; control characters pass
    // through unchanged.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string_view variant_name(Error kind) {
  switch (kind) {
    case Error::IoError: return "IoError";
    case Error::DerError: return "DerError";
    case Error::InvalidVersion: return "InvalidVersion";
    case Error::UnsupportedContentType: return "UnsupportedContentType";
    case Error::UnsupportedCertificateType: return "UnsupportedCertificateType";
    case Error::X509Error: return "X509Error";
    case Error::InvalidLength: return "InvalidLength";
    case Error::UnpadError: return "UnpadError";
    case Error::InvalidParameters: return "InvalidParameters";
    case Error::InvalidData: return "InvalidData";
    case Error::UnsupportedEncryptionScheme: return "UnsupportedEncryptionScheme";
    case Error::UnsupportedMacAlgorithm: return "UnsupportedMacAlgorithm";
    case Error::Pkcs5Error: return "Pkcs5Error";
    case Error::MacError: return "MacError";
    case Error::InvalidPrivateKey: return "InvalidPrivateKey";
  }
  // Reached only by a value that is not one of the enumerators.
  return "Unknown";
}

vz::Error plain(Error kind) {
  switch (kind) {
    case Error::InvalidVersion: return vz::Error(kind, "Invalid PFX version");
    case Error::UnsupportedContentType: return vz::Error(kind, "Unsupported ContentType");
    case Error::UnsupportedCertificateType: return vz::Error(kind, "Unsupported certificate type");
    case Error::InvalidLength: return vz::Error(kind, "Invalid length");
    case Error::UnpadError: return vz::Error(kind, "Unpad error");
    case Error::InvalidParameters: return vz::Error(kind, "Invalid parameters");
    case Error::InvalidData: return vz::Error(kind, "Invalid data");
    case Error::UnsupportedEncryptionScheme: return vz::Error(kind, "Unsupported encryption scheme");
    case Error::UnsupportedMacAlgorithm: return vz::Error(kind, "Unsupported MAC algorithm");
    // Carries its own name as payload, so its debug form is "MacError(MacError)".
    case Error::MacError: return with_payload(kind, "MAC tag mismatch", "MacError");
    case Error::InvalidPrivateKey: return vz::Error(kind, "Invalid private key");
    // Covers IoError, DerError, X509Error and Pkcs5Error, which normally carry something. The
    // message is then the variant's name, and the empty payload makes debug_form print the bare
    // name.
    default: return with_payload(kind, std::string(variant_name(kind)), "");
  }
}

vz::Error with_payload(Error kind, std::string text, std::string inner_debug) {
  return vz::Error(kind, std::move(text)).with_detail(Payload{std::move(inner_debug)});
}

vz::Error der_error(std::string message) {
  // Built before `message` is moved away in the next statement. "Length overflow" prints in debug
  // form as DerError(Error { kind: "Length overflow" }).
  std::string debug = "Error { kind: " + quoted(message) + " }";
  return with_payload(Error::DerError, std::move(message), std::move(debug));
}

vz::Error pkcs5_error(std::string message) {
  std::string debug = quoted(message);
  return with_payload(Error::Pkcs5Error, std::move(message), std::move(debug));
}

vz::Error x509_error(std::string reason) {
  return with_payload(Error::X509Error, "Parsing Error: InvalidCertificate(" + quoted(reason) + ")",
                      "Error(InvalidCertificate(" + quoted(reason) + "))");
}

// An error whose kind is of another type gives its plain message. Otherwise the payload follows in
// brackets, unless it is absent or empty.
std::string debug_form(const vz::Error& e) {
  auto kind = e.kind<Error>();
  if (!kind) return e.message();
  std::string out(variant_name(*kind));
  if (const auto* p = std::any_cast<Payload>(&e.detail()); p && !p->debug.empty()) out += "(" + p->debug + ")";
  return out;
}

}  // namespace tandril_p12_keystore::error
