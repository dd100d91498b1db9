// App executables from an outside package: the Mach-O reader and signer
// (thin and fat files) refuses what it cannot sign and never crashes.
#include <cstdint>
#include <string>

#include "sealtide/macho.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sealtide::macho::MachoSignRequest request;
  request.identifier = "one.velto.fuzz";
  request.team_id = "FUZZTEAM01";
  request.info_plist = std::string("<plist/>");
  (void)sealtide::macho::sign_macho_bytes("fuzz", std::string(reinterpret_cast<const char*>(data), size), request);
  return 0;
}
