// Hostile input on the control device. One input is a small program the
// agent process runs against a freshly loaded driver: command values
// (listed, one bit off a listed one, random) with records of random
// contents and sizes in the agent's memory, some of them running into
// unmapped bytes or pointing at nothing; session starts, stops, workers,
// writes to the source and reads of the snapshot device between them;
// mappings (staging buffers included) pulled away while they are in use;
// allocations made to fail.
//
// After each program the driver is unloaded and removed. The harness aborts
// when a command answers outside its documented results, when anything the
// driver allocated is still live, or when a handle, region, module
// reference or spinlock is left behind. A crash, a sanitizer report or a
// hang (the fuzzer's timeout) is a failure of its own.
//
// The same file builds the libFuzzer target and, with replay_main.cpp, the
// program that replays the seed corpus and the kept crash inputs as a test.
#include "control_fuzz.h"

#include <cow.h>

#include <sim/block.h>
#include <sim/chrdev.h>
#include <sim/clock.h>
#include <sim/context.h>
#include <sim/files.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <sim/symbols.h>
#include <sim/task.h>
#include <zsndriver.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kMajor = 8, kFirstMinor = 80;
constexpr sector_t kPartStart = 2048, kPartSectors = 16384;   // 8 MiB
constexpr size_t kMaxOps = 48;
constexpr size_t kMaxThreads = 8;

// The documented answers of one command.
enum class Answer {
	zero_or_fail,   // 0, or -1
	count_or_fail,  // a count >= 0, or -1
	zero,           // 0 only
	one,            // 1 only
	obsolete,       // -255
	bind,           // 0, -12 or -22
	worker,         // 0 when the worker ends, 1 when its record cannot be read
	shutdown,       // 0 nothing done, -1 shut down or failed
};

struct Command {
	unsigned int value;
	size_t record;   // bytes it may move at arg
	Answer answer;
};

const Command kCommands[] = {
	{ZSN_IOCTL_START_ZS, sizeof(snap_shot_request), Answer::obsolete},
	{ZSN_IOCTL_STOP_ZS, sizeof(snap_shot_request), Answer::zero_or_fail},
	{ZSN_IOCTL_GET_ZS_LIST, sizeof(session_list) * ZSN_SESSION_LIST_V1_ENTRIES, Answer::zero_or_fail},
	{ZSN_IOCTL_GET_ZS_DEV, sizeof(snap_shot_request), Answer::zero_or_fail},
	{ZSN_IOCTL_GET_DEV_PATH, sizeof(get_string), Answer::zero_or_fail},
	{ZSN_IOCTL_GET_BACKING_FILE, sizeof(get_string), Answer::zero_or_fail},
	{ZSN_IOCTL_GET_SESSION_ERROR, sizeof(get_string), Answer::zero_or_fail},
	{ZSN_IOCTL_GET_CHANGED_RECORDS, sizeof(change_recrod_request), Answer::count_or_fail},
	{ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, sizeof(int32_t), Answer::zero},
	{ZSN_IOCTL_LIST_LOCKS, sizeof(int32_t), Answer::zero},
	{ZSN_IOCTL_GET_VERSION, sizeof(version_info), Answer::zero_or_fail},
	{ZSN_IOCTL_GET_ZS_LIST2, sizeof(session_list_request), Answer::zero_or_fail},
	{ZSN_IOCTL_GET_ZS_LIST_COUNT, sizeof(int32_t), Answer::zero_or_fail},
	{ZSN_IOCTL_UNLOAD, sizeof(int32_t), Answer::zero_or_fail},
	{ZSN_IOCTL_ERROR_CTS, sizeof(int32_t), Answer::zero},
	{ZSN_IOCTL_SET_COW_FILE, sizeof(set_cow_file), Answer::one},
	{ZSN_IOCTL_START_ZS2, sizeof(snap_shot_request), Answer::zero_or_fail},
	{ZSN_IOCTL_RUN_IO_THREAD, sizeof(qx_thread_info), Answer::worker},
	{ZSN_IOCTL_THREAD_WAIT_TIMEOUT, sizeof(snap_shot_request), Answer::zero_or_fail},
	{ZSN_IOCTL_NO_THREAD_SHUTDOWN, sizeof(snap_shot_request), Answer::shutdown},
	{ZSN_IOCTL_GET_CHANGED_RECORDS_V2, sizeof(change_recrod_request_v2), Answer::count_or_fail},
	{ZSN_IOCTL_SET_DEFAULT_REQUEST_FN, sizeof(uint64_t), Answer::bind},
	{ZSN_IOCTL_SET_GET_TASK_IOPRIO_FN, sizeof(uint64_t), Answer::bind},
	{ZSN_IOCTL_GET_KEPT_TABLES, sizeof(kept_tables), Answer::zero_or_fail},
};
constexpr size_t kListed = sizeof(kCommands) / sizeof(kCommands[0]);
static_assert(kListed == 24, "the control device has 24 commands");

const Command *listed(unsigned int value)
{
	for (const Command &c : kCommands)
		if (c.value == value)
			return &c;
	return nullptr;
}

bool answer_allowed(Answer a, long rc)
{
	switch (a) {
	case Answer::zero_or_fail: return rc == 0 || rc == -1;
	case Answer::count_or_fail: return rc >= 0 || rc == -1;
	case Answer::zero: return rc == 0;
	case Answer::one: return rc == 1;
	case Answer::obsolete: return rc == -255;
	case Answer::bind: return rc == 0 || rc == -12 || rc == -22;
	case Answer::worker: return rc == 0 || rc == 1;
	case Answer::shutdown: return rc == 0 || rc == -1;
	}
	return false;
}

[[noreturn]] void fail(const char *fmt, unsigned long a = 0, long b = 0)
{
	fprintf(stderr, "control_fuzz: ");
	fprintf(stderr, fmt, a, b);
	fprintf(stderr, "\n--- kernel log ---\n%s", sim::log::dump().c_str());
	abort();
}

void check_answer(unsigned int cmd, long rc)
{
	const Command *c = listed(cmd);
	if (c ? !answer_allowed(c->answer, rc) : rc != -1)
		fail("command %#lx answered %ld, not one of its results", cmd, rc);
}

// The input, read as a stream; past its end every read gives zeros.
class Input {
public:
	Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
	bool empty() const { return p_ >= end_; }
	uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
	uint32_t u32()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v |= (uint32_t)u8() << (8 * i);
		return v;
	}
	// Multi-byte values are read in statements of their own: the order in
	// which a call's arguments are evaluated is unspecified.
	uint16_t u16()
	{
		uint16_t lo = u8();
		return (uint16_t)(lo | u8() << 8);
	}
	uint64_t u64()
	{
		uint64_t lo = u32();
		return lo | (uint64_t)u32() << 32;
	}
	void bytes(void *out, size_t n)
	{
		if (!n)
			return;
		auto *o = static_cast<uint8_t *>(out);
		size_t have = std::min(n, (size_t)(end_ - p_ > 0 ? end_ - p_ : 0));
		if (have)
			memcpy(o, p_, have);
		memset(o + have, 0, n - have);
		p_ += have;
	}

private:
	const uint8_t *p_, *end_;
};

// What stays across inputs: the agent process and a mounted partition.
struct World {
	sim::Task *agent = nullptr;
	sim::block::Disk *disk = nullptr;
	block_device *part = nullptr;
	super_block *sb = nullptr;
};

World &world()
{
	static World *w = [] {
		auto *w = new World;
		sim::clock::set_scale(1000);   // a worker wait of 30000 jiffies takes 30 ms
		w->agent = sim::new_process("zsnagent");
		w->disk = sim::block::create_disk({.name = "sdf", .major = kMajor, .first_minor = kFirstMinor,
						   .sectors = kPartStart + kPartSectors + 2048});
		w->part = sim::block::add_partition(w->disk, 1, kPartStart, kPartSectors);
		w->sb = sim::fs::mount(w->part, 4096);
		if (!w->sb)
			fail("cannot mount the model filesystem");
		return w;
	}();
	return *w;
}

// One program's run: its mappings, files and threads.
class Run {
public:
	explicit Run(World &w) : w_(w), agent_(w.agent) {}

	void load()
	{
		int rc = -1;
		sim::run_as(agent_, [&] { rc = zsn_init(); });
		if (rc != 0)
			fail("zsn_init failed: %ld", (unsigned long)rc);
		int err = 0;
		sim::run_as(agent_, [&] { ctl_ = sim::chrdev::open(ZSN_CONTROL_MAJOR, 0, &err); });
		if (!ctl_)
			fail("open of the control device failed: %ld", (unsigned long)err);
	}

	void play(Input &in)
	{
		for (size_t n = 0; n < kMaxOps && !in.empty(); n++) {
			switch (in.u8() % 11) {
			case 0:
			case 1: any_command(in); break;
			case 2: start(in); break;
			case 3: lend_worker(in); break;
			case 4: stop(in); break;
			case 5: unmap(in); break;
			case 6: bind(in); break;
			case 7: wait_or_shutdown(in); break;
			case 8: write_source(in); break;
			case 9: read_snapshot(in); break;
			case 10: fail_allocation(in); break;
			}
		}
	}

	// Unload ends every session, which lets every worker and waiting read
	// return; then the driver goes and nothing of it may remain.
	void finish()
	{
		sim::mem::clear_faults();
		check_answer(ZSN_IOCTL_UNLOAD, ioctl(ZSN_IOCTL_UNLOAD, 0));
		for (std::thread &t : threads_)
			t.join();
		threads_.clear();
		for (Worker &wk : workers_) {
			check_answer(ZSN_IOCTL_RUN_IO_THREAD, wk.rc);
			sim::files::close(agent_->process, wk.fd);
			sim::files::remove(wk.file);
		}
		sim::run_as(agent_, [&] { sim::chrdev::close(ctl_); });
		sim::run_as(agent_, [] { zsn_exit(); });
		for (void *m : maps_)
			if (m)
				agent_->process->mm.unmap(m);
	}

private:
	struct Worker {
		sim::files::HostFile *file;
		int fd;
		long rc;
	};

	long ioctl(unsigned int cmd, unsigned long arg)
	{
		long rc = 0;
		sim::run_as(agent_, [&] { rc = sim::chrdev::ioctl(ctl_, cmd, arg); });
		return rc;
	}

	void *map(size_t len)
	{
		void *p = agent_->process->mm.map(len ? len : 1);
		maps_.push_back(p);
		return p;
	}

	// An address from what the program has: a live mapping (start or
	// near its end), a mapping already gone, null, or anything.
	uint64_t pointer(Input &in)
	{
		switch (in.u8() % 5) {
		case 0: return 0;
		case 1:
			if (!maps_.empty()) {
				void *m = maps_[in.u8() % maps_.size()];
				if (m)
					return reinterpret_cast<uint64_t>(m);
			}
			return 0;
		case 2:
			if (!maps_.empty()) {
				void *m = maps_[in.u8() % maps_.size()];
				if (m)
					return reinterpret_cast<uint64_t>(m) + 4096 - (in.u8() % 64) * 8;
			}
			return 1;
		case 3: return gone_.empty() ? 0xdead0000ULL : gone_[in.u8() % gone_.size()];
		default: return in.u64();
		}
	}

	// A record of `size` bytes where the command will find it: filled from
	// `tmpl` or from the input, then patched; placed inside a mapping, or
	// at a mapping's end with its last bytes unmapped.
	uint64_t record(Input &in, size_t size, const void *tmpl)
	{
		std::vector<uint8_t> rec(size);
		if (tmpl && (in.u8() & 1) && size)
			memcpy(rec.data(), tmpl, size);
		else
			in.bytes(rec.data(), std::min<size_t>(size, in.u8() * 4u));
		for (unsigned k = in.u8() % 4; k > 0 && size; k--) {
			size_t at = in.u16() % size;
			uint64_t v = (in.u8() & 1) ? pointer(in) : in.u64();
			memcpy(&rec[at], &v, std::min<size_t>(8, size - at));
		}
		size_t cut = 0;
		if (in.u8() % 4 == 0)
			cut = std::min<size_t>(size, 1 + in.u16() % (size ? size : 1));
		size_t pages = (size + 4095) / 4096 + 1;
		auto *m = static_cast<uint8_t *>(map(pages * 4096));
		uint8_t *at = cut ? m + pages * 4096 - (size - cut) : m;
		if (size > cut)
			memcpy(at, rec.data(), size - cut);
		return reinterpret_cast<uint64_t>(at);
	}

	uint64_t argument(Input &in, size_t size, const void *tmpl)
	{
		switch (in.u8() % 6) {
		case 0: return 0;
		case 1:
		case 2: return record(in, size, tmpl);
		case 3: return record(in, in.u16() % 16384, nullptr);
		default: return pointer(in);
		}
	}

	snap_shot_request start_template(int mode)
	{
		snap_shot_request s{};
		s.major = kMajor;
		s.minor = kFirstMinor + 1;
		s.mode = mode;
		strcpy(s.device_name, "sdf1");
		strcpy(s.device_path, "/dev/sdf1");
		strcpy(s.backing_file, "/var/tmp/fuzz");
		return s;
	}

	// A session the program started (most of the time) or any number.
	int session_id(Input &in)
	{
		uint8_t b = in.u8();
		int8_t raw = (int8_t)in.u8();
		if (b < 200 && !ids_.empty())
			return ids_[b % ids_.size()];
		return raw;
	}

	// A template of the command's record that a handler will accept.
	std::vector<uint8_t> valid_record(Input &in, unsigned int cmd, size_t size)
	{
		std::vector<uint8_t> t(size);
		if (cmd == ZSN_IOCTL_START_ZS2 || cmd == ZSN_IOCTL_STOP_ZS || cmd == ZSN_IOCTL_GET_ZS_DEV ||
		    cmd == ZSN_IOCTL_THREAD_WAIT_TIMEOUT || cmd == ZSN_IOCTL_NO_THREAD_SHUTDOWN) {
			snap_shot_request s = start_template(ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING);
			s.id = session_id(in);
			memcpy(t.data(), &s, std::min(size, sizeof(s)));
		} else if (cmd == ZSN_IOCTL_GET_DEV_PATH || cmd == ZSN_IOCTL_GET_BACKING_FILE ||
			   cmd == ZSN_IOCTL_GET_SESSION_ERROR) {
			int32_t id = session_id(in);
			memcpy(t.data(), &id, sizeof(id));
		} else if (cmd == ZSN_IOCTL_GET_ZS_LIST2) {
			session_list_request r{};
			r.size = in.u8() % 20;
			r.sl = static_cast<session_list *>(map(sizeof(session_list) * 20));
			memcpy(t.data(), &r, sizeof(r));
		} else if (cmd == ZSN_IOCTL_GET_CHANGED_RECORDS || cmd == ZSN_IOCTL_GET_CHANGED_RECORDS_V2) {
			change_recrod_request r{};
			r.size = in.u8() % 64;
			r.cru = static_cast<change_record_usr *>(map(sizeof(change_record_usr_v2) * 64));
			memcpy(t.data(), &r, sizeof(r));
		} else if (cmd == ZSN_IOCTL_SET_DEFAULT_REQUEST_FN || cmd == ZSN_IOCTL_SET_GET_TASK_IOPRIO_FN) {
			uint64_t a = sim::symbols::address_of(cmd == ZSN_IOCTL_SET_DEFAULT_REQUEST_FN
								      ? "blk_mq_submit_bio"
								      : "__get_task_ioprio");
			memcpy(t.data(), &a, sizeof(a));
		}
		return t;
	}

	void any_command(Input &in)
	{
		unsigned int cmd;
		uint8_t how = in.u8();
		const Command &base = kCommands[in.u8() % kListed];
		if (how % 4 < 2)
			cmd = base.value;
		else if (how % 4 == 2)
			cmd = base.value ^ (1u << (in.u8() % 32));
		else
			cmd = in.u32();
		const Command *c = listed(cmd);
		size_t size = c ? c->record : 4096;
		std::vector<uint8_t> tmpl = valid_record(in, cmd, size);
		uint64_t arg = argument(in, size, tmpl.data());
		if (cmd == ZSN_IOCTL_RUN_IO_THREAD) {
			run_worker(arg, nullptr);
			return;
		}
		// A fetch waits for records it asked for; the agent releases it
		// with the unblock first.
		if (cmd == ZSN_IOCTL_GET_CHANGED_RECORDS || cmd == ZSN_IOCTL_GET_CHANGED_RECORDS_V2)
			check_answer(ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, ioctl(ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, 0));
		long rc = ioctl(cmd, arg);
		check_answer(cmd, rc);
		if (cmd == ZSN_IOCTL_START_ZS2 && rc == 0 && arg)
			note_started(reinterpret_cast<const snap_shot_request *>(arg));
	}

	void note_started(const snap_shot_request *s)
	{
		int id = 0;
		sim::run_as(agent_, [&] {
			if (copy_from_user(&id, s, sizeof(id)))
				id = 0;
		});
		if (id > 0)
			ids_.push_back(id);
	}

	void start(Input &in)
	{
		uint8_t m = in.u8();
		int mode = (m & 0x80) ? (int)(m & 7) : ZSN_MODE_USER_SPACE_FILE | (m & ZSN_MODE_CHANGE_TRACKING);
		snap_shot_request s = start_template(mode);
		auto *rec = static_cast<snap_shot_request *>(map(sizeof(s)));
		*rec = s;
		long rc = ioctl(ZSN_IOCTL_START_ZS2, reinterpret_cast<unsigned long>(rec));
		check_answer(ZSN_IOCTL_START_ZS2, rc);
		if (rc == 0)
			ids_.push_back(rec->id);
	}

	// The worker command from a thread of its own: it stays in the driver
	// for the life of its session.
	void run_worker(uint64_t arg, Worker *wk)
	{
		if (threads_.size() >= kMaxThreads)
			return;
		sim::Task *t = sim::new_thread(agent_->process, "wexworker", agent_);
		sim::chrdev::Handle *ctl = ctl_;
		long *rc = wk ? &wk->rc : &stray_rc_.emplace_back(-100);
		threads_.push_back(sim::spawn(t, [ctl, arg, rc] { *rc = sim::chrdev::ioctl(ctl, ZSN_IOCTL_RUN_IO_THREAD, arg); }));
	}

	void lend_worker(Input &in)
	{
		if (threads_.size() >= kMaxThreads)
			return;
		static const int64_t kSpace[] = {-1, -1, 0, 4096, 200000};
		sim::files::FileConfig cfg{.read = true, .write = true};
		cfg.space = kSpace[in.u8() % 5];
		sim::files::HostFile *file = sim::files::create(cfg);
		int fd = sim::files::install(agent_->process, file);
		static const int32_t kStaging[] = {1 << 20, 8192, 4096, 0, -4096, 1 << 16};
		int32_t staging = kStaging[in.u8() % 6];
		auto *ti = static_cast<qx_thread_info *>(map(sizeof(qx_thread_info)));
		ti->id = in.u8();
		ti->session_id = session_id(in);
		ti->file_fd = (in.u8() % 8) ? fd : (int)(int8_t)in.u8();
		ti->buffer_size = staging;
		ti->user_addr = staging > 0 ? reinterpret_cast<uint64_t>(map((size_t)staging)) : pointer(in);
		workers_.push_back(Worker{file, fd, -100});
		run_worker(reinterpret_cast<uint64_t>(ti), &workers_.back());
		// Give the worker a chance to be serving before the next step.
		if (in.u8() & 1) {
			auto *w = static_cast<snap_shot_request *>(map(sizeof(snap_shot_request)));
			w->id = ti->session_id;
			check_answer(ZSN_IOCTL_THREAD_WAIT_TIMEOUT,
				     ioctl(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, reinterpret_cast<unsigned long>(w)));
		}
	}

	void stop(Input &in)
	{
		auto *rec = static_cast<snap_shot_request *>(map(sizeof(snap_shot_request)));
		rec->id = session_id(in);
		check_answer(ZSN_IOCTL_STOP_ZS, ioctl(ZSN_IOCTL_STOP_ZS, reinterpret_cast<unsigned long>(rec)));
	}

	void wait_or_shutdown(Input &in)
	{
		unsigned int cmd = (in.u8() & 1) ? ZSN_IOCTL_THREAD_WAIT_TIMEOUT : ZSN_IOCTL_NO_THREAD_SHUTDOWN;
		auto *rec = static_cast<snap_shot_request *>(map(sizeof(snap_shot_request)));
		rec->id = session_id(in);
		check_answer(cmd, ioctl(cmd, reinterpret_cast<unsigned long>(rec)));
	}

	void unmap(Input &in)
	{
		if (maps_.empty())
			return;
		size_t i = in.u8() % maps_.size();
		if (!maps_[i])
			return;
		agent_->process->mm.unmap(maps_[i]);
		gone_.push_back(reinterpret_cast<uint64_t>(maps_[i]) + (in.u8() % 16) * 8);
		maps_[i] = nullptr;
	}

	void bind(Input &in)
	{
		uint8_t b = in.u8();
		unsigned int cmd = (b & 1) ? ZSN_IOCTL_SET_DEFAULT_REQUEST_FN : ZSN_IOCTL_SET_GET_TASK_IOPRIO_FN;
		auto *addr = static_cast<uint64_t *>(map(sizeof(uint64_t)));
		*addr = (b & 2) ? in.u64() : sim::symbols::address_of((b & 1) ? "blk_mq_submit_bio" : "__get_task_ioprio");
		check_answer(cmd, ioctl(cmd, reinterpret_cast<unsigned long>(addr)));
	}

	// One of the next allocations fails, whoever makes it: the driver's
	// answers stay within their results and its failure paths give back
	// what they took.
	void fail_allocation(Input &in) { sim::mem::fail_nth(1 + in.u8() % 64); }

	// A write through the mounted filesystem: preserved first while a
	// session holds the partition.
	void write_source(Input &in)
	{
		const size_t len = 512u * (1 + in.u8() % 16);
		const uint8_t fill = in.u8();
		std::vector<uint8_t> data(len, fill);
		sector_t sector = in.u32() % (kPartSectors - 16);
		if (sim::fs::write(w_.sb, sector, data.data(), data.size()) != 0)
			fail("a write to the source failed");
	}

	// Reads of the snapshot device wait for the worker of their session,
	// so each runs on a thread of the agent and is joined after unload.
	void read_snapshot(Input &in)
	{
		if (threads_.size() >= kMaxThreads)
			return;
		int id = session_id(in);
		sector_t sector = in.u32() % kPartSectors;
		size_t len = 512u * (1 + in.u8() % 32);
		sim::Task *t = sim::new_thread(agent_->process, "wexreader", agent_);
		threads_.push_back(sim::spawn(t, [id, sector, len] {
			if (id <= 0 || id > 255)
				return;
			struct file *f = bdev_file_open_by_dev(MKDEV(ZSN_SNAPSHOT_MAJOR, id), BLK_OPEN_READ, nullptr, nullptr);
			if (IS_ERR(f))
				return;
			const sector_t nr = bdev_nr_sectors(file_bdev(f));
			if (nr >= len / 512) {
				std::vector<uint8_t> out(len);
				sector_t s = std::min<sector_t>(sector, nr - len / 512);
				sim::block::submit_and_wait(file_bdev(f), REQ_OP_READ, s, out.data(), len);
			}
			bdev_fput(f);
		}));
	}

	World &w_;
	sim::Task *agent_;
	sim::chrdev::Handle *ctl_ = nullptr;
	std::vector<void *> maps_;
	std::vector<uint64_t> gone_;
	std::vector<int> ids_;
	std::vector<std::thread> threads_;
	// Running threads hold pointers into these: they never move.
	std::deque<Worker> workers_;
	std::deque<long> stray_rc_;
};

} // namespace

int control_fuzz_one(const uint8_t *data, size_t size)
{
	World &w = world();
	sim::log::clear();
	sim::mem::clear_faults();
	const uint64_t mark = sim::mem::mark();
	const size_t handles = sim::chrdev::open_handles(), regions = sim::chrdev::regions();
	const long refs = sim::module_refs();
	{
		Run run(w);
		run.load();
		Input in(data, size);
		run.play(in);
		run.finish();
	}
	auto left = sim::mem::live_since(mark);
	if (!left.empty()) {
		fprintf(stderr, "control_fuzz: leaked after unload:\n%s", sim::mem::describe(left).c_str());
		fail("%lu allocations left", left.size());
	}
	if (sim::chrdev::open_handles() != handles || sim::chrdev::regions() != regions)
		fail("control device handles or regions left behind");
	if (sim::module_refs() != refs)
		fail("module references left held: %lu", (unsigned long)(sim::module_refs() - refs));
	if (sim::preempt_count() != 0)
		fail("a spinlock is still held");
	return 0;
}

namespace {

// Builds seed programs in the encoding Run::play reads.
class Program {
public:
	Program &bind_both() { return put({6, 1, 6, 0}); }
	Program &start(uint8_t mode_byte) { return put({2, mode_byte}); }
	// A worker with a roomy backing file and a 1 MiB staging buffer for the
	// program's first session, waited for.
	Program &worker() { return put({3, 0, 0, 1, 0, 0, 1, 1}); }
	Program &stop() { return put({4, 0, 0}); }
	Program &wait_worker() { return put({7, 1, 0, 0}); }
	Program &no_worker_shutdown() { return put({7, 0, 0, 0}); }
	Program &unmap(uint8_t index) { return put({5, index, 0}); }
	Program &write(uint32_t sector, uint8_t sectors_less_one, uint8_t fill)
	{
		put({8, sectors_less_one, fill});
		return u32(sector);
	}
	Program &read(uint32_t sector, uint8_t sectors_less_one)
	{
		put({9, 0, 0});
		u32(sector);
		return put({sectors_less_one});
	}
	// Listed command `index` of kCommands with its valid record.
	Program &command(uint8_t index, uint8_t size_byte = 8)
	{
		put({0, 0, index});
		unsigned int cmd = kCommands[index].value;
		if (cmd == ZSN_IOCTL_START_ZS2 || cmd == ZSN_IOCTL_STOP_ZS || cmd == ZSN_IOCTL_GET_ZS_DEV ||
		    cmd == ZSN_IOCTL_THREAD_WAIT_TIMEOUT || cmd == ZSN_IOCTL_NO_THREAD_SHUTDOWN ||
		    cmd == ZSN_IOCTL_GET_DEV_PATH || cmd == ZSN_IOCTL_GET_BACKING_FILE || cmd == ZSN_IOCTL_GET_SESSION_ERROR)
			put({0, 0});
		else if (cmd == ZSN_IOCTL_GET_ZS_LIST2 || cmd == ZSN_IOCTL_GET_CHANGED_RECORDS ||
			 cmd == ZSN_IOCTL_GET_CHANGED_RECORDS_V2)
			put({size_byte});
		return put({1, 1, 0, 1});   // a record: the template, no patch, whole
	}
	std::vector<uint8_t> bytes() const { return b_; }

private:
	Program &put(std::initializer_list<uint8_t> v)
	{
		b_.insert(b_.end(), v);
		return *this;
	}
	Program &u32(uint32_t v)
	{
		for (int i = 0; i < 4; i++)
			b_.push_back((uint8_t)(v >> (8 * i)));
		return *this;
	}
	std::vector<uint8_t> b_;
};

uint8_t index_of(unsigned int value)
{
	for (size_t i = 0; i < kListed; i++)
		if (kCommands[i].value == value)
			return (uint8_t)i;
	abort();
}

} // namespace

std::vector<std::pair<std::string, std::vector<uint8_t>>> control_fuzz_seeds()
{
	std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
	// The agent's whole sequence on one tracked session.
	Program full;
	full.bind_both().start(1).worker();
	for (uint32_t s = 0; s < 64; s += 24)
		full.write(s, 7, (uint8_t)(0x40 + s));
	full.read(0, 7).read(8000, 31);
	full.command(index_of(ZSN_IOCTL_GET_CHANGED_RECORDS_V2))
		.command(index_of(ZSN_IOCTL_GET_ZS_LIST2))
		.command(index_of(ZSN_IOCTL_GET_SESSION_ERROR))
		.stop();
	out.emplace_back("session", full.bytes());
	// Each listed command with a valid record, a session running.
	for (size_t i = 0; i < kListed; i++) {
		Program p;
		p.bind_both().start(1).worker().write(16, 7, 0x11).command((uint8_t)i);
		out.emplace_back("command-" + std::to_string(kCommands[i].value & 0xff), p.bytes());
	}
	// A session that never gets its worker.
	Program lonely;
	lonely.bind_both().start(0).write(8, 7, 0x22).wait_worker().no_worker_shutdown();
	out.emplace_back("no-worker", lonely.bytes());
	// The staging buffer unmapped under a running worker (mapping 4: two
	// bind records, the start record, the worker's record, its buffer).
	Program pulled;
	pulled.bind_both().start(1).worker().unmap(4).write(40, 7, 0x33).read(40, 7).stop();
	out.emplace_back("staging-unmapped", pulled.bytes());
	return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return control_fuzz_one(data, size); }
