/*
 * Turns a request path into a page asset ready to send. serve_asset drives the rest: it decodes
 * the path, tries a few spellings of it against the table, unpacks the entry that matches, and
 * then picks a content type from the unpacked bytes and the entry's own path. HTML entries also
 * get a security policy that carries the table's script hashes. The functions keep no state
 * between calls; everything comes from the table passed in.
 */
#include "platform/assets.hpp"

#include <algorithm>
#include <cstdint>

#include <brotli/decode.h>

#include "vz/utf8.hpp"

namespace vz::platform {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes, then replaces every invalid UTF-8 sequence by U+FFFD.
std::string percent_decode(std::string_view in) {
  std::string raw;
  raw.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape that is cut short or has a non-hex digit stays as written: "%4" and "%zz" pass
    // through, while "%41" becomes "A".
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      raw.push_back(in[i]);
    }
  }
  std::string out;
  out.reserve(raw.size());
  std::string_view rest = raw;
  while (!rest.empty()) {
    // The length the lead byte announces; a stray byte is checked on its own.
    auto lead = static_cast<unsigned char>(rest[0]);
    // A sequence cut off at the end fails the size check below and is replaced byte by byte: E2 82
    // gives two U+FFFD.
    std::size_t n = (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
    if (n <= rest.size() && is_valid_utf8(rest.substr(0, n))) {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    } else {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

// Exact, case-sensitive match; the first entry wins. The result points into the table, so it must
// not outlive it.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path) {
  for (const AssetEntry& e : table.entries) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

// `size_hint` only reserves room; a wrong one does not change the result.
std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size_hint) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(size_hint);
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t avail_in = compressed.size();
  BrotliDecoderResult r;
  do {
    uint8_t buf[16384];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Truncated input ends the loop asking for more, and bytes left after the stream count as
  // failure too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string content_security_policy(const AssetTable& table) {
  std::string hashes;
  for (std::string_view h : table.script_hashes) {
    hashes += ' ';
    hashes += h;
  }
  std::string policy(kContentSecurityPolicy);
  static constexpr std::string_view kScriptSrc = "script-src 'self'";
  auto at = policy.find(kScriptSrc);
  // Each hash brings its own leading space, so two give "script-src 'self' h1 h2". The constant
  // policy must contain the searched text, as the place is counted from it.
  policy.insert(at + kScriptSrc.size(), hashes);
  return policy;
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
  struct Signature {
    std::string_view magic;
    std::string_view type;
  };
  static constexpr Signature kSignatures[] = {
      {"wOF2", "application/font-woff"},
      {"wOFF", "application/font-woff"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
  };
  // Leading bytes outrank the extension, so a PNG named "x.txt" is served as image/png.
  for (const auto& s : kSignatures) {
    if (bytes.substr(0, s.magic.size()) == s.magic) return std::string(s.type);
  }
  struct ByExtension {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr ByExtension kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".txt", "text/plain"},        {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".ico", "image/vnd.microsoft.icon"},
  };
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& t : kTypes) {
    // A name that is nothing but an extension, such as "/.html", gets the default type.
    if (ends_with(name, t.ext) && name.size() > t.ext.size()) return std::string(t.type);
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  // Done before decoding, so a final "%2F" is not stripped here.
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const AssetEntry* found = nullptr;
  // "/about/" tries "/about", "/about.html", "/about/index.html", then "/index.html"; an unknown
  // path thus gets the index page if the table has one.
  for (std::string candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                std::string("/index.html")}) {
    if ((found = find_asset(table, candidate))) break;
  }
  if (!found) return std::nullopt;
  auto body = brotli_decompress(found->compressed, found->size);
  if (!body) return std::nullopt;
  ServedAsset served;
  served.path = std::string(found->path);
  // Must come before the body is moved out on the next line.
  served.content_type = content_type_for(found->path, *body);
  served.body = std::move(*body);
  if (ends_with(found->path, ".html")) served.content_security_policy = content_security_policy(table);
  return served;
}

}  // namespace vz::platform
