/*
 * Builds the program's errors, prints them as reports and masks secrets in what is printed. The
 * constructors store a ReportDetail beside the message; detail_of reads it back, and attach,
 * find_coded, debug_form and report_text work from it. Causes form a chain that wrap extends
 * outwards and that find_coded and report_text walk from the outside in. Attachments hold their
 * content unmasked and decide at display time, through debug_sensitive, between a fixed mask line
 * and a rendering. Even in the rendering, values under the keys of is_secret_key are masked.
 */
#include "tandril/error.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "vz/log.hpp"
#include "vz/utf8.hpp"

namespace tandril {
namespace {

// Byte length of the UTF-8 character that starts at s[i] (1 for a stray byte).
size_t char_len(std::string_view s, size_t i) {
  // Bytes of the form 10xxxxxx continue a character, so the loop runs to the first byte that is
  // not one. "é" is C3 A9 and gives 2.
  size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xc0) == 0x80) ++n;
  return n;
}

// Takes the display text ready-made, because text is moved into the detail. Callers must format
// display before they hand over text.
vz::Error coded(SideloadError kind, std::optional<int64_t> code, std::string text, std::string display) {
  ReportDetail d;
  d.code = code;
  d.text = std::move(text);
  return vz::Error(kind, std::move(display)).with_detail(std::move(d));
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace

vz::Error auth_error(int64_t code, std::string msg) {
  std::string display = fmt::format("Auth error {}: {}", code, msg);
  return coded(SideloadError::AuthWithMessage, code, std::move(msg), std::move(display));
}
vz::Error developer_error(int64_t code, std::string msg) {
  std::string display = fmt::format("Developer error {}: {}", code, msg);
  return coded(SideloadError::DeveloperError, code, std::move(msg), std::move(display));
}
vz::Error plist_parse_error(std::string text) {
  std::string display = "Plist parse error: " + text;
  return coded(SideloadError::PlistParseError, std::nullopt, std::move(text), std::move(display));
}
vz::Error invalid_bundle(std::string text) {
  std::string display = "Invalid bundle: " + text;
  return coded(SideloadError::InvalidBundle, std::nullopt, std::move(text), std::move(display));
}
// The message is read before device_error is moved into the new error as its cause. The copy in
// the detail serves debug_form if there is no cause.
vz::Error ostrel_error(vz::Error device_error) {
  std::string display = device_error.message();
  ReportDetail d;
  d.text = display;
  return vz::Error(SideloadError::OstrelError, std::move(display), std::move(device_error)).with_detail(std::move(d));
}

vz::Error message(std::string text) { return vz::Error(Report::Message, std::move(text)).with_detail(ReportDetail{}); }
// The empty ReportDetail gives attach a place for attachments, so it need not add another layer.
vz::Error wrap(const vz::Error& cause, std::string text) {
  return cause.wrap(Report::Message, std::move(text)).with_detail(ReportDetail{});
}

// The pointer form of any_cast gives null instead of throwing when the detail is absent or of
// another type.
const ReportDetail* detail_of(const vz::Error& e) { return std::any_cast<ReportDetail>(&e.detail()); }

vz::Error attach(vz::Error e, Attachment a) {
  // An error without a ReportDetail gets an outer layer with an empty message to carry the
  // attachment. report_text prints no message line for such a layer, only its attachments.
  if (!detail_of(e)) e = wrap(e, "");
  ReportDetail d = *detail_of(e);
  d.attachments.push_back(std::move(a));
  return std::move(e).with_detail(std::move(d));
}

// Returns the outermost match. An error of the right kind but without a code is passed over, and
// the search goes on to its causes.
std::optional<std::pair<int64_t, std::string>> find_coded(const vz::Error& e, SideloadError kind) {
  for (const vz::Error* c = &e; c; c = c->cause()) {
    if (!c->is(kind)) continue;
    if (const ReportDetail* d = detail_of(*c); d && d->code) return std::make_pair(*d->code, d->text);
  }
  return std::nullopt;
}

std::string debug_form(const vz::Error& e) {
  auto kind = e.kind<SideloadError>();
  const ReportDetail* d = detail_of(e);
  // Without a SideloadError kind or a ReportDetail there are no fields to show, so the plain
  // message has to do.
  if (!kind || !d) return e.message();
  switch (*kind) {
    case SideloadError::AuthWithMessage:
      return fmt::format("AuthWithMessage({}, {})", d->code.value_or(0), quote_text(d->text));
    case SideloadError::DeveloperError:
      return fmt::format("DeveloperError({}, {})", d->code.value_or(0), quote_text(d->text));
    case SideloadError::PlistParseError:
      return fmt::format("PlistParseError({})", quote_text(d->text));
    case SideloadError::InvalidBundle:
      return fmt::format("InvalidBundle({})", quote_text(d->text));
    case SideloadError::OstrelError:
      return fmt::format("OstrelError({})", e.cause() ? e.cause()->message() : d->text);
  }
  return e.message();
}

// Writes one line per error, two spaces deeper for each cause: message "A" caused by "B" gives
// "A", then "  caused by: B". Attachments follow their own error at the same indent.
std::string report_text(const vz::Error& e) {
  std::string out;
  int depth = 0;
  for (const vz::Error* c = &e; c; c = c->cause()) {
    // Layers with neither message nor attachments are skipped before depth rises, so they leave no
    // gap in the indentation.
    if (c->message().empty() && !(detail_of(*c) && !detail_of(*c)->attachments.empty())) continue;
    std::string pad(static_cast<size_t>(depth) * 2, ' ');
    if (!c->message().empty()) out += pad + (depth ? "caused by: " : "") + c->message() + "\n";
    if (const ReportDetail* d = detail_of(*c)) {
      for (const Attachment& a : d->attachments) {
        std::string text = std::visit([](const auto& x) { return x.display(); }, a);
        out += pad + "- " + text;
        // Attachment texts may bring their own line end; a second one would leave a blank line.
        if (!text.empty() && text.back() != '\n') out += "\n";
      }
    }
    ++depth;
  }
  return out;
}

bool debug_sensitive() {
  const char* v = std::getenv("DEBUG_SENSITIVE");
  // What the variable says does not matter, only that it is set to valid UTF-8: "0" turns the
  // output on as well.
  return v && vz::is_valid_utf8(v);
}

// Keeps the part from the "@" on and shortens what stands before it: "abcd" becomes "a***d", "ab"
// becomes "a***". Without an "@" nothing of the id is shown.
std::string mask_sensitive(std::string_view id) {
  if (debug_sensitive()) return std::string(id);
  size_t at = id.find('@');
  if (at == std::string_view::npos) return "***";
  std::string_view local = id.substr(0, at);
  std::string_view rest = id.substr(at);
  if (local.empty()) return "***" + std::string(rest);
  // Count and cut on whole UTF-8 characters.
  std::vector<size_t> starts;
  for (size_t i = 0; i < local.size(); i += char_len(local, i)) starts.push_back(i);
  std::string first(local.substr(0, char_len(local, 0)));
  // The last character is shown from three characters up. With two, first and last together would
  // give the whole name away.
  if (starts.size() >= 3) {
    std::string last(local.substr(starts.back()));
    return first + "***" + last + std::string(rest);
  }
  return first + "***" + std::string(rest);
}

// An exact match, letter case included. The renderer and both text scans share this list, so a key
// added here is masked in all three.
bool is_secret_key(std::string_view key) {
  static constexpr std::string_view keys[] = {"sk",    "c",      "GsIdmsToken", "t",       "token",   "et",
                                              "spd",   "M1",     "M2",          "spim",    "cpim",    "ptm",
                                              "tk",    "adi_pb", "X-Apple-I-MD", "X-Apple-I-MD-M", "checksum",
                                              "password", "securityCode", "security-code"};
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool at(std::string_view s, size_t pos, std::string_view what) { return pos <= s.size() && s.substr(pos).starts_with(what); }

// XML property lists: <key>K</key>, white space, then <T>V</T> for a scalar
// type T; V of a secret K becomes "***". One pass, no backtracking.
std::string redact_xml(std::string_view s) {
  static constexpr std::string_view kTypes[] = {"string", "data", "integer", "real"};
  std::string out;
  // Text before last is already in out. A failed match moves only i, so the skipped text is copied
  // later with the next append.
  size_t last = 0, i = 0;
  while ((i = s.find("<key>", i)) != std::string_view::npos) {
    const size_t k = i + 5;
    const size_t ke = s.find('<', k);
    if (ke == std::string_view::npos) break;
    if (!at(s, ke, "</key>")) {
      // This "<" may itself begin a "<key>", so the search resumes on it and not after it.
      i = ke;
      continue;
    }
    size_t p = ke + 6;
    while (p < s.size() && is_space(s[p])) ++p;
    std::string_view type;
    for (std::string_view t : kTypes) {
      // The ">" must follow the type name directly, so a tag with attributes or a self-closing tag
      // leaves type empty.
      if (at(s, p, "<") && at(s, p + 1, t) && at(s, p + 1 + t.size(), ">")) type = t;
    }
    // Skips "<", the type name and ">". In "<key>sk</key><data>abcd</data>" p is 13 and v is 19;
    // the value ends at ve = 23 and the closing tag at end = 30.
    const size_t v = p + 2 + type.size();
    const size_t ve = type.empty() ? std::string_view::npos : s.find('<', v);
    // The value must run straight to the closing tag of the same type. Otherwise the text stays as
    // it is and the scan goes on behind the key.
    if (ve == std::string_view::npos || !at(s, ve, "</") || !at(s, ve + 2, type) || !at(s, ve + 2 + type.size(), ">")) {
      i = ke + 1;
      continue;
    }
    const size_t end = ve + 3 + type.size();
    out.append(s.substr(last, i - last));
    if (is_secret_key(s.substr(k, ke - k))) {
      out.append(s.substr(i, v - i));
      out += "***";
      out.append(s.substr(ve, end - ve));
    } else {
      out.append(s.substr(i, end - i));
    }
    last = i = end;
  }
  out.append(s.substr(last));
  return out;
}

// JSON: "K" : then a string (escapes allowed) or a number; the value of a
// secret K becomes "***". One pass, no backtracking.
std::string redact_json(std::string_view s) {
  std::string out;
  size_t last = 0, i = 0;
  while ((i = s.find('"', i)) != std::string_view::npos) {
    const size_t k = i + 1;
    // Stops at a backslash too: a key with escapes is not compared with the list.
    const size_t ke = s.find_first_of("\"\\", k);
    if (ke == std::string_view::npos) break;
    if (s[ke] == '\\') {
      i = ke;
      continue;
    }
    size_t p = ke + 1;
    while (p < s.size() && is_space(s[p])) ++p;
    if (p >= s.size() || s[p] != ':') {
      // The scan cannot tell whether this quote closes a string or opens the next one, so it is
      // tried again as an opening quote.
      i = ke;
      continue;
    }
    ++p;
    while (p < s.size() && is_space(s[p])) ++p;
    size_t end = std::string_view::npos;
    if (p < s.size() && s[p] == '"') {
      for (size_t q = p + 1; q < s.size(); ++q) {
        if (s[q] == '"') {
          end = q + 1;
          break;
        }
        if (s[q] == '\\') {
          // A backslash takes the next character with it, so an escaped quote does not end the
          // value. At the end of the text or before a line break the value counts as unfinished.
          if (q + 1 >= s.size() || s[q + 1] == '\n' || s[q + 1] == '\r') break;
          ++q;
        }
      }
    } else {
      size_t q = p;
      if (q < s.size() && s[q] == '-') ++q;
      if (q < s.size() && is_digit(s[q])) {
        // Looks only for the end of the number and does not check its form; "-1.5e+3" is taken
        // whole.
        ++q;
        while (q < s.size() && (is_digit(s[q]) || s[q] == '.' || s[q] == 'e' || s[q] == 'E' || s[q] == '+' || s[q] == '-')) ++q;
        end = q;
      }
    }
    if (end == std::string_view::npos) {
      i = ke;
      continue;
    }
    out.append(s.substr(last, i - last));
    if (is_secret_key(s.substr(k, ke - k))) {
      out.append(s.substr(i, p - i));
      // A number is replaced by a string as well, so the result stays valid JSON: "t": 12 becomes
      // "t": "***".
      out += "\"***\"";
    } else {
      out.append(s.substr(i, end - i));
    }
    last = i = end;
  }
  out.append(s.substr(last));
  return out;
}

}  // namespace

// Two linear scans: a value of any length costs no stack.
std::string redact_secrets(std::string_view text) { return redact_json(redact_xml(text)); }

std::string mask_reply(std::string_view text) {
  // Empty text stays empty, so the mask line shows that there was something to hide.
  if (text.empty()) return {};
  if (!debug_sensitive()) return std::string(kSensitiveMaskLine);
  return redact_secrets(text);
}

namespace {

// Renderings stop at this depth and size: a reply of any shape costs a
// bounded text.
constexpr int kRenderDepth = 16;
// The depth limit also bounds the recursion of render_to; the byte limit is applied by BoundedText
// and once more to single strings before they are quoted.
constexpr size_t kRenderBytes = 64 * 1024;

// indent sets the spaces and level counts the nesting, so a rendering that starts indented still
// gets the full depth.
void render_to(const vz::Plist& value, int indent, int level, vz::log::BoundedText& r) {
  // A negative indent counts as zero; cast to size_t directly it would become a huge width.
  const size_t pad = static_cast<size_t>(std::max(indent, 0)) * 2;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          r.add(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, vz::PlistInt>) {
          // Unsigned values are held in the signed field, so the cast restores them: stored as -1,
          // the largest one prints as 18446744073709551615.
          r.add(v.is_unsigned ? std::to_string(static_cast<uint64_t>(v.value)) : std::to_string(v.value));
        } else if constexpr (std::is_same_v<T, double>) {
          r.add(fmt::format("{}", v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Cut before quoting, so a huge string is not copied whole just to be thrown away by the
          // bound.
          r.add(quote_text(std::string_view(v).substr(0, kRenderBytes)));
        } else if constexpr (std::is_same_v<T, vz::PlistData>) {
          std::string hex;
          // Shows at most eight bytes: ten bytes give sixteen hex digits, "..." and "10 bytes".
          for (size_t i = 0; i < v.bytes.size() && i < 8; ++i) hex += fmt::format("{:02x}", static_cast<unsigned char>(v.bytes[i]));
          r.add(fmt::format("Data({}{}, {} bytes)", hex, v.bytes.size() > 8 ? "..." : "", v.bytes.size()));
        } else if constexpr (std::is_same_v<T, vz::PlistDate>) {
          r.add("Date(" + vz::format_rfc3339(v.time()) + ")");
        } else if constexpr (std::is_same_v<T, vz::PlistUid>) {
          r.add(fmt::format("Uid({})", v.value));
        } else if constexpr (std::is_same_v<T, vz::PlistArray>) {
          if (v.empty()) return r.add("[]");
          // The outermost value is level 0, so sixteen nested levels are opened. Empty containers
          // are handled first and print in full at any depth.
          if (level >= kRenderDepth) return r.add("[...]");
          r.add("[\n");
          // Once the text is cut, further elements could add nothing, so the loop ends early.
          for (size_t i = 0; i < v.size() && !r.cut; ++i) {
            r.spaces(pad + 2);
            render_to(v[i], indent + 1, level + 1, r);
            r.add(i + 1 < v.size() ? ",\n" : "\n");
          }
          r.spaces(pad);
          r.add("]");
        } else {
          if (v.empty()) return r.add("{}");
          if (level >= kRenderDepth) return r.add("{...}");
          r.add("{\n");
          size_t i = 0;
          for (const auto& [k, item] : v) {
            if (r.cut) break;
            r.spaces(pad + 2);
            r.add(k);
            r.add(": ");
            // The whole value is masked without being visited, so a dictionary or array under a
            // secret key shows nothing of its content.
            if (is_secret_key(k))
              r.add("\"***\"");
            else
              render_to(item, indent + 1, level + 1, r);
            r.add(++i < v.size() ? ",\n" : "\n");
          }
          r.spaces(pad);
          r.add("}");
        }
      },
      value.v);
}

}  // namespace

std::string render_plist(const vz::Plist& value, int indent) {
  vz::log::BoundedText r(kRenderBytes);
  render_to(value, indent, 0, r);
  return r.take();
}

std::string SensitivePlistAttachment::display() const {
  // The setting is read here and not when the attachment is made, so it applies at the moment of
  // printing.
  if (!debug_sensitive()) return std::string(kSensitiveMaskLine) + "\n";
  return render_plist(vz::Plist(dict)) + "\n";
}

std::string ReplyTextAttachment::display() const {
  if (!debug_sensitive()) return std::string(kSensitiveMaskLine) + "\n";
  return redact_secrets(text) + "\n";
}

}  // namespace tandril
