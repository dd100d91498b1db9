/*
 * Builds the error values of the signing code and turns them back into text. Each factory writes a
 * readable message and also stores the raw values in a CodeSignFields, attached to the error as
 * its detail; make does this for errors without a cause. fields gets that detail back, so callers
 * need not parse the message, and debug_string uses it to print the kind's name with its values.
 */
#include "sealtide/error.hpp"

#include <any>
#include <cerrno>

#include <fmt/format.h>

namespace sealtide::error {

namespace {

// Takes the fields by value, so a caller that formats its text from them must do so before it
// moves them in.
vz::Error make(CodeSignError kind, std::string text, CodeSignFields f) {
  return vz::Error(kind, std::move(text)).with_detail(std::move(f));
}

// Escapes just the quote and the backslash: a"b\c becomes "a\"b\\c". Other bytes, newlines
// included, pass unchanged.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string path_display(const std::filesystem::path& p) { return p.string(); }

// For a missing file the text reads "I/O error for /a/b: No such file or directory (os error 2)".
// The part after the path also goes into an OsError::Io cause, so it can be read by itself.
vz::Error io_error(const std::filesystem::path& path, std::error_code source) {
  CodeSignFields f;
  f.path = path_display(path);
  f.source = source;
  std::string os_text = fmt::format("{} (os error {})", source.message(), source.value());
  auto text = fmt::format("I/O error for {}: {}", f.path, os_text);
  return vz::Error(CodeSignError::Io, std::move(text), vz::Error(OsError::Io, os_text))
      .with_detail(std::move(f));
}

vz::Error io_errno(const std::filesystem::path& path, int err) {
  return io_error(path, std::error_code(err, std::generic_category()));
}

vz::Error not_regular_file(const std::filesystem::path& path) {
  CodeSignFields f;
  f.path = path_display(path);
  // No system call failed here, so EINVAL serves as the code. debug_string prints that code and
  // its standard text, while the message and the cause say what is wrong.
  f.source = std::error_code(EINVAL, std::generic_category());
  const std::string why = "not a regular file";
  auto text = fmt::format("I/O error for {}: {}", f.path, why);
  return vz::Error(CodeSignError::Io, std::move(text), vz::Error(OsError::Io, why)).with_detail(std::move(f));
}

// Shares the InvalidBundlePath kind with three other factories below. debug_string shows only the
// path for that kind, so the message is what tells them apart.
vz::Error linked_bundle_folder(const std::filesystem::path& path) {
  CodeSignFields f;
  f.path = path_display(path);
  auto text = fmt::format(
      "{} is a link to another place; folders of nested bundles such as Frameworks and PlugIns must be real folders inside the app", f.path);
  return make(CodeSignError::InvalidBundlePath, std::move(text), std::move(f));
}

vz::Error unsealable_link(std::string_view relative) {
  CodeSignFields f;
  f.path = std::string(relative);
  auto text = fmt::format(
      "The app holds a link, {}, that does not lead to a file inside the app, so the phone could not check it", f.path);
  return make(CodeSignError::InvalidBundlePath, std::move(text), std::move(f));
}

vz::Error bundles_nested_too_deep(const std::filesystem::path& path, int limit) {
  CodeSignFields f;
  f.path = path_display(path);
  auto text = fmt::format("The app nests bundles more than {} deep, at {}, which no real app does", limit, f.path);
  return make(CodeSignError::InvalidBundlePath, std::move(text), std::move(f));
}

// chain_text must be read before `cause` is moved into the new error. The field holds it without
// the "plist error: " prefix.
vz::Error plist_error(vz::Error cause) {
  auto text = fmt::format("plist error: {}", cause.chain_text());
  CodeSignFields f;
  f.message = cause.chain_text();
  return vz::Error(CodeSignError::Plist, std::move(text), std::move(cause)).with_detail(std::move(f));
}

vz::Error missing_info_plist(const std::filesystem::path& path) {
  CodeSignFields f;
  f.path = path_display(path);
  auto text = fmt::format("bundle is missing Info.plist: {}", f.path);
  return make(CodeSignError::MissingInfoPlist, std::move(text), std::move(f));
}

// The text is formatted from `key`, not f.key: f is moved in the same call, and the order in which
// arguments are evaluated is not fixed.
vz::Error missing_info_string(std::string_view key) {
  CodeSignFields f;
  f.key = std::string(key);
  return make(CodeSignError::MissingInfoString, fmt::format("Info.plist is missing string key {}", key),
              std::move(f));
}

vz::Error invalid_bundle_path(const std::filesystem::path& path) {
  CodeSignFields f;
  f.path = path_display(path);
  auto text = fmt::format("invalid UTF-8 path inside bundle: {}", f.path);
  return make(CodeSignError::InvalidBundlePath, std::move(text), std::move(f));
}

vz::Error argument_error(std::string_view message) {
  CodeSignFields f;
  f.message = std::string(message);
  return make(CodeSignError::Argument, fmt::format("argument error: {}", message), std::move(f));
}

vz::Error macho_error(std::string_view path_text, std::string message) {
  CodeSignFields f;
  f.path = std::string(path_text);
  // Formatted before `message` is moved into the fields, or the text would lose it.
  auto text = fmt::format("Mach-O error in {}: {}", f.path, message);
  f.message = std::move(message);
  return make(CodeSignError::MachO, std::move(text), std::move(f));
}

// The explicit string_view selects the overload above; a plain std::string converts equally well
// to either one. The temporary string it views lives until the call returns.
vz::Error macho_error(const std::filesystem::path& path, std::string message) {
  return macho_error(std::string_view(path_display(path)), std::move(message));
}

// signature_len goes into the fields too, so a caller can take the requested size from fields()
// instead of the text.
vz::Error needs_code_signature_allocation(const std::filesystem::path& path, uint64_t signature_len) {
  CodeSignFields f;
  f.path = path_display(path);
  f.signature_len = signature_len;
  auto text = fmt::format(
      "Mach-O in {} has no safe header padding for a new LC_CODE_SIGNATURE load command; "
      "requested signature reservation is {} bytes",
      f.path, signature_len);
  return make(CodeSignError::NeedsCodeSignatureAllocation, std::move(text), std::move(f));
}

vz::Error unsupported_entitlement(std::string_view key_path) {
  CodeSignFields f;
  f.key = std::string(key_path);
  return make(CodeSignError::UnsupportedEntitlement,
              fmt::format("unsupported entitlement value for key {}", key_path), std::move(f));
}

vz::Error cms_error(std::string_view message) {
  CodeSignFields f;
  f.message = std::string(message);
  return make(CodeSignError::Cms, fmt::format("CMS signing error: {}", message), std::move(f));
}

vz::Error provisioning_profile_error(std::string_view message) {
  CodeSignFields f;
  f.message = std::string(message);
  return make(CodeSignError::ProvisioningProfile, fmt::format("provisioning profile error: {}", message),
              std::move(f));
}

vz::Error signature_too_large(uint64_t actual, uint64_t reserved) {
  CodeSignFields f;
  f.actual = actual;
  f.reserved = reserved;
  auto text = fmt::format("CMS signature blob is {} bytes, exceeding the {} byte reservation", actual, reserved);
  return make(CodeSignError::SignatureTooLarge, std::move(text), std::move(f));
}

// Null when the error is of another kind or its detail is not a CodeSignFields; the pointer form
// of any_cast reports that as null instead of throwing. The result refers to the detail of `e` and
// must not outlive it.
const CodeSignFields* fields(const vz::Error& e) {
  if (!e.kind<CodeSignError>()) return nullptr;
  return std::any_cast<CodeSignFields>(&e.detail());
}

std::string debug_string(const vz::Error& e) {
  auto kind = e.kind<CodeSignError>();
  const CodeSignFields* f = fields(e);
  if (!kind || !f) return debug_quote(e.message());
  switch (*kind) {
    case CodeSignError::Io:
      return fmt::format("Io {{ path: {}, source: Os {{ code: {}, message: {} }} }}", debug_quote(f->path),
                         f->source.value(), debug_quote(f->source.message()));
    case CodeSignError::Plist:
      return fmt::format("Plist({})", debug_quote(f->message));
    case CodeSignError::MissingInfoPlist:
      return fmt::format("MissingInfoPlist({})", debug_quote(f->path));
    case CodeSignError::MissingInfoString:
      return fmt::format("MissingInfoString({})", debug_quote(f->key));
    case CodeSignError::InvalidBundlePath:
      return fmt::format("InvalidBundlePath({})", debug_quote(f->path));
    case CodeSignError::Argument:
      return fmt::format("Argument({})", debug_quote(f->message));
    case CodeSignError::MachO:
      return fmt::format("MachO {{ path: {}, message: {} }}", debug_quote(f->path), debug_quote(f->message));
    case CodeSignError::NeedsCodeSignatureAllocation:
      return fmt::format("NeedsCodeSignatureAllocation {{ path: {}, signature_len: {} }}", debug_quote(f->path),
                         f->signature_len);
    case CodeSignError::UnsupportedEntitlement:
      return fmt::format("UnsupportedEntitlement({})", debug_quote(f->key));
    case CodeSignError::Cms:
      return fmt::format("Cms({})", debug_quote(f->message));
    case CodeSignError::ProvisioningProfile:
      return fmt::format("ProvisioningProfile({})", debug_quote(f->message));
    case CodeSignError::SignatureTooLarge:
      // For example, 9000 bytes against a reservation of 8192 give "SignatureTooLarge { actual:
      // 9000, reserved: 8192 }"; each doubled brace prints as one.
      return fmt::format("SignatureTooLarge {{ actual: {}, reserved: {} }}", f->actual, f->reserved);
  }
  // Reached only for a value outside the cases above; without a default label the compiler can
  // warn when a new kind lacks its case.
  return e.message();
}

}  // namespace sealtide::error
