// The monotonic clock of the phone code. Tests move it forward and shrink
// the waits; the program runs it unchanged.
#pragma once

#include <chrono>

namespace velto_zozevadir_lib::phone_clock {

using Clock = std::chrono::steady_clock;

Clock::time_point now();
// A wait of `d` as this run takes it (unchanged unless a test scaled it).
Clock::duration scaled(Clock::duration d);

// Tests only.
void advance(Clock::duration d);
void set_scale(double factor);

}  // namespace velto_zozevadir_lib::phone_clock
