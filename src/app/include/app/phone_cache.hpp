// The phone-list cache: callers share one read at a time and reuse a list
// younger than 2 s.
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "app/phone.hpp"
#include "vz/async.hpp"

namespace velto_zozevadir_lib {

struct AppState;

// (phones, whether the multiplexer answered).
using PhoneList = std::pair<std::vector<Phone>, bool>;

// Never fails: a multiplexer that cannot be asked gives an empty list with
// false; a read that runs past 30 s gives the previous list.
vz::Task<PhoneList> current_phones(AppState& state);

// The cached list when it is strictly younger than `max_age`
// (Clock::duration::max() for any age).
std::optional<PhoneList> cached_phones(AppState& state, std::chrono::steady_clock::duration max_age);

}  // namespace velto_zozevadir_lib
