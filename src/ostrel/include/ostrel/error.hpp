// The one error vocabulary of the device-services client. Every failure is a
// vz::Error whose kind is an OstrelError and whose message is the variant's
// display text; data a variant carries (an I/O error, a text, sizes, an inner
// error) travels in its detail as an ErrorDetail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/system/error_code.hpp>

#include "vz/async.hpp"
#include "vz/plist.hpp"
#include "vz/result.hpp"

namespace ostrel {

// Declaration order matters: application code and logs rely on it.
enum class OstrelError {
  Socket,
  PemParseFailed,
  Tls,
  TlsBuilderFailed,
  Timeout,
  Plist,
  Utf8,
  Utf8Error,
  Json,
  AddrParseError,
  NotEnoughBytes,
  IntegerOverflow,
  UnexpectedResponse,
  GetProhibited,
  UnknownErrorType,
  InternalError,
  SessionInactive,
  InvalidHostID,
  NoEstablishedConnection,
  NotFound,
  ServiceNotFound,
  DeviceNotFound,
  DeviceLocked,
  DeveloperModeNotEnabled,
  UnsupportedWatchKey,
  MalformedCommand,
  CanceledByUser,
  BadBuildManifest,
  ImageNotMounted,
  PairingDialogResponsePending,
  UserDeniedPairing,
  PasswordProtected,
  FfiInvalidArg,
  FfiInvalidString,
  FfiBufferTooSmall,
  InvalidArgument,
  Heartbeat,
  CdTunnel,
  Usbmuxd,
  RemotePairing,
  Xpc,
  Afc,
  InstallationProxy,
  MisagentFailure,
  CrashReportMoverBadResponse,
  ApplicationVerificationFailed,
};

enum class HeartbeatError { SleepyTime, Timeout };

enum class UsbmuxdError {
  ConnectionRefused,
  BadCommand,
  BadDevice,
  BadVersion,
  MissingField,         // carries the field name
  UnexpectedFieldType,  // carries the field name
  UnknownMessageType,   // carries the message type
};

enum class InstallationProxyError {
  OperationFailed,          // carries the phone's text
  MalformedPackageArchive,  // carries the archive error text
};

enum class CdTunnelError { PacketTooShort, InvalidMagic, SizeMismatch };

enum class RemotePairingError {
  UnknownTlv,
  MalformedTlv,
  PairingRejected,
  Base64DecodeError,
  PairVerifyFailed,
  SrpAuthFailed,
  ChachaEncryption,
};

enum class XpcError {
  UnknownFrame,
  UnknownHttpSetting,
  UninitializedStreamId,
  UnknownXpcType,
  MalformedXpc,
  InvalidXpcMagic,
  UnexpectedXpcVersion,
  InvalidCString,
  HttpStreamReset,
  HttpGoAway,
};

// An AFC status code as the phone sent it (the AFC client names the codes).
struct AfcStatus {
  uint64_t code = 0;
  bool operator==(const AfcStatus&) const = default;
};

using InnerError = std::variant<std::monostate, HeartbeatError, UsbmuxdError,
                                InstallationProxyError, CdTunnelError, RemotePairingError,
                                XpcError, AfcStatus>;

// What a variant carries, kept in vz::Error::detail().
struct ErrorDetail {
  // Socket: the I/O error (may be empty when `text` says it all).
  boost::system::error_code io;
  // The carried text: the I/O, property-list, PEM or TLS error text; the
  // text of UnexpectedResponse, UnknownErrorType, InternalError,
  // ApplicationVerificationFailed; the text of an inner error.
  std::string text;
  // NotEnoughBytes: received, expected. FfiBufferTooSmall: needed, given.
  // CrashReportMoverBadResponse: first = byte count.
  uint64_t first = 0;
  uint64_t second = 0;
  InnerError inner;
  // CrashReportMoverBadResponse: the bytes received.
  std::string bytes;
  // Socket: the peer sent a message longer than this side takes (no I/O failed).
  bool oversized = false;
};

// The variant's name as its debug form prints it ("Socket", "Usbmuxd").
std::string_view variant_name(OstrelError kind);

// An error of a variant that carries nothing (or whose data is left empty).
vz::Error make_error(OstrelError kind);
// The general form: display text and carried data chosen by the caller.
vz::Error make_error(OstrelError kind, std::string display, ErrorDetail detail);

vz::Error socket_error(boost::system::error_code ec);
vz::Error socket_error(std::string text);  // an I/O failure without an errno
// Socket, for a message longer than this side takes; the stream is dropped.
vz::Error oversized_message_error(std::string text);
vz::Error plist_error(std::string text);
vz::Error pem_error(std::string text);
vz::Error tls_error(std::string text);
vz::Error tls_builder_error(std::string text);
vz::Error timeout_error();
vz::Error unexpected_response(std::string text);
vz::Error unknown_error_type(std::string text);
vz::Error internal_error(std::string detail);
vz::Error application_verification_failed(std::string description);
vz::Error not_enough_bytes(uint64_t received, uint64_t expected);
vz::Error buffer_too_small(uint64_t needed, uint64_t given);
vz::Error heartbeat_error(HeartbeatError e);
vz::Error usbmuxd_error(UsbmuxdError e, std::string text = {});
vz::Error installation_proxy_error(InstallationProxyError e, std::string text);
vz::Error cd_tunnel_error(CdTunnelError e);
vz::Error remote_pairing_error(RemotePairingError e, std::string text = {});
vz::Error xpc_error(XpcError e, std::string text = {});
// "afc error: " + message; `message` is the status code's message.
vz::Error afc_error(uint64_t code, std::string_view message);
vz::Error crash_report_mover_bad_response(std::string bytes);

// The OstrelError kind of an error or of the first one along its cause chain.
std::optional<OstrelError> kind_of(const vz::Error& e);
bool is(const vz::Error& e, OstrelError kind);
// The carried data of the first OstrelError along the chain (nullptr if none).
const ErrorDetail* detail_of(const vz::Error& e);
template <class Inner>
std::optional<Inner> inner_of(const vz::Error& e) {
  const ErrorDetail* d = detail_of(e);
  if (!d) return std::nullopt;
  if (const Inner* i = std::get_if<Inner>(&d->inner)) return *i;
  return std::nullopt;
}

// Display text of the first OstrelError along the chain (its message).
std::string display_text(const vz::Error& e);
// Debug form: "UnexpectedResponse(\"...\")", "Usbmuxd(ConnectionRefused)",
// "Socket(Connection refused)", "Timeout".
std::string debug_text(const vz::Error& e);

// Whether the peer answered with what this side will not read: a message
// past its length limit, a list that cannot be read or that needs more than
// its share of memory, or an answer not shaped as the protocol's. (Not a
// time-out, a dropped connection or an error the peer names.)
bool is_refused_answer(const vz::Error& e);
// Which of those: "oversized", "unreadable" or "unexpected"; empty for any
// other error. Log lines say a refusal once per cause, not per retry.
std::string_view refusal_cause(const vz::Error& e);

// The error a device names in a reply's `Error` entry, or nothing when the
// text is not one of the known ones.
std::optional<vz::Error> from_device_error(std::string_view text, const vz::PlistDict& reply);

// Runs `op` within `limit`; the limit passing is the Timeout error (and
// cancels the operation).
template <class T>
vz::Task<vz::Result<T>> with_limit(vz::Task<vz::Result<T>> op,
                                   std::chrono::steady_clock::duration limit) {
  auto r = co_await vz::with_timeout(std::move(op), limit);
  if (!r) co_return timeout_error();
  co_return std::move(*r);
}

}  // namespace ostrel
