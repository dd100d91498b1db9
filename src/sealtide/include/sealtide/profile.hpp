// Reads a provisioning profile (a DER CMS SignedData around an XML property
// list) into its property list, team, entitlements and certificates. The
// profile's own signature is not checked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sealtide/error.hpp"
#include "vz/plist.hpp"

namespace sealtide {

struct ParsedProfile {
  vz::PlistDict plist;
  std::string team_identifier;
  vz::PlistDict entitlements;
  std::vector<std::string> certificates;  // DER, in the certificate set's order
};

vz::Result<ParsedProfile> parse_provisioning_profile(std::string_view bytes);

}  // namespace sealtide
