// Builds a multiplexer with its phones from a small JSON description, for
// the standalone program and for tests that want the same setup.
//
// {
//   "buid": "A1B2...",                      optional
//   "phones": [{
//     "udid": "00008110-...", "name": "Anna's iPhone",
//     "productVersion": "17.4", "productType": "iPhone15,2",
//     "wifiMac": "a0:b1:c2:d3:e4:f5",
//     "deviceId": 1,                        default: position + 1
//     "connection": "USB" | "Network",      default "USB"
//     "address": "127.0.0.2",               Network: the phone listens there (port 62078)
//     "locked": false,
//     "paired": true,                       the daemon keeps a pair record the phone trusts
//     "hostId": "…",                        host id of that record (default: a new UUID)
//     "folder": "/tmp/phone1",              the phone's own folder for its services (AFC
//                                           files, installed apps, crash reports)
//     "trust": "accepted",                  the Trust dialog: "accepted", "denied" or "pending"
//     "trustAfter": 0                       Pair requests that find the dialog still open first
//   }]
// }
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/phone/mux.hpp"
#include "fakes/phone/phone.hpp"
#include "vz/result.hpp"

namespace fakes::phone {

enum class SetupError { BadJson, BadPhone, Listen };

struct Setup {
  std::shared_ptr<FakeMux> mux;
  std::vector<std::shared_ptr<FakePhone>> phones;
};

// `trusted_root`: the root (DER) that every phone trusts for profiles;
// empty: the developer root.
vz::Result<Setup> build_setup(asio::any_io_executor ex, std::string_view json_text,
                              const std::string& trusted_root = {});

}  // namespace fakes::phone
