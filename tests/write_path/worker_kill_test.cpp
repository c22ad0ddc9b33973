// The agent's process exiting, crashing or calling exec queues a kill on
// the worker thread whatever its signal settings: the worker must end,
// failing its session, instead of spinning on waits that return at once.
#include "cow_fixture.h"

#include <sim/task.h>

using namespace cowrig;

namespace {

class WorkerKillTest : public CowTest {};

TEST_F(WorkerKillTest, AKillEndsTheWorkerAndFailsItsSession)
{
	auto *disk = rig_->make_disk(65536);
	struct block_device *src = sim::block::whole(disk);
	Session *s = rig_->start(bdev_dev(src));
	ASSERT_FALSE(s->worker_returned.load());
	sim::log::clear();

	sim::kill_other_threads(agent_);
	EXPECT_TRUE(eventually([s] { return s->worker_returned.load(); })) << "the worker did not return";
	EXPECT_EQ(error_of(s), "WORKER KILLED");
	EXPECT_TRUE(sim::log::contains(sim::log::ERR,
				       err("worker of session " + std::to_string(s->cs->clone_id) + " killed")))
		<< sim::log::dump();
	// Writes no longer wait for a worker that is gone.
	std::vector<uint8_t> data(4096, 0x11);
	EXPECT_EQ(write(src, 128, data), BLK_STS_OK);
}

} // namespace
