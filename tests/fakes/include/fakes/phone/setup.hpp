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
//     "listed": true,                       false: never in the multiplexer's list (a phone
//                                           on the Wi-Fi alone, reached at its address)
//     "announce": false,                    Network: announces itself on the link of its
//                                           address by multicast DNS (announcer.hpp)
//     "locked": false,
//     "paired": true,                       the daemon keeps a pair record the phone trusts
//     "hostId": "…",                        host id of that record (default: a new UUID)
//     "folder": "/tmp/phone1",              the phone's own folder for its services (AFC
//                                           files, installed apps, crash reports)
//     "trust": "accepted",                  the Trust dialog: "accepted", "denied" or "pending"
//     "trustAfter": 0,                      Pair requests that find the dialog still open first
//     "rawReplies": [{"request": "GetValue", "key": "DeviceName", "file": "/tmp/reply.plist"}],
//                                           lockdown answers that request (of that Key; no
//                                           key: any) with the file's bytes as they are
//     "lookupReply": "/tmp/lookup.plist",   the installation proxy answers every Lookup so
//                                           (needs a folder)
//     "from": 0, "until": 2                 the stages it is there in (below)
//   }],
//   "hosts": [{                             a host on the network, no phone
//     "address": "127.0.0.9",               it listens there on port 62078 and answers
//     "reply": "/tmp/reply.plist",          every lockdown request with the file's bytes
//     "from": 1, "until": 2
//   }]
// }
//
// Stages: the setup starts at stage 0 and moves on to the next one at each
// next_stage. A phone or host is there from the stage "from" (default 0) up
// to the stage "until" (default: for good): plugged in (listed) and
// listening at its address (and announcing) then, and unplugged, its
// connections dropped, its address left at "until".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/phone/announcer.hpp"
#include "fakes/phone/mux.hpp"
#include "fakes/phone/phone.hpp"
#include "vz/result.hpp"

namespace fakes::phone {

enum class SetupError { BadJson, BadPhone, Listen };

// A phone or host that comes and goes with the stages.
struct Staged {
  std::shared_ptr<FakePhone> phone;
  std::optional<MuxEntry> entry;             // when listed
  std::optional<asio::ip::address> address;  // where it listens
  bool announce = false;
  unsigned from = 0;
  std::optional<unsigned> until;
  bool present = false;
  std::shared_ptr<FakeAnnouncer> announcer;
};

struct Setup {
  std::shared_ptr<FakeMux> mux;
  std::vector<std::shared_ptr<FakePhone>> phones;
  std::vector<Staged> staged;  // the phones, then the hosts
  unsigned stage = 0;
};

// `trusted_root`: the root (DER) that every phone trusts for profiles;
// empty: the developer root.
vz::Result<Setup> build_setup(asio::any_io_executor ex, std::string_view json_text,
                              const std::string& trusted_root = {});

// Moves `setup` on to its next stage; an error when a phone or host could
// not listen at its address.
vz::Status next_stage(Setup& setup, asio::any_io_executor ex);

}  // namespace fakes::phone
