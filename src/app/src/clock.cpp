/*
 * Supplies the app's time and its waiting lengths, shifted and stretched by two atomic values that
 * can change at run time.
 */
#include "app/clock.hpp"

#include <atomic>

namespace velto_zozevadir_lib::phone_clock {

namespace {
std::atomic<Clock::rep> g_offset{0};
std::atomic<double> g_scale{1.0};
}  // namespace

Clock::time_point now() { return Clock::now() + Clock::duration(g_offset.load()); }

// With a factor of 0.01, 600 seconds become 6.
Clock::duration scaled(Clock::duration d) {
  double s = g_scale.load();
  if (s == 1.0) return d;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, Clock::period>(d.count() * s));
}

void advance(Clock::duration d) { g_offset += d.count(); }
void set_scale(double factor) { g_scale = factor; }

}  // namespace velto_zozevadir_lib::phone_clock
