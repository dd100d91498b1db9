// Where the companion may download apps from: web addresses parsed by the
// web's URL rules, and the check every outside download address passes.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "app/service/velto.hpp"
#include "app/text.hpp"
#include "vz/utf8.hpp"

namespace velto_zozevadir_lib {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for anything that is no hex digit. ipv4_number also uses it for decimal and octal,
// checking the result against its base.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once and leaves malformed escapes alone: "%41" becomes "A", "%zz" and a cut-off "%4"
// stay as they are, and "%2541" becomes "%41".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Percent-encodes the bytes of `s` that `encode` selects (and every byte
// outside printable ASCII).
template <class F>
std::string percent_encode(std::string_view s, F encode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || encode(ch)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// None of the three sets holds "%", so escapes already in the address pass through unchanged and
// are not encoded twice.
bool path_encoded(char c) {
  return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
}
bool query_encoded(char c) { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\''; }
bool fragment_encoded(char c) { return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }

// One IPv4 number part: decimal, 0x hex or leading-zero octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  // Reached by a bare "0x", which counts as zero.
  if (part.empty()) return 0;
  uint64_t v = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    // Testing after each digit keeps the value near 2^40 at most, so the next multiplication
    // cannot overflow 64 bits.
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far past any address
  }
  return v;
}

// A host name's parts between its dots (empty parts kept).
std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Tells an IPv4 address from a name by its last part, ignoring one trailing dot. A host that
// passes must then parse as IPv4 or is refused: "foo.1" is never taken for a name.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough here, even "08", which parse_ipv4 then refuses.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

// The web's IPv4 parser: 1 to 4 parts, the last one filling the rest.
std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ip = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
  return std::to_string((ip >> 24) & 255) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// "[...]" in the web's form: lower-case hex, the longest run of two or more
// zero pieces compressed.
std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::array<unsigned char, 16> bytes{};
  std::string text(inside);
  // Refuses a zone suffix such as "%en0" whatever inet_pton would make of it.
  if (text.find('%') != std::string::npos) return std::nullopt;
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // Starting at 1 leaves a lone zero piece written out, and the strict comparison below keeps the
  // first of two equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // An earlier piece has already written its own colon, so one more makes "::"; at the start
      // both are needed. For seven zero pieces and a 1, "::" is written, the loop jumps to piece 7
      // and the result is "[::1]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i < 7) out += ":";
  }
  return out + "]";
}

// Applied to the decoded host, so an escaped delimiter such as "%2F" is refused just like a plain
// one.
bool forbidden_host_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Yields one spelling per host, so that callers can compare with ==. Decoding comes before the
// character checks, lower-casing and number test, which all have to see the real characters:
// "%6COCALHOST" becomes "localhost".
std::optional<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  std::string host = percent_decode(raw);
  if (!vz::is_valid_utf8(host)) return std::nullopt;
  // Names beyond ASCII would need IDNA mapping; the service's hosts are
  // plain ASCII, so such a name is never one of them and is not accepted.
  for (char c : host)
    if (static_cast<unsigned char>(c) > 0x7E || forbidden_host_char(c)) return std::nullopt;
  host = ascii_lower(host);
  if (host.empty()) return std::nullopt;
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// Removes "." and ".." segments (and their %2e spellings).
std::string normalise_path(std::string_view raw) {
  if (!raw.empty() && (raw.front() == '/' || raw.front() == '\\')) raw.remove_prefix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  bool trailing = false;
  while (true) {
    size_t slash = raw.find_first_of("/\\", start);
    std::string seg(raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    std::string lower = ascii_lower(seg);
    bool single = lower == "." || lower == "%2e";
    bool twice = lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
    bool last = slash == std::string_view::npos;
    if (twice) {
      // At the root there is nothing to remove, so "/../x" becomes "/x".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the very end names a folder, so the result must keep its closing slash.
      trailing = last;
    } else if (single) {
      trailing = last;
    } else {
      segments.push_back(percent_encode(seg, path_encoded));
      trailing = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  if (trailing || out.empty()) out += "/";
  return out;
}

}  // namespace

// Cuts the address into scheme, host, port and the rest, each in one normal form. The href is
// rebuilt from those parts rather than copied from the text, so it agrees with the fields that
// were checked. Schemes other than http and https give nothing.
std::optional<WebUrl> parse_web_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks
  // anywhere are dropped.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  WebUrl url;
  url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;

  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  // The last "@" separates the user part, so in "a@b@host" the host is "host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t c = userinfo.find(':');
    // A lone "@" with nothing before it is no credential, but a colon there is, even with an empty
    // name and password.
    url.has_credentials = !userinfo.substr(0, c).empty() || c != std::string_view::npos;
    authority = authority.substr(at + 1);
  }

  // The host ends at the first ":" outside brackets.
  size_t port_colon = std::string_view::npos;
  // Colons inside an IPv6 address must not be taken for the start of the port.
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  auto host = parse_host(authority.substr(0, port_colon));
  if (!host) return std::nullopt;
  url.host = *host;
  if (port_colon != std::string_view::npos) {
    std::string_view port = authority.substr(port_colon + 1);
    if (!port.empty()) {
      uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked at each digit, so the value cannot overflow however many digits follow.
        if (value > 65535) return std::nullopt;
      }
      uint16_t default_port = url.scheme == "https" ? 443 : 80;
      if (value != default_port) url.port = static_cast<uint16_t>(value);
    }
  }

  // The fragment is cut off first, because a "?" after "#" belongs to the fragment and starts no
  // query.
  size_t hash = tail.find('#');
  std::string_view before_fragment = tail.substr(0, hash);
  size_t question = before_fragment.find('?');
  std::string out = normalise_path(before_fragment.substr(0, question));
  if (question != std::string_view::npos)
    out += "?" + percent_encode(before_fragment.substr(question + 1), query_encoded);
  if (hash != std::string_view::npos) out += "#" + percent_encode(tail.substr(hash + 1), fragment_encoded);
  url.path_query_fragment = std::move(out);

  url.href = url.scheme + "://" + url.host;
  if (url.port) url.href += ":" + std::to_string(*url.port);
  url.href += url.path_query_fragment;
  return url;
}

// Returns the id without surrounding white space, so callers must use the result or compare it
// with their text. It needs 2 or more non-empty parts of ASCII letters, digits and hyphens, a
// letter at the start and at most 100 bytes: "com.a-b.1x" passes, while "com", "com..x" and
// "com.x." do not.
std::optional<std::string> is_valid_bundle_id(std::string_view text) {
  std::string id = utf8_encode(trim_white_space(utf8_decode(text)));
  if (id.empty() || id.size() > 100 || !is_alpha(id[0])) return std::nullopt;
  size_t parts = 1;
  char previous = '.';
  for (char c : id) {
    if (c == '.') {
      if (previous == '.') return std::nullopt;
      ++parts;
    } else if (!is_alpha(c) && !is_digit(c) && c != '-') {
      return std::nullopt;
    }
    previous = c;
  }
  if (previous == '.' || parts < 2) return std::nullopt;
  return id;
}

// Matches whole names regardless of case: "one.test, Two.test" holds "two.test" but not
// "sub.two.test". Empty pieces are skipped, so stray commas and an empty list match nothing.
bool list_has_host(std::string_view list, std::string_view host) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string piece = trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty() && piece.size() == host.size() && ascii_lower(piece) == ascii_lower(host)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// Accepts https for the built-in host and the hosts listed in the environment, and plain http for
// this computer when the local switch is on. Both variables are read on each call. All refusals
// give the same error, so the caller cannot tell which rule applied.
vz::Result<WebUrl> check_ipa_url(std::string_view address) {
  auto refused = [] { return vz::Error(LinkError::Failed, std::string(kOnlyFromVelto)); };
  const char* local_env = std::getenv("VELTO_ZOZEVADIR_LOCAL_IPA");
  bool local = local_env && vz::is_valid_utf8(local_env) && ascii_lower(trim(local_env)) == "on";

  auto url = parse_web_url(trim(address));
  if (!url) return refused();
  if (url->has_credentials) return refused();
  const std::string& host = url->host;

  const char* hosts_env = std::getenv("VELTO_ZOZEVADIR_API_HOSTS");
  // A value that is unset or not valid UTF-8 becomes an empty list, leaving the built-in host
  // alone.
  std::string hosts = hosts_env && vz::is_valid_utf8(hosts_env) ? hosts_env : "";

  if (url->scheme == "http") {
    // The host is already normalised, so "127.1" and "LOCALHOST" match here as well, while "[::1]"
    // does not. The port is not restricted.
    if (local && (host == "localhost" || host == "127.0.0.1")) return *url;
    return refused();
  }
  if (host == kBuiltinApiHost || list_has_host(hosts, host)) return *url;
  return refused();
}

}  // namespace velto_zozevadir_lib
