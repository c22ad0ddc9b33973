// Model time. HZ is 1000: one jiffy is one millisecond of model time. Model
// time runs `scale` times faster than host time, so a driver's 30000-jiffy
// wait takes 300 ms of host time at scale 100; it is monotonic across scale
// changes and jumps. The real-time clock follows model time from the host's
// wall clock at start, or can be set (and pinned) by a test.
#ifndef SIM_CLOCK_H
#define SIM_CLOCK_H

#include <chrono>
#include <cstdint>

namespace sim::clock {

constexpr unsigned long HZ = 1000;
// The kernel starts jiffies five minutes before the 32-bit wrap.
constexpr unsigned long INITIAL_JIFFIES = 0x100000000UL - 300 * HZ;

void set_scale(unsigned int k);     // k >= 1
unsigned int scale();
// Moves model time forward at once; timed sleepers notice within a few ms.
void advance_ms(uint64_t ms);
uint64_t now_ns();                  // model monotonic time since start
unsigned long jiffies();

// set_realtime pins ktime_get_coarse_real_ts64 to the given value until the
// next call or reset(); with pinned=false it starts there and runs on.
void set_realtime(int64_t sec, long nsec, bool pinned = true);
void realtime(int64_t *sec, long *nsec);
// Scale 1, real time back on the host's wall clock. Model time keeps going.
void reset();

// Host time that `model_ns` of model time takes at the current scale.
std::chrono::nanoseconds host_duration(uint64_t model_ns);

} // namespace sim::clock

#endif
