// Standard base64 (RFC 4648 alphabet, with padding) for every layer.
#pragma once

#include <string>
#include <string_view>

namespace vz {

std::string base64_encode(std::string_view bytes);
// The same, added to the end of `out`.
void base64_append(std::string& out, std::string_view bytes);

}  // namespace vz
