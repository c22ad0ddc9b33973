// Fixture for tests that drive the loaded driver through its control device
// the way an agent does: the driver is loaded into the model, an agent
// process (with CAP_SYS_ADMIN) opens major 120, and commands carry records
// in the agent's user memory. The driver is removed at the end and nothing
// may be left allocated.
#ifndef ZSN_TEST_DRIVER_FIXTURE_H
#define ZSN_TEST_DRIVER_FIXTURE_H

#include "sim_fixture.h"

#include <sim/chrdev.h>
#include <sim/task.h>

#include <cstring>
#include <functional>

class DriverTest : public SimTest {
protected:
	void SetUp() override;
	void TearDown() override;

	// Issues a command on the agent's control handle, as the agent task.
	long agent_ioctl(unsigned int cmd, const void *arg);
	long agent_ioctl(unsigned int cmd, unsigned long arg);
	// Runs fn as the agent task on the calling thread.
	void as_agent(const std::function<void()> &fn);

	// A zero-filled record in the agent's user memory, unmapped at the end.
	template <class T> T *user_new()
	{
		return static_cast<T *>(user_alloc(sizeof(T)));
	}
	void *user_alloc(size_t len);

	// A second process (a child of the agent unless told otherwise).
	sim::Task *new_agent_process(const char *comm, uint64_t caps = ~0ULL);

	sim::Task *agent_ = nullptr;
	sim::chrdev::Handle *ctl_ = nullptr;
	bool loaded_ = false;

private:
	std::vector<void *> mappings_;
};

#endif
