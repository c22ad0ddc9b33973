// Read-copy update in the model: a read-side section is a stretch of one
// thread in which nothing may sleep (the model's atomic-sleep check sees it
// as preemption disabled), and a grace period really waits for every
// section that began before it. Each thread that ever reads publishes its
// state in a record of its own: 0 outside any section, else the grace
// period count it saw on entry, with the low bit set. synchronize_rcu
// starts a new count and waits until no record shows a section from before.
#include <sim/context.h>
#include <zsnplat/rcu.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {
namespace {

struct Reader {
	std::atomic<uint64_t> state{0};
	bool in_use = false;   // under readers_lock
};

// Never destroyed, and its records never freed: a thread may end (and give
// its record back) while the process exits, and a grace period may still be
// looking at the record of a thread that ended.
struct Readers {
	std::mutex lock;
	std::vector<Reader *> all;
};
Readers &readers()
{
	static Readers *r = new Readers;
	return *r;
}

std::atomic<uint64_t> gp_count{2};
std::mutex gp_lock;               // one grace period at a time

Reader *claim_reader()
{
	Readers &rs = readers();
	std::lock_guard g(rs.lock);
	for (Reader *r : rs.all)
		if (!r->in_use) {
			r->in_use = true;
			return r;
		}
	Reader *r = new Reader;
	r->in_use = true;
	rs.all.push_back(r);
	return r;
}

// The calling thread's record, given back when the thread ends; a thread
// that ends inside a section is a fault the kernel would report too.
struct ThreadReader {
	Reader *r = nullptr;
	int depth = 0;
	~ThreadReader()
	{
		if (depth)
			bug("thread exited inside an RCU read-side critical section (depth %d)", depth);
		if (!r)
			return;
		r->state.store(0);
		std::lock_guard g(readers().lock);
		r->in_use = false;
	}
};
thread_local ThreadReader self;

} // namespace

int rcu_read_depth() { return self.depth; }

} // namespace sim

namespace sim {
unsigned long rcu_grace_periods_begun()
{
	return (unsigned long)(gp_count.load() / 2);
}
} // namespace sim

using sim::self;

extern "C" {

void zsn_rcu_read_lock(void)
{
	if (self.depth++ == 0) {
		if (!self.r)
			self.r = sim::claim_reader();
		// Published before anything of the section is read: a grace period
		// that begins later and finds this state waits for it; one whose
		// scan missed it began before and unlinked before these reads.
		self.r->state.store(sim::gp_count.load() | 1);
	}
	sim::preempt_disable();
}

void zsn_rcu_read_unlock(void)
{
	if (self.depth <= 0)
		sim::bug("rcu_read_unlock without rcu_read_lock");
	sim::preempt_enable();
	if (--self.depth == 0)
		self.r->state.store(0);
}

void zsn_rcu_reader_check(void)
{
	if (self.depth <= 0)
		sim::bug("suspicious RCU usage: an RCU list walked outside an RCU read-side critical section");
}

void synchronize_rcu(void)
{
	// Also refuses to run inside a read-side section: it would wait for
	// itself.
	sim::might_sleep("synchronize_rcu");
	std::lock_guard gp(sim::gp_lock);
	const uint64_t now = sim::gp_count.fetch_add(2) + 2;
	std::vector<sim::Reader *> all;
	{
		sim::Readers &rs = sim::readers();
		std::lock_guard g(rs.lock);
		all = rs.all;
	}
	for (sim::Reader *r : all) {
		for (int spins = 0;; spins++) {
			uint64_t s = r->state.load();
			if (!(s & 1) || s >= now)
				break;
			if (spins < 64)
				std::this_thread::yield();
			else
				std::this_thread::sleep_for(std::chrono::microseconds(20));
		}
	}
}

} // extern "C"
