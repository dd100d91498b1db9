// The state snapshot: everything the window's page shows, built fresh from
// the managed state on every `get_state` call. Keys of every object are in
// ascending byte order (the JSON objects are ordered maps).
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "app/commands.hpp"
#include "app/jobs.hpp"
#include "app/phones/phone_cache.hpp"
#include "app/state.hpp"
#include "app/state_json.hpp"
#include "app/window.hpp"
#include "vz/async.hpp"
#include "vz/json.hpp"
#include "vz/time.hpp"

namespace velto_zozevadir_lib {

inline constexpr uint16_t kLocalApiPort = 47821;

// The command: opens the doctor's watch window while the window "main" is
// visible, then answers the snapshot. Never fails once the state exists.
vz::Task<CommandResult> get_state(AppHandle app);

// The phone list (from the phone-list cache), then the snapshot.
vz::Task<vz::Json> state_snapshot(AppState& state);
// The snapshot from a phone list that was already read.
vz::Json build_snapshot(AppState& state, const PhoneList& phones, const SnapshotClock& now);

}  // namespace velto_zozevadir_lib
