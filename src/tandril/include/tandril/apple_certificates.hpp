// Apple's published certificate authority certificates (DER), built into the program.
#pragma once

#include <string_view>

namespace tandril::apple_certificates {

// "Apple Root CA": Apple's self-signed root certificate authority.
std::string_view root_ca_der();

// "Apple WWDR G3": the Worldwide Developer Relations intermediate (third
// generation), issued by the root; it issues the development certificates.
std::string_view wwdr_g3_der();

}  // namespace tandril::apple_certificates
