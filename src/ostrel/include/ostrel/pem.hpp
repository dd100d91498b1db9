// PEM text: wrapping bytes as PEM and reading sections back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vz/result.hpp"

namespace ostrel {

// Returns `bytes` unchanged when they already are PEM text (UTF-8 holding
// "-----BEGIN" and "-----END"); otherwise wraps them under `label`: bare
// base64 text is re-cut into 64-character lines, anything else is base64
// encoded first. The result ends with the END line, without a line feed.
std::string ensure_pem(std::string_view bytes, std::string_view label);

struct PemSection {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;    // the decoded body
};

enum class PemError { Malformed };

// Every section of a PEM text in order (lines end at LF or CR; text outside
// sections is skipped). A section with bad base64 or no END line is an error.
vz::Result<std::vector<PemSection>> parse_pem(std::string_view text);

// The DER of the first section whose label is one of `labels`; nothing when
// there is none; an error when the text is malformed.
vz::Result<std::optional<PemSection>> first_pem_section(std::string_view text,
                                                        std::initializer_list<std::string_view> labels);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);  // white space ignored

}  // namespace ostrel
