/*
 * Converts between raw bytes, base64 and PEM text. Reading goes from split_lines through marker,
 * which finds the BEGIN and END lines, to base64_decode for the joined body; first_pem_section
 * then picks one section out of parse_pem's result. Writing is done by ensure_pem, which first
 * works out which form its input already has. Nothing is shared between calls, and the public
 * functions return strings of their own, while the internal helpers return views into the caller's
 * text.
 */
#include "ostrel/pem.hpp"

#include "vz/base64.hpp"
#include "vz/utf8.hpp"

#include <array>
#include <cstdint>

namespace ostrel {
namespace {

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// CR and LF each end a line and empty lines are dropped, so "a\r\nb" gives just "a" and "b". The
// loop runs one step past the text to collect a last line that has no line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      if (i > start) lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// "-----BEGIN X-----" -> X
std::optional<std::string_view> marker(std::string_view line, std::string_view kind) {
  line = trim(line);
  std::string prefix = "-----" + std::string(kind) + " ";
  // The 5 is the length of the closing dashes. The size check keeps prefix and suffix from
  // overlapping, so the subtraction below can't wrap; "-----BEGIN -----" gives an empty label.
  if (line.size() < prefix.size() + 5 || line.substr(0, prefix.size()) != prefix ||
      line.substr(line.size() - 5) != "-----")
    return std::nullopt;
  return line.substr(prefix.size(), line.size() - prefix.size() - 5);
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return vz::base64_encode(bytes); }

// Skips whitespace and accepts missing padding. For "TQ==" the values 19 and 16 make 12 bits; the
// top 8 are 77, "M", and the 4 left over are dropped.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t padding = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six leftover bits mean a lone last character, which can't make up a byte.
  if (padding > 2 || bits >= 6) return std::nullopt;
  return out;
}

// Tries three readings in order: text with both PEM markers is returned unchanged, bare base64 is
// wrapped again, and anything else is encoded first. Raw bytes that happen to look like base64
// take the second path, so a caller that knows it holds DER must encode it beforehand.
std::string ensure_pem(std::string_view bytes, std::string_view label) {
  bool utf8 = vz::is_valid_utf8(bytes);
  if (utf8 && bytes.find("-----BEGIN") != std::string_view::npos &&
      bytes.find("-----END") != std::string_view::npos)
    return std::string(bytes);
  std::string body;
  bool bare_base64 = utf8;
  if (utf8) {
    for (char c : bytes) {
      if (!is_base64_char(c) && !is_space(c)) {
        bare_base64 = false;
        break;
      }
    }
  }
  if (bare_base64) {
    for (char c : bytes)
      if (c != '\n' && c != '\r' && c != ' ') body += c;
  } else {
    body = base64_encode(bytes);
  }
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // Lines are 64 characters long, the last one shorter; an empty body leaves only the two marker
  // lines.
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----";
  return out;
}

// Text outside the sections is ignored, but one bad section fails the whole parse.
vz::Result<std::vector<PemSection>> parse_pem(std::string_view text) {
  std::vector<PemSection> sections;
  auto lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto begin = marker(lines[i], "BEGIN");
    if (!begin) continue;
    std::string body;
    bool ended = false;
    // Shares `i` with the outer loop, which therefore goes on after the END line.
    for (++i; i < lines.size(); ++i) {
      if (auto end = marker(lines[i], "END")) {
        if (*end != *begin)
          return vz::Error(PemError::Malformed, "PEM section " + std::string(*begin) +
                                                    " ends with " + std::string(*end));
        ended = true;
        break;
      }
      body.append(trim(lines[i]));
    }
    if (!ended)
      return vz::Error(PemError::Malformed, "PEM section " + std::string(*begin) + " has no end");
    auto der = base64_decode(body);
    if (!der)
      return vz::Error(PemError::Malformed, "bad base64 in PEM section " + std::string(*begin));
    sections.push_back(PemSection{std::string(*begin), std::move(*der)});
  }
  return sections;
}

// The first match in the text wins, whatever the order of `labels`. An empty optional means that
// the text parsed but held no such section; damage in any section, even a later one, is an error.
vz::Result<std::optional<PemSection>> first_pem_section(
    std::string_view text, std::initializer_list<std::string_view> labels) {
  VZ_TRY(auto sections, parse_pem(text));
  for (auto& s : sections) {
    for (auto l : labels)
      if (s.label == l) return std::optional<PemSection>(std::move(s));
  }
  return std::optional<PemSection>();
}

}  // namespace ostrel
