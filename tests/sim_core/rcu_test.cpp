// Read-copy update in the model: a grace period waits for every read-side
// section that began before it and for none that began after, RCU lists
// stay walkable while entries come and go, and the misuses the kernel
// reports abort here.
#include "sim_fixture.h"

#include <zsnplat/platform.h>
#include <sim/context.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class RcuTest : public SimTest {};

using namespace std::chrono_literals;

// A reader inside its section holds a grace period up; one that enters after
// the grace period began does not.
TEST_F(RcuTest, GracePeriodWaitsForReadersThatBeganBeforeIt)
{
	std::atomic<int> phase{0};
	std::atomic<bool> synced{false};
	std::thread early([&] {
		rcu_read_lock();
		phase = 1;
		while (phase.load() < 2)
			std::this_thread::yield();
		std::this_thread::sleep_for(30ms);
		EXPECT_FALSE(synced.load()) << "the grace period ended with a reader still inside";
		rcu_read_unlock();
	});
	while (phase.load() < 1)
		std::this_thread::yield();
	const unsigned long begun = sim::rcu_grace_periods_begun();
	std::thread writer([&] {
		synchronize_rcu();
		synced = true;
	});
	phase = 2;
	// A reader that enters once the grace period has begun, and stays, does
	// not hold the writer.
	std::thread late([&] {
		while (sim::rcu_grace_periods_begun() == begun)
			std::this_thread::yield();
		rcu_read_lock();
		while (!synced.load())
			std::this_thread::yield();
		rcu_read_unlock();
	});
	writer.join();
	early.join();
	late.join();
	EXPECT_TRUE(synced.load());
}

struct Item {
	int value;
	struct list_head link;
};

// Walkers inside their sections while a writer adds and deletes entries:
// a walk always ends at the head, and sees only entries not yet freed.
TEST_F(RcuTest, ListWalksSurviveDeletionUntilTheGracePeriod)
{
	LIST_HEAD(head);
	std::atomic<bool> stop{false};
	std::atomic<long> walks{0};
	std::vector<std::thread> readers;
	for (int r = 0; r < 3; r++)
		readers.emplace_back([&] {
			while (!stop.load()) {
				rcu_read_guard section;
				struct list_head *pos;
				list_for_each_rcu(pos, &head)
					EXPECT_GE(list_entry(pos, Item, link)->value, 0);
				walks++;
			}
		});
	while (walks.load() < 3)
		std::this_thread::yield();
	for (int i = 0; i < 300; i++) {
		Item *it = new Item{i, {}};
		list_add_tail_rcu(&it->link, &head);
		if (i % 3 == 2) {
			Item *first = list_entry(head.next, Item, link);
			list_del_rcu(&first->link);
			synchronize_rcu();
			first->value = -1;   // a walker that still saw it would notice
			delete first;
		}
	}
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_GT(walks.load(), 0);
	struct list_head *pos, *n;
	list_for_each_safe(pos, n, &head) {
		list_del(pos);
		delete list_entry(pos, Item, link);
	}
}

TEST_F(RcuTest, MisusesAreReported)
{
	auto walk_outside = [] {
		LIST_HEAD(head);
		struct list_head *pos;
		list_for_each_rcu(pos, &head) {}
	};
	EXPECT_DEATH(rcu_read_unlock(), "rcu_read_unlock without rcu_read_lock");
	EXPECT_DEATH(
		{
			rcu_read_lock();
			synchronize_rcu();
		},
		"sleeping function called from invalid context: synchronize_rcu");
	EXPECT_DEATH(
		{
			rcu_read_lock();
			struct semaphore sem;
			sema_init(&sem, 1);
			down(&sem);
		},
		"sleeping function called from invalid context");
	EXPECT_DEATH(walk_outside(), "RCU list walked outside an RCU read-side critical section");
	EXPECT_DEATH(std::thread([] { rcu_read_lock(); }).join(), "thread exited inside an RCU read-side critical section");
}

} // namespace
