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

// How long an answer to the window or the browser waits for a phone-list
// read in flight before it takes the last known list.
inline constexpr std::chrono::seconds kAnswerPatience{3};

// current_phones for answers that are polled: when the list is not there
// within `patience`, the last known list of any age (empty with the flag
// true when there is none). The read goes on under its own limit and
// stores its list for the next caller.
vz::Task<PhoneList> current_phones_within(AppState& state, std::chrono::steady_clock::duration patience);

// The cached list when it is strictly younger than `max_age`
// (Clock::duration::max() for any age).
std::optional<PhoneList> cached_phones(AppState& state, std::chrono::steady_clock::duration max_age);

}  // namespace velto_zozevadir_lib
