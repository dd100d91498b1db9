// The error vocabulary of the Apple-side package: SideloadError, plain context
// messages with attachments, and the masking of secrets in log lines and
// error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vz/http_client.hpp"
#include "vz/plist.hpp"
#include "vz/result.hpp"

namespace tandril {

enum class SideloadError { AuthWithMessage, PlistParseError, DeveloperError, InvalidBundle, OstrelError };

// A plain message, usually wrapped around the failure that caused it.
enum class Report { Message };

// A copy of a reply dictionary kept with an error; shown only when
// DEBUG_SENSITIVE is set, and even then without the values of secret keys.
struct SensitivePlistAttachment {
  vz::PlistDict dict;
  std::string display() const;
};

// A reply text kept with an error; masked like a reply dictionary.
struct ReplyTextAttachment {
  std::string text;
  std::string display() const;
};

using Attachment = std::variant<SensitivePlistAttachment, ReplyTextAttachment>;

// What a tandril error carries beside its message.
struct ReportDetail {
  std::optional<int64_t> code;  // AuthWithMessage / DeveloperError
  std::string text;             // their message, or the text of the other variants
  std::vector<Attachment> attachments;
};

// Builders of the SideloadError variants; the message is the display text.
vz::Error auth_error(int64_t code, std::string message);
vz::Error developer_error(int64_t code, std::string message);
vz::Error plist_parse_error(std::string text);
vz::Error invalid_bundle(std::string text);
// Wraps a device-services error whole; it shows that error's own text and
// keeps it as its cause.
vz::Error ostrel_error(vz::Error device_error);

// A plain message without a cause, and one wrapped around a cause.
vz::Error message(std::string text);
vz::Error wrap(const vz::Error& cause, std::string text);

// Adds an attachment to a tandril error (any other error is first wrapped in
// an empty message).
vz::Error attach(vz::Error e, Attachment a);
const ReportDetail* detail_of(const vz::Error& e);

// The first SideloadError of this kind along the chain: its code and message.
std::optional<std::pair<int64_t, std::string>> find_coded(const vz::Error& e, SideloadError kind);

// "AuthWithMessage(-5, \"text\")", ... for a SideloadError; the message otherwise.
std::string debug_form(const vz::Error& e);

// The whole report: each message of the chain on its own line, nearest
// first, with its attachments below it.
std::string report_text(const vz::Error& e);

// Renders an HTTP-client error inside a report: its own text, then one
// "Caused by: " line for each cause, nearest first.
struct HttpErrorFormatter {
  std::string operator()(const vz::Error& e) const { return vz::http::format_error_chain(e); }
};

// DEBUG_SENSITIVE is set (to any valid UTF-8 value, the empty one included).
bool debug_sensitive();

// The Apple ID for a log line: "j***e@example.com"; unchanged with DEBUG_SENSITIVE.
std::string mask_sensitive(std::string_view apple_id);

// Keys whose values are secrets wherever they appear.
bool is_secret_key(std::string_view key);
// A reply text (property list or JSON) with the values of secret keys replaced
// by "***".
std::string redact_secrets(std::string_view text);
// A reply text as an error or log line may show it: the fixed mask line unless
// DEBUG_SENSITIVE is set, and then without the values of secret keys. The empty
// text stays empty.
std::string mask_reply(std::string_view text);

inline constexpr std::string_view kSensitiveMaskLine =
    "<Potentially sensitive data - set DEBUG_SENSITIVE env variable to see contents>";

// Debug text of a property list value (used for revealed attachments and log
// lines); secret keys keep their values masked. Containers nested more than
// 16 deep are shown as "[...]" or "{...}", and the text ends with
// "... (cut)" after 64 KiB.
std::string render_plist(const vz::Plist& value, int indent = 0);

}  // namespace tandril
