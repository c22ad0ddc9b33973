// Agent tests on the kernel model: the driver loaded into the model, a small
// model machine (sda with a mounted sda1 and a raw sda2), a scratch
// directory, and a channel wrapper that records every command and can make
// chosen ones fail, so the tests see the protocol order and every cleanup
// path.
#ifndef TESTS_AGENT_FIXTURE_H
#define TESTS_AGENT_FIXTURE_H

#include "sim_fixture.h"

#include <channel.h>
#include <checksum.h>
#include <daemon.h>
#include <driver.h>
#include <errors.h>
#include <fsutil.h>
#include <image.h>
#include <model_channel.h>
#include <model_machine.h>
#include <restore.h>
#include <session.h>

#include <sim/log.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace agent_test {

using namespace zsn::agent;

// One command as the driver saw it come.
struct Issued {
	unsigned nr;                 // command number (low byte)
	std::thread::id thread;
	long result;                 // on the return event
	bool returned;               // false: the call began; true: it returned
};

class RecordingChannel : public Channel {
public:
	explicit RecordingChannel(Channel &inner) : in_(inner) {}

	// Returns 0 to pass a command on, or the -errno to answer instead.
	std::function<long(unsigned nr)> inject;
	std::function<int(const std::string &path)> inject_create;   // -errno, or 0 to pass

	std::vector<Issued> issued()
	{
		std::lock_guard<std::mutex> g(lock_);
		return log_;
	}
	std::vector<unsigned> numbers()
	{
		std::vector<unsigned> v;
		for (const Issued &i : issued())
			if (!i.returned)
				v.push_back(i.nr);
		return v;
	}
	void clear()
	{
		std::lock_guard<std::mutex> g(lock_);
		log_.clear();
	}
	std::vector<void *> staging_seen;

	std::string describe() const override { return in_.describe(); }
	bool is_model() const override { return in_.is_model(); }
	uint64_t boot_time() override { return in_.boot_time(); }
	long ioctl(unsigned int cmd, void *arg) override
	{
		unsigned nr = cmd & 0xff;
		{
			std::lock_guard<std::mutex> g(lock_);
			log_.push_back(Issued{nr, std::this_thread::get_id(), 0, false});
			if (nr == 39 && arg)
				staging_seen.push_back((void *)(uintptr_t) static_cast<qx_thread_info *>(arg)->user_addr);
		}
		long r = inject ? inject(nr) : 0;
		if (r == 0)
			r = in_.ioctl(cmd, arg);
		std::lock_guard<std::mutex> g(lock_);
		log_.push_back(Issued{nr, std::this_thread::get_id(), r, true});
		return r;
	}
	void *user_alloc(size_t len) override { return in_.user_alloc(len); }
	void user_free(void *p, size_t len) override { in_.user_free(p, len); }
	uint64_t kernel_symbol(const std::string &name) override { return in_.kernel_symbol(name); }
	std::thread spawn(const std::string &name, std::function<void()> fn) override
	{
		return in_.spawn(name, std::move(fn));
	}
	int create_backing_file(const std::string &path) override
	{
		if (inject_create)
			if (int r = inject_create(path))
				return r;
		return in_.create_backing_file(path);
	}
	void close_backing_file(int fd) override { in_.close_backing_file(fd); }
	uint64_t backing_space_left(const std::string &path) override { return in_.backing_space_left(path); }
	BlockDeviceInfo resolve_device(const std::string &name) override { return in_.resolve_device(name); }
	std::vector<BlockDeviceInfo> devices() override { return in_.devices(); }
	std::unique_ptr<SnapshotReader> open_snapshot(int id, uint64_t size) override
	{
		return in_.open_snapshot(id, size);
	}

private:
	Channel &in_;
	std::mutex lock_;
	std::vector<Issued> log_;
};

class AgentTest : public SimTest {
protected:
	static constexpr uint64_t kDisk = 96ull << 20, kFsPart = 64ull << 20;

	void SetUp() override
	{
		SimTest::SetUp();
		char tmpl[] = "/tmp/zsn-agent-test-XXXXXX";
		ASSERT_NE(::mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		kernel_ = std::make_unique<model::Kernel>();
		model::MachineConfig mc;
		mc.disk_bytes = kDisk;
		mc.fs_part_bytes = kFsPart;
		machine_ = std::make_unique<model::Machine>(*kernel_, mc);
		machine_->fill(kFsPart / 2, 3);
	}

	void TearDown() override
	{
		if (machine_)
			machine_->stop_writers();
		daemon_.reset();
		if (kernel_)
			kernel_->unload();
		machine_.reset();
		kernel_.reset();
		if (HasFailure())
			std::fprintf(stderr, "kernel log:\n%s\n", sim::log::dump().c_str());
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
		SimTest::TearDown();
	}

	// A daemon on a fresh agent process of the model; the returned
	// recorder sees its commands.
	RecordingChannel *start_daemon(int tick_ms = 100)
	{
		auto inner = model::open_model_channel(*kernel_, "zsnctl");
		auto *rec = new OwningRecorder(std::move(inner));
		DaemonOptions o;
		o.state_dir = dir_ + "/state";
		o.log = false;
		o.tick_ms = tick_ms;
		daemon_ = std::make_unique<Daemon>(std::unique_ptr<Channel>(rec), o);
		return rec;
	}

	void writers(int n = 2, int pause_us = 500)
	{
		model::WriterConfig wc;
		wc.writers = n;
		wc.region_bytes = kFsPart / 2;
		wc.hot_bytes = 4u << 20;
		wc.pause_us = pause_us;
		machine_->start_writers(wc);
	}

	// Files in a directory (names only), for "nothing left behind".
	static std::vector<std::string> files_in(const std::string &d)
	{
		std::vector<std::string> out;
		if (DIR *dp = ::opendir(d.c_str())) {
			while (struct dirent *e = ::readdir(dp))
				if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
					out.push_back(e->d_name);
			::closedir(dp);
		}
		return out;
	}

	std::string backing_dir() const { return dir_ + "/state/backing"; }

	// The driver's sessions, asked on a channel of its own.
	size_t driver_sessions()
	{
		auto ch = model::open_model_channel(*kernel_, "zsnprobe");
		Driver d(*ch);
		return d.list().size();
	}

	// Compares an image file with captured block hashes; "" when equal.
	static std::string compare(const std::string &image, const std::vector<uint64_t> &want)
	{
		Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
		if (!fd)
			return "no image " + image;
		std::vector<uint8_t> buf(4096);
		for (size_t b = 0; b < want.size(); b++) {
			size_t got = 0;
			pread_all(fd.get(), buf.data(), 4096, b * 4096, &got);
			if (got != 4096 || block_hash64(buf.data(), 4096) != want[b])
				return "block " + std::to_string(b) + " differs";
		}
		return "";
	}

	struct OwningRecorder : RecordingChannel {
		explicit OwningRecorder(std::unique_ptr<Channel> c) : RecordingChannel(*c), own(std::move(c)) {}
		std::unique_ptr<Channel> own;
	};

	std::string dir_;
	std::unique_ptr<model::Kernel> kernel_;
	std::unique_ptr<model::Machine> machine_;
	std::unique_ptr<Daemon> daemon_;
};

} // namespace agent_test

#endif
