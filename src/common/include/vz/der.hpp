// Small DER writer pieces (X.690) shared by the code that builds ASN.1
// structures by hand: tag-length-value, integers and object identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vz {

// One element: the tag byte, the definite length and `content`.
std::string der_write_tlv(uint8_t tag, std::string_view content);
// An INTEGER holding `value`, in the fewest bytes.
std::string der_encode_integer(uint64_t value);
// The content octets of an OBJECT IDENTIFIER given in dotted form
// ("1.2.840.113549.1.7.1"); nothing when the text is not one.
std::optional<std::string> der_oid_content(std::string_view dotted);
// A whole OBJECT IDENTIFIER element; the text must be a valid dotted OID.
std::string der_encode_oid(std::string_view dotted);

}  // namespace vz
