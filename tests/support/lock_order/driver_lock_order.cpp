// Every test program runs with the model's lock validator on and the
// driver's lock order declared: workLock, then a source device's freeze,
// then session_list_lock, then spinlocks, which never nest in one another.
// ZSN_SIM_LOCKDEP=0 turns the validator off (to time a test without it).
#include <sim/lockdep.h>

#include <cstdlib>
#include <cstring>

namespace {

struct DriverLockOrder {
	DriverLockOrder()
	{
		using namespace sim::lockdep;
		const char *env = std::getenv("ZSN_SIM_LOCKDEP");
		if (env && std::strcmp(env, "0") == 0)
			return;
		rank_class("workLock", 0);
		rank_class("freeze", 1);
		rank_class("session_list_lock", 2);
		rank_kind(Kind::spinlock, 3);
		forbid_nesting(Kind::spinlock);
		set_enabled(true);
	}
} driver_lock_order;

} // namespace
