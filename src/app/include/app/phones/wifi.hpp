// The Wi-Fi phone browse: a live table of the `_apple-mobdev2._tcp`
// announcements of phones that have Wi-Fi connections turned on, kept by a
// thread of its own on the shared multicast-DNS daemon, whose cache keeps
// the paired phones' announcements first.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/sightings.hpp"
#include "ostrel/mdns.hpp"
#include "platform/mdns.hpp"

namespace velto_zozevadir_lib {

struct AppState;

inline constexpr const char* kPhoneServiceType = "_apple-mobdev2._tcp.local.";

// The sighting of one resolved service (its time left unset).
WifiSighting sighting_from(const vz::platform::mdns::ResolvedService& service);

// The announcements of the phones with those marks (by udid), which the
// browse's record cache gives up last; the rule names a phone by its udid.
vz::platform::mdns::KeepRule paired_phones_rule(std::map<std::string, PairedPhoneMarks> marks);

// Notes the marks of a phone's pairing record; from then on the running
// browse (or the one that starts later) keeps that phone's announcements
// ahead of all others.
void note_paired_phone(AppState& state, const std::string& udid, const ostrel::PairingFile& pairing);

// The phone answered with its pairing at `at`: the running browse keeps its
// announcements from there ahead of copies that other hosts make of them.
void note_phone_verified(AppState& state, const std::string& udid, const boost::asio::ip::address& at);

// Starts the browse once a phone has Wi-Fi connections turned on and the
// daemon runs; cheap when it runs already. Never fails towards the caller.
void start_wifi_browse(AppState& state);

// The browse thread's body: keeps `sightings` until the channel closes.
void wifi_browse_loop(vz::platform::mdns::EventReceiver& events, std::shared_ptr<WifiSightings> sightings);

}  // namespace velto_zozevadir_lib
