// Everything model-specific of the agent: the control device is the model's
// character device, the agent is a model process whose threads are model
// tasks, records live in that process's user memory, kernel symbols come
// from the model's table, backing files are model files over host files,
// and the snapshot device is read through the model's block layer.
#include "model_channel.h"

#include "errors.h"
#include "fsutil.h"

#include <cow.h>
#include <sim/block.h>
#include <sim/clock.h>
#include <sim/chrdev.h>
#include <sim/files.h>
#include <sim/symbols.h>
#include <sim/task.h>
#include <zsndriver.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zsn::agent::model {

namespace {

std::atomic<bool> kernel_up{false};
std::atomic<uint64_t> channel_gen{0};

// A task of the calling host thread for each channel, made on first use,
// for threads the channel did not spawn (the caller's own).
struct ThreadTasks {
	std::vector<std::pair<uint64_t, sim::Task *>> tasks;
};
thread_local ThreadTasks tl_tasks;

class ModelChannel;

class BlockReader : public SnapshotReader {
public:
	BlockReader(ModelChannel *ch, struct file *file, struct block_device *bdev, uint64_t size)
		: ch_(ch), file_(file), bdev_(bdev), size_(size) {}
	~BlockReader() override;
	uint64_t size_bytes() const override { return size_; }
	int read(uint64_t off, void *buf, size_t len) override;
	// Each read keeps its pieces in flight but waits for the last of
	// them; a second reader fills that gap.
	unsigned concurrent_reads() const override { return 2; }

private:
	ModelChannel *ch_;
	struct file *file_;           // null: a plain device read without an open
	struct block_device *bdev_;
	uint64_t size_;
};

class ModelChannel : public Channel {
public:
	ModelChannel(Kernel &k, const std::string &comm) : kernel_(k), gen_(++channel_gen)
	{
		leader_ = sim::new_process(comm);
		proc_ = leader_->process;
		int err = 0;
		sim::run_as(leader_, [&] { handle_ = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0, &err); });
		if (!handle_)
			fail("cannot open the model's control device: " + errno_text(-err), Exit::unavailable, -err);
	}

	~ModelChannel() override
	{
		if (handle_)
			in_task([&] { sim::chrdev::close(handle_); });
	}

	std::string describe() const override { return "embedded kernel model"; }
	bool is_model() const override { return true; }

	// The model's real-time clock less its time since start.
	uint64_t boot_time() override
	{
		int64_t sec = 0;
		long nsec = 0;
		sim::clock::realtime(&sec, &nsec);
		int64_t up = (int64_t)(sim::clock::now_ns() / 1000000000u);
		return sec > up ? (uint64_t)(sec - up - 1) : 0;
	}

	template <class F> void in_task(F &&f)
	{
		sim::Task *cur = sim::current_task();
		if (cur->process == proc_) {
			f();
			return;
		}
		sim::run_as(thread_task(), std::forward<F>(f));
	}

	long ioctl(unsigned int cmd, void *arg) override
	{
		long r = 0;
		in_task([&] { r = sim::chrdev::ioctl(handle_, cmd, (unsigned long)arg); });
		return r;
	}

	void *user_alloc(size_t len) override { return proc_->mm.map(len); }
	void user_free(void *p, size_t) override
	{
		if (p)
			proc_->mm.unmap(p);
	}

	uint64_t kernel_symbol(const std::string &name) override
	{
		uintptr_t a = sim::symbols::address_of(name);
		if (!a)
			fail("kernel function " + name + " is not in the model's symbol table", Exit::unavailable);
		return a;
	}

	std::thread spawn(const std::string &name, std::function<void()> fn) override
	{
		sim::Task *t = sim::new_thread(proc_, name, leader_);
		return sim::spawn(t, std::move(fn));
	}

	int create_backing_file(const std::string &path) override
	{
		if (exists(path))
			return -EEXIST;
		sim::files::FileConfig cfg;
		cfg.name = "cow";
		if (kernel_.backing_space())
			cfg.space = (int64_t)kernel_.backing_space();
		sim::files::HostFile *h = sim::files::create(cfg);
		// The model makes its host files in a directory of its own; give
		// the file the name the driver reported. Across filesystems a link
		// has to stand in for the rename.
		std::string tmp = sim::files::path(h);
		if (::rename(tmp.c_str(), path.c_str()) != 0) {
			int err = errno;
			if (err != EXDEV || ::symlink(tmp.c_str(), path.c_str()) != 0) {
				err = errno;
				sim::files::remove(h);
				return -err;
			}
		}
		int fd = sim::files::install(proc_, h);
		sim::files::remove(h);   // the descriptor holds the file from here on
		{
			std::lock_guard<std::mutex> g(lock_);
			backing_paths_[fd] = path;
		}
		return fd;
	}

	void close_backing_file(int fd) override
	{
		sim::files::close(proc_, fd);
		std::lock_guard<std::mutex> g(lock_);
		backing_paths_.erase(fd);
	}

	uint64_t backing_space_left(const std::string &path) override
	{
		if (kernel_.backing_space()) {
			struct stat st;
			uint64_t used = ::stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
			return used >= kernel_.backing_space() ? 0 : kernel_.backing_space() - used;
		}
		struct statvfs st;
		if (::statvfs(dir_of(path).c_str(), &st) != 0)
			return UINT64_MAX;
		return (uint64_t)st.f_bavail * st.f_frsize;
	}

	BlockDeviceInfo info_of(const std::string &name, struct block_device *bdev)
	{
		BlockDeviceInfo d;
		d.name = name;
		d.path = "/dev/" + name;
		d.major = MAJOR(bdev->bd_dev);
		d.minor = MINOR(bdev->bd_dev);
		d.sectors = bdev->bd_nr_sectors;
		if (struct super_block *sb = sim::fs::super_of(bdev)) {
			d.mounted = true;
			d.fs_block_size = (uint32_t)sb->s_blocksize;
		}
		return d;
	}

	BlockDeviceInfo resolve_device(const std::string &name) override
	{
		std::string n = name.rfind("/dev/", 0) == 0 ? name.substr(5) : name;
		struct block_device *bdev = kernel_.device(n);
		if (!bdev) {
			std::string known;
			for (const std::string &k : kernel_.device_names())
				known += (known.empty() ? "" : ", ") + k;
			fail("unknown device " + name + " (the model has: " + (known.empty() ? "none" : known) + ")",
			     Exit::bad_input, ENODEV);
		}
		return info_of(n, bdev);
	}

	std::vector<BlockDeviceInfo> devices() override
	{
		std::vector<BlockDeviceInfo> out;
		for (const std::string &n : kernel_.device_names())
			if (struct block_device *b = kernel_.device(n))
				out.push_back(info_of(n, b));
		return out;
	}

	std::unique_ptr<SnapshotReader> open_snapshot(int id, uint64_t size_bytes) override
	{
		struct file *f = nullptr;
		in_task([&] { f = bdev_file_open_by_dev(MKDEV(ZSN_SNAPSHOT_MAJOR, id), BLK_OPEN_READ, nullptr, nullptr); });
		if (IS_ERR(f)) {
			int err = (int)-PTR_ERR(f);
			fail("cannot open snapshot device zsn" + std::to_string(id) + ": " + errno_text(err), Exit::failed,
			     err);
		}
		return std::make_unique<BlockReader>(this, f, file_bdev(f), size_bytes);
	}

private:
	sim::Task *thread_task()
	{
		for (auto &[g, t] : tl_tasks.tasks)
			if (g == gen_)
				return t;
		sim::Task *t = sim::new_thread(proc_, leader_->comm, leader_);
		tl_tasks.tasks.emplace_back(gen_, t);
		return t;
	}

	Kernel &kernel_;
	uint64_t gen_;
	sim::Task *leader_ = nullptr;
	sim::Process *proc_ = nullptr;
	sim::chrdev::Handle *handle_ = nullptr;
	std::mutex lock_;
	std::map<int, std::string> backing_paths_;

	friend class BlockReader;
};

BlockReader::~BlockReader()
{
	if (file_)
		ch_->in_task([&] { bdev_fput(file_); });
}

int BlockReader::read(uint64_t off, void *buf, size_t len)
{
	if ((off | len) % 512)
		return EINVAL;
	if (off > size_ || len > size_ - off)
		return EINVAL;
	// Several requests in flight, as readahead would have, so the disk's
	// completion thread and the driver's request path overlap.
	constexpr size_t kPiece = 512 * 1024;
	constexpr size_t kDepth = 16;
	int err = 0;
	ch_->in_task([&] {
		std::deque<std::pair<std::unique_ptr<sim::block::Io>, size_t>> flight;
		size_t issued = 0;
		auto *out = static_cast<uint8_t *>(buf);
		while (issued < len || !flight.empty()) {
			while (issued < len && flight.size() < kDepth) {
				size_t n = std::min(kPiece, len - issued);
				auto io = std::make_unique<sim::block::Io>(bdev_, REQ_OP_READ, (off + issued) / 512, n);
				io->submit();
				flight.emplace_back(std::move(io), issued);
				issued += n;
			}
			auto &[io, at] = flight.front();
			blk_status_t st = io->wait();
			if (st && !err)
				err = EIO;
			if (!st)
				std::memcpy(out + at, io->data().data(), io->data().size());
			flight.pop_front();
		}
	});
	return err;
}

} // namespace

Kernel::Kernel()
{
	if (kernel_up.exchange(true))
		fail("the kernel model is already running in this process");
	int rc = -1;
	sim::Task *insmod = sim::new_process("insmod");
	sim::run_as(insmod, [&] { rc = zsn_init(); });
	if (rc != 0) {
		kernel_up = false;
		fail("loading zsndriver into the model failed: " + std::to_string(rc), Exit::unavailable);
	}
	loaded_ = true;
}

void Kernel::unload()
{
	if (!loaded_)
		return;
	loaded_ = false;
	sim::Task *rmmod = sim::new_process("rmmod");
	sim::run_as(rmmod, [] { zsn_exit(); });
}

Kernel::~Kernel()
{
	unload();
	kernel_up = false;
}

void Kernel::add_device(const std::string &name, struct block_device *bdev)
{
	std::lock_guard<std::mutex> g(lock_);
	devices_[name] = bdev;
}

void Kernel::remove_device(const std::string &name)
{
	std::lock_guard<std::mutex> g(lock_);
	devices_.erase(name);
}

struct block_device *Kernel::device(const std::string &name) const
{
	std::lock_guard<std::mutex> g(lock_);
	auto it = devices_.find(name);
	return it == devices_.end() ? nullptr : it->second;
}

std::vector<std::string> Kernel::device_names() const
{
	std::lock_guard<std::mutex> g(lock_);
	std::vector<std::string> out;
	for (auto &kv : devices_)
		out.push_back(kv.first);
	return out;
}

std::unique_ptr<Channel> open_model_channel(Kernel &kernel, const std::string &comm)
{
	return std::make_unique<ModelChannel>(kernel, comm);
}

std::unique_ptr<SnapshotReader> open_block_reader(Channel &model_channel, struct block_device *bdev)
{
	auto *ch = dynamic_cast<ModelChannel *>(&model_channel);
	if (!ch)
		fail("not a model channel");
	return std::make_unique<BlockReader>(ch, nullptr, bdev, bdev->bd_nr_sectors * 512);
}

} // namespace zsn::agent::model
