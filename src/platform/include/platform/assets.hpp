// The window's page, compiled into the program: every file is one brotli
// stream; the script hashes of the page's security policy are computed at
// build time over the bytes that are served.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vz::platform {

struct AssetEntry {
  std::string_view path;  // with its leading "/"
  std::string_view compressed;
  std::size_t size;  // decompressed
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // "'sha256-<base64>'" for each script asset, in the table's order.
  std::span<const std::string_view> script_hashes;
};

// The page's policy before the script hashes are added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'";

struct ServedAsset {
  std::string path;  // the asset that answered, with its leading "/"
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML answers only
};

// The compressed bytes of one asset, by its path with the leading "/".
const AssetEntry* find_asset(const AssetTable& table, std::string_view path);

// Decompresses one brotli stream whole; nothing when it is damaged.
std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size_hint);

// The policy with the script hashes appended to script-src.
std::string content_security_policy(const AssetTable& table);

// The answer to one request of the content scheme, given the request's path:
// the asset itself, else the path with ".html", else with "/index.html",
// else the page. Nothing only when the table has no page or a stream is
// damaged.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// "text/css" and so on: from the bytes' signature when they have a known
// one, else from the path's extension.
std::string content_type_for(std::string_view path, std::string_view bytes);

// The page compiled into this program (generated at build time).
const AssetTable& embedded_assets();

}  // namespace vz::platform
