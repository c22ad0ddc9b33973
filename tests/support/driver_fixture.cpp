/*
 * Loads the driver and opens its control device from an agent process before each test, then
 * undoes this in reverse order. Commands go through run_as, so the driver sees the agent as the
 * current task and finds its user memory.
 */
#include "driver_fixture.h"

#include <cow.h>

#include <sim/log.h>
#include <zsndriver.h>

void DriverTest::SetUp()
{
	SimTest::SetUp();
	agent_ = sim::new_process("zsnagent");
	int rc = -1;
	sim::run_as(agent_, [&] { rc = zsn_init(); });
	ASSERT_EQ(rc, 0) << sim::log::dump();
	loaded_ = true;
	int err = 0;
	sim::run_as(agent_, [&] { ctl_ = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0, &err); });
	ASSERT_NE(ctl_, nullptr) << "open of the control device failed: " << err;
}

void DriverTest::TearDown()
{
	// SetUp can stop at a failed assertion, so the handle and loaded_ tell which steps need
	// undoing. The handle is closed while the driver is still loaded.
	if (ctl_)
		sim::run_as(agent_, [&] { sim::chrdev::close(ctl_); });
	ctl_ = nullptr;
	if (loaded_)
		sim::run_as(agent_, [] { zsn_exit(); });
	loaded_ = false;
	for (void *m : mappings_)
		agent_->process->mm.unmap(m);
	mappings_.clear();
	SimTest::TearDown();
}

long DriverTest::agent_ioctl(unsigned int cmd, unsigned long arg)
{
	long ret = 0;
	sim::run_as(agent_, [&] { ret = sim::chrdev::ioctl(ctl_, cmd, arg); });
	return ret;
}

long DriverTest::agent_ioctl(unsigned int cmd, const void *arg)
{
	return agent_ioctl(cmd, reinterpret_cast<unsigned long>(arg));
}

void DriverTest::as_agent(const std::function<void()> &fn)
{
	sim::run_as(agent_, fn);
}

void *DriverTest::user_alloc(size_t len)
{
	void *p = agent_->process->mm.map(len);
	mappings_.push_back(p);
	return p;
}

sim::Task *DriverTest::new_agent_process(const char *comm, uint64_t caps)
{
	return sim::new_process(comm, agent_, caps);
}
