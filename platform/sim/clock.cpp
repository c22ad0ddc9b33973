// Model time: host steady time times a scale, rebased whenever the scale
// changes so that it never runs backwards.
#include <sim/clock.h>

#include <mutex>

namespace sim::clock {
namespace {

using steady = std::chrono::steady_clock;

// Scales the host's steady clock into a nanosecond counter and derives tick counts, wall-clock
// time and host wait lengths from it. There is one shared state: entry points that touch it take
// its lock and then call the _locked helpers, which rely on that lock being held already. Elapsed
// time is folded into the base before a scale change or a manual jump.
struct ClockState {
	std::mutex lock;
	steady::time_point base_host = steady::now();
	uint64_t base_model = 0;
	unsigned int scale = 1;
	uint64_t last = 0;
	// Real time = rt_base + (model now - rt_model_ref), or rt_base when pinned.
	int64_t rt_base = 0;
	uint64_t rt_model_ref = 0;
	bool pinned = false;

	ClockState()
	{
		rt_base = std::chrono::duration_cast<std::chrono::nanoseconds>(
				  std::chrono::system_clock::now().time_since_epoch())
				  .count();
	}

	uint64_t now_locked()
	{
		auto host = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - base_host).count();
		uint64_t t = base_model + (uint64_t)host * scale;
		if (t < last)
			t = last;
		last = t;
		return t;
	}

	void rebase_locked()
	{
		base_model = now_locked();
		base_host = steady::now();
	}
};

ClockState &state()
{
	static ClockState s;
	return s;
}

} // namespace

void set_scale(unsigned int k)
{
	ClockState &s = state();
	std::lock_guard g(s.lock);
	// Rebasing has to come first, while the old scale still applies. After 2 s at scale 10 the
	// base becomes 20 s and counting goes on from there; storing scale 1 first would price those 2
	// s at 1.
	s.rebase_locked();
	s.scale = k ? k : 1;
}

unsigned int scale()
{
	ClockState &s = state();
	std::lock_guard g(s.lock);
	return s.scale;
}

void advance_ms(uint64_t ms)
{
	ClockState &s = state();
	std::lock_guard g(s.lock);
	s.rebase_locked();
	s.base_model += ms * 1000000ULL;
	s.last = s.base_model;
}

uint64_t now_ns()
{
	ClockState &s = state();
	std::lock_guard g(s.lock);
	return s.now_locked();
}

unsigned long jiffies() { return INITIAL_JIFFIES + (unsigned long)(now_ns() / (1000000000ULL / HZ)); }

void set_realtime(int64_t sec, long nsec, bool pinned)
{
	ClockState &s = state();
	std::lock_guard g(s.lock);
	s.rt_base = sec * 1000000000LL + nsec;
	s.rt_model_ref = s.now_locked();
	s.pinned = pinned;
}

void realtime(int64_t *sec, long *nsec)
{
	ClockState &s = state();
	int64_t ns;
	{
		std::lock_guard g(s.lock);
		ns = s.pinned ? s.rt_base : s.rt_base + (int64_t)(s.now_locked() - s.rt_model_ref);
	}
	int64_t q = ns / 1000000000LL, r = ns % 1000000000LL;
	// Division truncates toward zero, so times before the epoch borrow a second: -1 ns becomes sec
	// -1, nsec 999999999.
	if (r < 0) {
		q--;
		r += 1000000000LL;
	}
	*sec = q;
	*nsec = (long)r;
}

void reset()
{
	ClockState &s = state();
	std::lock_guard g(s.lock);
	s.rebase_locked();
	s.scale = 1;
	uint64_t now = s.now_locked();
	s.rt_base = std::chrono::duration_cast<std::chrono::nanoseconds>(
			    std::chrono::system_clock::now().time_since_epoch())
			    .count();
	s.rt_model_ref = now;
	s.pinned = false;
}

std::chrono::nanoseconds host_duration(uint64_t model_ns)
{
	unsigned int k = scale();
	// Rounds up so that a wait is not cut short: 10 model ns at scale 4 give (10 + 3) / 4 = 3 host
	// ns.
	return std::chrono::nanoseconds((model_ns + k - 1) / k);
}

} // namespace sim::clock
