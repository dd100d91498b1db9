// Pairing records as the multiplexer hands them over: a record that loads
// saves to a record that loads again with the same certificates.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostrel/pairing_file.hpp"
#include "vz/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = ostrel::PairingFile::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  auto saved = record->serialize();
  if (!saved) return 0;
  auto again = ostrel::PairingFile::from_bytes(*saved);
  if (!again || again->device_certificate != record->device_certificate ||
      again->host_certificate != record->host_certificate || again->root_certificate != record->root_certificate)
    std::abort();
  return 0;
}
