// Log lines said once per cause in a run, not at every retry of what caused
// them.
#pragma once

#include <string>
#include <string_view>

#include "vz/result.hpp"

namespace velto_zozevadir_lib {

// True the first time `cause` is given in this run. What is remembered is
// bounded: past kSaidOnceKept causes the oldest is forgotten (and may be said
// again), so a peer that varies what it sends cannot make the list grow.
inline constexpr size_t kSaidOnceKept = 512;
bool first_time_said(const std::string& cause);
// True for an answer refused as unreadable, oversized or unexpected
// (ostrel::refusal_cause), the first time that cause is given of `what` (a
// request to one phone, an address) in this run.
bool refusal_said_first(std::string_view what, const vz::Error& e);

}  // namespace velto_zozevadir_lib
