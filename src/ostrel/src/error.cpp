/*
 * Builds the library's errors and reads them back out of a vz::Error. A constructor fills an
 * ErrorDetail, picks a display text and ends in the three-argument make_error, which attaches the
 * detail to the error. The readers go the other way: they find the OstrelError in a given
 * vz::Error, fetch its ErrorDetail and turn the two into a display text, a debug text or a refusal
 * cause. Two visitors supply the wording and the names of nested errors such as those of usbmuxd
 * or XPC. Error strings sent by a device enter through from_device_error, which maps them to these
 * same errors.
 */
#include "ostrel/error.hpp"

#include <array>

#include <fmt/format.h>

namespace ostrel {
namespace {

// variant_name indexes this list with the numeric value of an OstrelError, so the entries must
// stand in enum order, starting at 0. When an enumerator is added or moved, change the list and
// its size together: with fewer than 46 entries it would still compile and leave empty names at
// the end.
constexpr std::array<std::string_view, 46> kNames = {
    "Socket", "PemParseFailed", "Tls", "TlsBuilderFailed", "Timeout", "Plist", "Utf8",
    "Utf8Error", "Json", "AddrParseError", "NotEnoughBytes", "IntegerOverflow",
    "UnexpectedResponse", "GetProhibited", "UnknownErrorType", "InternalError",
    "SessionInactive", "InvalidHostID", "NoEstablishedConnection", "NotFound",
    "ServiceNotFound", "DeviceNotFound", "DeviceLocked", "DeveloperModeNotEnabled",
    "UnsupportedWatchKey", "MalformedCommand", "CanceledByUser", "BadBuildManifest",
    "ImageNotMounted", "PairingDialogResponsePending", "UserDeniedPairing", "PasswordProtected",
    "FfiInvalidArg", "FfiInvalidString", "FfiBufferTooSmall", "InvalidArgument", "Heartbeat",
    "CdTunnel", "Usbmuxd", "RemotePairing", "Xpc", "Afc", "InstallationProxy",
    "MisagentFailure", "CrashReportMoverBadResponse", "ApplicationVerificationFailed"};

// Display texts of the variants whose text does not depend on their data.
std::string fixed_text(OstrelError k) {
  switch (k) {
    case OstrelError::Socket: return "device socket io failed";
    case OstrelError::PemParseFailed: return "PEM parse failed";
    case OstrelError::Tls: return "TLS error";
    case OstrelError::TlsBuilderFailed: return "TLS verification build failed";
    case OstrelError::Timeout: return "Operation Timeout";
    case OstrelError::Plist: return "io on plist";
    case OstrelError::Utf8: return "can't convert bytes to utf8";
    case OstrelError::Utf8Error: return "failed to parse bytes as valid utf8";
    case OstrelError::Json: return "JSON serialization failed";
    case OstrelError::AddrParseError: return "cannot parse string as IpAddr";
    case OstrelError::IntegerOverflow: return "integer overflow";
    case OstrelError::GetProhibited: return "this request was prohibited";
    case OstrelError::InternalError: return "internal error";
    case OstrelError::SessionInactive: return "no SSL session is active";
    case OstrelError::InvalidHostID: return "device does not have pairing file";
    case OstrelError::NoEstablishedConnection: return "no established connection";
    case OstrelError::NotFound: return "not found";
    case OstrelError::ServiceNotFound: return "service not found";
    case OstrelError::DeviceNotFound: return "device not found";
    case OstrelError::DeviceLocked: return "device locked";
    case OstrelError::DeveloperModeNotEnabled: return "Developer mode is not enabled";
    case OstrelError::UnsupportedWatchKey: return "unsupported watch key";
    case OstrelError::MalformedCommand: return "malformed command";
    case OstrelError::CanceledByUser: return "canceled by user";
    case OstrelError::BadBuildManifest: return "bad build manifest";
    case OstrelError::ImageNotMounted: return "image not mounted";
    case OstrelError::PairingDialogResponsePending: return "pairing trust dialog pending";
    case OstrelError::UserDeniedPairing: return "user denied pairing trust";
    case OstrelError::PasswordProtected: return "device is locked";
    case OstrelError::FfiInvalidArg: return "invalid arguments were passed";
    case OstrelError::FfiInvalidString: return "invalid string was passed";
    case OstrelError::InvalidArgument: return "invalid argument passed";
    case OstrelError::MisagentFailure: return "misagent operation failed";
    case OstrelError::CrashReportMoverBadResponse: return "crash report mover sent the wrong response";
    // Kinds whose text carries data or a nested error, such as NotEnoughBytes or Xpc, end up here
    // with an empty string. Their own constructors below build the display text instead.
    default: return {};
  }
}

// Words the display text of a nested error, with one overload for each nested type. `text` refers
// to the caller's string, so the visitor must not outlive it; inner_error uses it as a temporary
// inside one expression.
struct InnerText {
  std::string operator()(std::monostate) const { return {}; }
  std::string operator()(HeartbeatError e) const {
    return e == HeartbeatError::SleepyTime ? "device went to sleep" : "heartbeat timeout";
  }
  std::string operator()(UsbmuxdError e) const {
    switch (e) {
      case UsbmuxdError::ConnectionRefused: return "device refused connection";
      case UsbmuxdError::BadCommand: return "bad command";
      case UsbmuxdError::BadDevice: return "bad device";
      case UsbmuxdError::BadVersion: return "usb bad version";
      case UsbmuxdError::MissingField: return "request missing required field: " + text;
      case UsbmuxdError::UnexpectedFieldType: return "request field had an unexpected type: " + text;
      case UsbmuxdError::UnknownMessageType: return "unknown or unsupported MessageType: " + text;
    }
    // Reached only by a value outside the enumerators above. The switch has no default, which lets
    // a compiler warn when a new enumerator is not handled.
    return {};
  }
  // A two-way choice: whatever is not OperationFailed is worded as a malformed archive. A third
  // enumerator would need a branch here and in InnerName.
  std::string operator()(InstallationProxyError e) const {
    return e == InstallationProxyError::OperationFailed
               ? "installation proxy operation failed: " + text
               : "malformed package archive: " + text;
  }
  std::string operator()(CdTunnelError e) const {
    switch (e) {
      case CdTunnelError::PacketTooShort: return "CDTunnel packet too short";
      case CdTunnelError::InvalidMagic: return "CDTunnel packet invalid magic";
      case CdTunnelError::SizeMismatch: return "proclaimed packet size does not match actual size";
    }
    return {};
  }
  std::string operator()(RemotePairingError e) const {
    switch (e) {
      case RemotePairingError::UnknownTlv: return "Unknown TLV: " + text;
      case RemotePairingError::MalformedTlv: return "Malformed TLV";
      case RemotePairingError::PairingRejected: return "Pairing rejected: " + text;
      case RemotePairingError::Base64DecodeError: return "Base64 decode error";
      case RemotePairingError::PairVerifyFailed: return "Pair verify failed";
      case RemotePairingError::SrpAuthFailed: return "SRP auth failed";
      case RemotePairingError::ChachaEncryption: return "Chacha encryption error";
    }
    return {};
  }
  std::string operator()(XpcError e) const {
    switch (e) {
      case XpcError::UnknownFrame: return "unknown http frame type: " + text;
      case XpcError::UnknownHttpSetting: return "unknown http setting type: " + text;
      case XpcError::UninitializedStreamId: return "uninitialized stream ID";
      case XpcError::UnknownXpcType: return "unknown XPC type: " + text;
      case XpcError::MalformedXpc: return "malformed XPC message";
      case XpcError::InvalidXpcMagic: return "invalid XPC magic";
      case XpcError::UnexpectedXpcVersion: return "unexpected XPC version";
      case XpcError::InvalidCString: return "invalid C string";
      case XpcError::HttpStreamReset: return "stream reset";
      case XpcError::HttpGoAway: return "go away packet received: " + text;
    }
    return {};
  }
  // The status number is left out of the display text; debug_text shows it through InnerName.
  std::string operator()(AfcStatus) const { return "afc error: " + text; }
  const std::string& text;
};

// Common path for errors that wrap a nested enum or AfcStatus. For example,
// UsbmuxdError::MissingField with the text "Port" displays as "request missing required field:
// Port" and has the debug text Usbmuxd(MissingField("Port")).
template <class Inner>
vz::Error inner_error(OstrelError kind, Inner e, std::string text) {
  ErrorDetail d;
  d.text = std::move(text);
  d.inner = e;
  // Has to run before `d` is moved below, because the visitor reads d.text by reference.
  std::string display = InnerText{d.text}(e);
  return make_error(kind, std::move(display), std::move(d));
}

// Keeps the raw text in the detail, separate from the display text. Callers that pass a fixed
// display text therefore still expose the specific cause through debug_text and detail_of.
vz::Error text_error(OstrelError kind, std::string display, std::string text) {
  ErrorDetail d;
  d.text = std::move(text);
  return make_error(kind, std::move(display), std::move(d));
}

// Gives the identifier of a nested error for debug_text, where InnerText gives the sentence for
// display. std::visit needs an overload for each alternative of ErrorDetail::inner, so a new
// nested type must be added here too.
struct InnerName {
  std::string operator()(std::monostate) const { return {}; }
  std::string operator()(HeartbeatError e) const {
    return e == HeartbeatError::SleepyTime ? "SleepyTime" : "Timeout";
  }
  std::string operator()(UsbmuxdError e) const {
    // Looked up by position, unlike the switch in InnerText, so the names must follow the order of
    // the enumerators. The same holds for the other name arrays in this visitor.
    constexpr std::array<const char*, 7> n = {"ConnectionRefused", "BadCommand", "BadDevice",
                                              "BadVersion", "MissingField", "UnexpectedFieldType",
                                              "UnknownMessageType"};
    return n[static_cast<size_t>(e)];
  }
  std::string operator()(InstallationProxyError e) const {
    return e == InstallationProxyError::OperationFailed ? "OperationFailed"
                                                        : "MalformedPackageArchive";
  }
  std::string operator()(CdTunnelError e) const {
    constexpr std::array<const char*, 3> n = {"PacketTooShort", "InvalidMagic", "SizeMismatch"};
    return n[static_cast<size_t>(e)];
  }
  std::string operator()(RemotePairingError e) const {
    constexpr std::array<const char*, 7> n = {"UnknownTlv", "MalformedTlv", "PairingRejected",
                                              "Base64DecodeError", "PairVerifyFailed",
                                              "SrpAuthFailed", "ChachaEncryption"};
    return n[static_cast<size_t>(e)];
  }
  std::string operator()(XpcError e) const {
    constexpr std::array<const char*, 10> n = {
        "UnknownFrame", "UnknownHttpSetting", "UninitializedStreamId", "UnknownXpcType",
        "MalformedXpc", "InvalidXpcMagic", "UnexpectedXpcVersion", "InvalidCString",
        "HttpStreamReset", "HttpGoAway"};
    return n[static_cast<size_t>(e)];
  }
  // An AFC status has no name here, so its number stands in: code 8 with the message "x" gives the
  // debug text Afc(8("x")).
  std::string operator()(AfcStatus s) const { return fmt::format("{}", s.code); }
};

}  // namespace

// The bounds check turns a value beyond the list into "Unknown" instead of reading past the array.
std::string_view variant_name(OstrelError kind) {
  auto i = static_cast<size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

// For kinds with a fixed text. The detail is attached even though it is empty, so detail_of finds
// an ErrorDetail on these errors as well.
vz::Error make_error(OstrelError kind) { return make_error(kind, fixed_text(kind), {}); }

// The other constructors end in this call. It stores the detail as an ErrorDetail, the exact type
// detail_of asks for, so attaching another type would make detail_of return null.
vz::Error make_error(OstrelError kind, std::string display, ErrorDetail detail) {
  return vz::Error(kind, std::move(display)).with_detail(std::move(detail));
}

// Stores the code itself for callers that need to test it, and its message for debug_text. The
// display text stays the general socket sentence.
vz::Error socket_error(boost::system::error_code ec) {
  ErrorDetail d;
  d.io = ec;
  d.text = ec.message();
  return make_error(OstrelError::Socket, fixed_text(OstrelError::Socket), std::move(d));
}
vz::Error socket_error(std::string text) {
  return text_error(OstrelError::Socket, fixed_text(OstrelError::Socket), std::move(text));
}
// Shares the Socket kind and its display text with ordinary socket failures. Only the `oversized`
// flag sets it apart, and refusal_cause depends on that flag.
vz::Error oversized_message_error(std::string text) {
  ErrorDetail d;
  d.text = std::move(text);
  d.oversized = true;
  return make_error(OstrelError::Socket, fixed_text(OstrelError::Socket), std::move(d));
}
vz::Error plist_error(std::string text) {
  return text_error(OstrelError::Plist, fixed_text(OstrelError::Plist), std::move(text));
}
vz::Error pem_error(std::string text) {
  return text_error(OstrelError::PemParseFailed, fixed_text(OstrelError::PemParseFailed),
                    std::move(text));
}
vz::Error tls_error(std::string text) {
  return text_error(OstrelError::Tls, fixed_text(OstrelError::Tls), std::move(text));
}
vz::Error tls_builder_error(std::string text) {
  return text_error(OstrelError::TlsBuilderFailed, fixed_text(OstrelError::TlsBuilderFailed),
                    std::move(text));
}
vz::Error timeout_error() { return make_error(OstrelError::Timeout); }
vz::Error unexpected_response(std::string text) {
  // Copies `text` into the sentence first, since the next statement moves it away.
  std::string display = "unexpected response from device: " + text;
  return text_error(OstrelError::UnexpectedResponse, std::move(display), std::move(text));
}
vz::Error unknown_error_type(std::string text) {
  std::string display = "unknown error `" + text + "` returned from device";
  return text_error(OstrelError::UnknownErrorType, std::move(display), std::move(text));
}
// The detail does not reach the display text, which stays "internal error"; debug_text shows it in
// quotes.
vz::Error internal_error(std::string detail) {
  return text_error(OstrelError::InternalError, "internal error", std::move(detail));
}
vz::Error application_verification_failed(std::string description) {
  std::string display = "Application verification failed: " + description;
  return text_error(OstrelError::ApplicationVerificationFailed, std::move(display),
                    std::move(description));
}
// The detail holds the received count first, while the sentence names the expected count first.
// With 4 received and 16 expected, the display text is "not enough bytes, expected 16, got 4" and
// the debug text is NotEnoughBytes(4, 16).
vz::Error not_enough_bytes(uint64_t received, uint64_t expected) {
  ErrorDetail d;
  d.first = received;
  d.second = expected;
  return make_error(OstrelError::NotEnoughBytes,
                    fmt::format("not enough bytes, expected {}, got {}", expected, received),
                    std::move(d));
}
// Here both the detail and the sentence put the needed size first, so `first` and `second` have a
// meaning that depends on the kind.
vz::Error buffer_too_small(uint64_t needed, uint64_t given) {
  ErrorDetail d;
  d.first = needed;
  d.second = given;
  return make_error(OstrelError::FfiBufferTooSmall,
                    fmt::format("buffer passed is too small - needs {}, got {}", needed, given),
                    std::move(d));
}
vz::Error heartbeat_error(HeartbeatError e) { return inner_error(OstrelError::Heartbeat, e, {}); }
vz::Error usbmuxd_error(UsbmuxdError e, std::string text) {
  return inner_error(OstrelError::Usbmuxd, e, std::move(text));
}
vz::Error installation_proxy_error(InstallationProxyError e, std::string text) {
  return inner_error(OstrelError::InstallationProxy, e, std::move(text));
}
vz::Error cd_tunnel_error(CdTunnelError e) { return inner_error(OstrelError::CdTunnel, e, {}); }
vz::Error remote_pairing_error(RemotePairingError e, std::string text) {
  return inner_error(OstrelError::RemotePairing, e, std::move(text));
}
vz::Error xpc_error(XpcError e, std::string text) {
  return inner_error(OstrelError::Xpc, e, std::move(text));
}
vz::Error afc_error(uint64_t code, std::string_view message) {
  return inner_error(OstrelError::Afc, AfcStatus{code}, std::string(message));
}
vz::Error crash_report_mover_bad_response(std::string bytes) {
  ErrorDetail d;
  // The size must be taken before the next line moves the bytes away.
  d.first = bytes.size();
  d.bytes = std::move(bytes);
  return make_error(OstrelError::CrashReportMoverBadResponse,
                    fixed_text(OstrelError::CrashReportMoverBadResponse), std::move(d));
}

std::optional<OstrelError> kind_of(const vz::Error& e) { return e.find_kind<OstrelError>(); }

bool is(const vz::Error& e, OstrelError kind) {
  auto k = kind_of(e);
  return k && *k == kind;
}

// Returns a borrowed pointer, so the error must stay alive while it is used. Null means either
// that no OstrelError was found or that its detail is of another type.
const ErrorDetail* detail_of(const vz::Error& e) {
  const vz::Error* found = e.find<OstrelError>();
  if (!found) return nullptr;
  // The pointer form of std::any_cast returns null on a type mismatch, where the reference form
  // would throw.
  return std::any_cast<ErrorDetail>(&found->detail());
}

// Prefers the message of the OstrelError that was found over that of the error passed in, and
// falls back to the latter when there is none.
std::string display_text(const vz::Error& e) {
  const vz::Error* found = e.find<OstrelError>();
  return found ? found->message() : e.message();
}

// Formats the variant name followed by its data in parentheses. Errors without an OstrelError give
// their chain text instead. The switch handles kinds with a layout of their own; the others show a
// nested error if there is one, then plain text, then just the name.
std::string debug_text(const vz::Error& e) {
  auto k = kind_of(e);
  if (!k) return e.chain_text();
  std::string name(variant_name(*k));
  const ErrorDetail* d = detail_of(e);
  if (!d) return name;
  switch (*k) {
    case OstrelError::NotEnoughBytes:
    case OstrelError::FfiBufferTooSmall:
      return fmt::format("{}({}, {})", name, d->first, d->second);
    case OstrelError::CrashReportMoverBadResponse:
      // Prints the byte count rather than the content, which may be long or not printable.
      return fmt::format("{}({} bytes)", name, d->bytes.size());
    case OstrelError::UnexpectedResponse:
    case OstrelError::UnknownErrorType:
    case OstrelError::InternalError:
    case OstrelError::ApplicationVerificationFailed:
      // These kinds are quoted even when the text is empty, giving for instance InternalError("").
      return fmt::format("{}(\"{}\")", name, d->text);
    default:
      break;
  }
  // std::monostate marks a detail without a nested error. Otherwise the result nests, as in
  // Heartbeat(SleepyTime), with the quoted text added only when there is some.
  if (!std::holds_alternative<std::monostate>(d->inner)) {
    std::string inner = std::visit(InnerName{}, d->inner);
    if (!d->text.empty()) inner += fmt::format("(\"{}\")", d->text);
    return fmt::format("{}({})", name, inner);
  }
  if (!d->text.empty()) return fmt::format("{}({})", name, d->text);
  return name;
}

// Tells an answer that arrived but could not be accepted from other failures. An empty result
// means the error is no such refusal, so a new cause must have a non-empty name or
// is_refused_answer will miss it.
std::string_view refusal_cause(const vz::Error& e) {
  auto k = kind_of(e);
  // An empty optional compares unequal to any kind, so an error without an OstrelError passes
  // these tests without a separate check.
  if (k == OstrelError::Plist) return "unreadable";
  if (k == OstrelError::UnexpectedResponse) return "unexpected";
  // An ordinary socket failure is not a refusal; the detail is fetched only to look for the
  // `oversized` flag.
  const ErrorDetail* d = k == OstrelError::Socket ? detail_of(e) : nullptr;
  return d && d->oversized ? "oversized" : "";
}

bool is_refused_answer(const vz::Error& e) { return !refusal_cause(e).empty(); }

// Maps a device's error string to an error, using `reply` for further context. nullopt means the
// string is not recognised, which leaves the choice of error to the caller.
std::optional<vz::Error> from_device_error(std::string_view text, const vz::PlistDict& reply) {
  auto reply_text = [&](std::string_view key) -> const std::string* {
    const vz::Plist* v = reply.find(key);
    return v ? v->as_string() : nullptr;
  };
  // This phrase and the next are searched for anywhere in the text, because they can be part of a
  // longer message. The codes further down must match in full, including case.
  if (text.find("NSDebugDescription=Canceled by user.") != std::string_view::npos)
    return make_error(OstrelError::CanceledByUser);
  if (text.find("Developer mode is not enabled.") != std::string_view::npos)
    return make_error(OstrelError::DeveloperModeNotEnabled);
  if (text == "DeviceLocked") return make_error(OstrelError::DeviceLocked);
  if (text == "GetProhibited") return make_error(OstrelError::GetProhibited);
  if (text == "InvalidHostID") return make_error(OstrelError::InvalidHostID);
  if (text == "InternalError") {
    const std::string* detailed = reply_text("DetailedError");
    // The fallback applies when no string was found under the key; a string that is present but
    // empty is kept as it is.
    std::string detail = detailed ? *detailed : "No context";
    // A missing image is reported as a general internal error, so only the detailed text tells it
    // apart. This test must come before the general return below.
    if (detail.find("There is no matching entry in the device map for") != std::string::npos)
      return make_error(OstrelError::ImageNotMounted);
    return internal_error(std::move(detail));
  }
  if (text == "SessionInactive") return make_error(OstrelError::SessionInactive);
  if (text == "MalformedCommand") return make_error(OstrelError::MalformedCommand);
  if (text == "UserDeniedPairing") return make_error(OstrelError::UserDeniedPairing);
  if (text == "PasswordProtected") return make_error(OstrelError::PasswordProtected);
  if (text == "UnsupportedWatchKey") return make_error(OstrelError::UnsupportedWatchKey);
  if (text == "PairingDialogResponsePending")
    return make_error(OstrelError::PairingDialogResponsePending);
  if (text == "ApplicationVerificationFailed") {
    const std::string* desc = reply_text("ErrorDescription");
    return application_verification_failed(desc ? *desc : "No context");
  }
  return std::nullopt;
}

}  // namespace ostrel
