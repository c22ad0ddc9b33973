/*
 * Keeps one model kernel and one machine on it for the agent's model mode. open() builds both and
 * returns a channel to that kernel, so start_writers() may only follow it; stop_writers() and
 * unload() also cope with nothing having been opened.
 */
#include "model_home.h"

#include "channel.h"
#include "model_channel.h"
#include "model_machine.h"

namespace zsn::agent {

namespace {

class Home : public ModelHome {
public:
	std::unique_ptr<Channel> open(uint64_t backing_space) override
	{
		kernel_ = std::make_unique<model::Kernel>();
		if (backing_space)
			kernel_->set_backing_space(backing_space);
		machine_ = std::make_unique<model::Machine>(*kernel_);
		machine_->fill(machine_->fs_bytes() / 2, 1);
		return model::open_model_channel(*kernel_);
	}
	void start_writers(int writers) override
	{
		model::WriterConfig wc;
		wc.writers = writers;
		wc.pause_us = 2000;
		machine_->start_writers(wc);
	}
	void stop_writers() override
	{
		if (machine_)
			machine_->stop_writers();
	}
	void unload() override
	{
		if (kernel_)
			kernel_->unload();
		// The machine refers to the kernel and unregisters its devices there when destroyed, so it
		// goes first.
		machine_.reset();
		kernel_.reset();
	}

private:
	std::unique_ptr<model::Kernel> kernel_;
	std::unique_ptr<model::Machine> machine_;
};

} // namespace

ModelSupport model_support()
{
	ModelSupport s;
	s.home = [] { return std::make_unique<Home>(); };
	s.demo = run_demo;
	return s;
}

} // namespace zsn::agent
