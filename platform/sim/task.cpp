// Tasks and processes of the model, the current task of each host thread,
// signals, the sleep/wake core every blocking primitive is built on, and
// per-process user memory.
#include <sim/clock.h>
#include <sim/context.h>
#include <sim/task.h>
#include <zsnplat/printk.h>
#include <zsnplat/sync.h>
#include <zsnplat/module.h>
#include <zsnplat/task.h>

#include <algorithm>
#include <thread>
#include <cstring>
#include <sys/mman.h>

namespace sim {
namespace {

struct Registry {
	std::mutex lock;
	std::vector<std::unique_ptr<Process>> processes;
	std::map<int, std::unique_ptr<Task>> tasks;
	int next_pid = 1000;
};

Registry &registry()
{
	static Registry *r = new Registry; // outlives every thread's exit path
	return *r;
}

// The calling thread's task. A task made on demand is unbound when the
// thread exits, so no stale binding blocks a later run_as.
struct ThreadTask {
	Task *current = nullptr;
	bool adopted = false;   // made by current_task() for this thread
	~ThreadTask();
};
thread_local ThreadTask tl;
thread_local char thread_token;

uintptr_t my_token() { return reinterpret_cast<uintptr_t>(&thread_token); }

void bind(Task *t)
{
	uintptr_t me = my_token(), cur = 0;
	if (!t->bound_thread.compare_exchange_strong(cur, me) && cur != me)
		bug("task %d (%s) is already running on another thread; make a new task (new_thread)", t->pid,
		    t->comm.c_str());
	t->bind_depth++;
}

void unbind(Task *t)
{
	if (--t->bind_depth == 0)
		t->bound_thread.store(0);
}

ThreadTask::~ThreadTask()
{
	if (current && adopted)
		unbind(current);
}

std::string truncate_comm(const std::string &name) { return name.substr(0, TASK_COMM_LEN - 1); }

Task *make_task(Process *proc, const std::string &comm, Task *parent, uint64_t caps)
{
	Registry &r = registry();
	auto t = std::make_unique<Task>();
	Task *raw = t.get();
	std::lock_guard g(r.lock);
	t->pid = r.next_pid++;
	t->comm = truncate_comm(comm);
	t->parent = parent;
	t->caps = caps;
	t->process = proc;
	if (proc->tgid == 0)
		proc->tgid = t->pid;
	r.tasks.emplace(raw->pid, std::move(t));
	return raw;
}

// Signals whose default action is to ignore them: with the default
// disposition they never become pending.
bool ignored_by_default(int sig) { return sig == 17 || sig == 18 || sig == 23 || sig == 28; }

} // namespace

Task *current_task()
{
	if (!tl.current) {
		Task *t = new_process("host");
		bind(t);
		tl.current = t;
		tl.adopted = true;
	}
	return tl.current;
}

void reset_current_task()
{
	if (tl.current && tl.adopted)
		unbind(tl.current);
	tl.current = nullptr;
	tl.adopted = false;
}

void nosleep_begin() { current_task()->nosleep_seq.fetch_add(1); }

// Also the end of the stretch at the task's first sleep.
static void nosleep_end_of(Task *t)
{
	uint64_t seq = t->nosleep_seq.load();
	if (seq & 1)
		t->nosleep_seq.compare_exchange_strong(seq, seq + 1);
}

void nosleep_end() { nosleep_end_of(current_task()); }

namespace {
std::atomic<long> module_ref_count{0};
}

long module_refs() { return module_ref_count.load(); }

Task *task_by_pid(int pid)
{
	Registry &r = registry();
	std::lock_guard g(r.lock);
	auto it = r.tasks.find(pid);
	return it == r.tasks.end() ? nullptr : it->second.get();
}

Task *new_process(const std::string &comm, Task *parent, uint64_t caps)
{
	Registry &r = registry();
	Process *proc;
	{
		std::lock_guard g(r.lock);
		r.processes.push_back(std::make_unique<Process>());
		proc = r.processes.back().get();
	}
	return make_task(proc, comm, parent, caps);
}

Task *new_thread(Process *proc, const std::string &comm, Task *parent)
{
	Task *leader = task_by_pid(proc->tgid);
	return make_task(proc, comm, parent, leader ? leader->caps : ~0ULL);
}

void run_as(Task *task, const std::function<void()> &fn)
{
	struct Restore {
		Task *task, *prev;
		bool prev_adopted;
		~Restore()
		{
			tl.current = prev;
			tl.adopted = prev_adopted;
			unbind(task);
		}
	};
	bind(task);
	Restore r{task, tl.current, tl.adopted};
	tl.current = task;
	tl.adopted = false;
	fn();
}

std::thread spawn(Task *task, std::function<void()> fn)
{
	return std::thread([task, fn = std::move(fn)] {
		bind(task);
		tl.current = task;
		tl.adopted = false;
		fn();
		tl.current = nullptr;
		unbind(task);
	});
}

void send_signal(Task *task, int sig)
{
	if (sig < 1 || sig > 64)
		return;
	if (sig == kSigKill) {
		// Fatal for the whole process at once, as complete_signal makes it.
		kill_threads(task->process, nullptr);
		return;
	}
	if (sig == kSigStop || sig == kSigCont) {
		// prepare_signal's job control acts on every thread whatever the
		// dispositions (SIGSTOP's cannot be changed; SIGCONT's ignore only
		// skips its queueing).
		std::vector<Task *> threads;
		{
			Registry &r = registry();
			std::lock_guard g(r.lock);
			for (auto &[pid, t] : r.tasks)
				if (t->process == task->process)
					threads.push_back(t.get());
		}
		for (Task *t : threads) {
			{
				std::lock_guard g(t->process->sig.siglock);
				t->stop_pending.store(sig == kSigStop);
				if (sig == kSigStop)
					t->sigpending.store(true);
			}
			if (sig == kSigStop)
				wake_up_task(t, TASK_INTERRUPTIBLE);
		}
		return;
	}
	{
		std::lock_guard g(task->process->sig.siglock);
		int disp = task->process->sig.disposition[sig - 1];
		if (disp == 1 || (disp == 0 && ignored_by_default(sig)))
			return;
	}
	task->sigpending.store(true);
	wake_up_task(task, TASK_INTERRUPTIBLE);
}

void kill_other_threads(Task *survivor) { kill_threads(survivor->process, survivor); }

void kill_threads(Process *proc, Task *survivor)
{
	std::vector<Task *> others;
	{
		Registry &r = registry();
		std::lock_guard g(r.lock);
		for (auto &[pid, t] : r.tasks)
			if (t->process == proc && t.get() != survivor)
				others.push_back(t.get());
	}
	for (Task *t : others) {
		{
			std::lock_guard g(t->process->sig.siglock);
			t->sigkill.store(true);
			t->sigpending.store(true);
		}
		// signal_wake_up(t, fatal): killable sleepers too.
		wake_up_task(t, TASK_INTERRUPTIBLE | TASK_WAKEKILL);
	}
}

void set_current_state(unsigned int state)
{
	Task *t = current_task();
	std::lock_guard g(t->sched_lock);
	t->state = state;
}

bool wake_up_task(Task *task, unsigned int mode)
{
	std::lock_guard g(task->sched_lock);
	if (!(task->state & mode))
		return false;
	task->state = 0;
	task->sched_cv.notify_all();
	return true;
}

bool signal_ends_sleep(const Task *task, unsigned int state)
{
	if ((state & TASK_INTERRUPTIBLE) && task->sigpending.load())
		return true;
	return (state & TASK_WAKEKILL) && task->sigkill.load();
}

long schedule_timeout(long timeout)
{
	might_sleep("schedule_timeout");
	Task *t = current_task();
	nosleep_end_of(t);   // a voluntary switch, as Tasks RCU counts them
	// sched_submit_work: a task that goes to sleep first lets its plugged
	// requests go, since what it waits for may be among them.
	if (t->plug) {
		bool sleeping;
		{
			std::lock_guard g(t->sched_lock);
			sleeping = t->state != 0;
		}
		if (sleeping)
			flush_plug(t);
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
		std::lock_guard g(t->sched_lock);
		t->state = 0;
		return 0;
	}
	const bool forever = timeout == MAX_SCHEDULE_TIMEOUT;
	const unsigned long expire = clock::jiffies() + (forever ? 0 : (unsigned long)timeout);
	const uint64_t deadline = (expire - clock::INITIAL_JIFFIES) * (1000000000ULL / clock::HZ);
	std::unique_lock lk(t->sched_lock);
	while (t->state != 0) {
		if (signal_ends_sleep(t, t->state)) {
			t->state = 0;
			break;
		}
		if (forever) {
			t->sched_cv.wait(lk);
			continue;
		}
		uint64_t now = clock::now_ns();
		if (now >= deadline) {
			t->state = 0;
			break;
		}
		// Bounded slices, so a scale change or a jump of model time is seen.
		auto slice = std::min<std::chrono::nanoseconds>(clock::host_duration(deadline - now),
								std::chrono::milliseconds(20));
		t->sched_cv.wait_for(lk, slice);
	}
	lk.unlock();
	if (forever)
		return MAX_SCHEDULE_TIMEOUT;
	long left = (long)(expire - clock::jiffies());
	return left < 0 ? 0 : left;
}

// ---- user memory ----

void *UserMemory::map(size_t len)
{
	len = (len + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	if (!len)
		return nullptr;
	void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	std::lock_guard g(lock_);
	ranges_[reinterpret_cast<uintptr_t>(p)] = Range{len, true};
	return p;
}

void UserMemory::unmap(void *addr)
{
	std::lock_guard g(lock_);
	auto it = ranges_.find(reinterpret_cast<uintptr_t>(addr));
	if (it == ranges_.end() || !it->second.owned)
		bug("UserMemory::unmap(%p): not an address map() returned", addr);
	munmap(addr, it->second.len);
	ranges_.erase(it);
}

void UserMemory::map_existing(void *addr, size_t len)
{
	std::lock_guard g(lock_);
	ranges_[reinterpret_cast<uintptr_t>(addr)] = Range{len, false};
}

void UserMemory::unmap_existing(void *addr)
{
	std::lock_guard g(lock_);
	auto it = ranges_.find(reinterpret_cast<uintptr_t>(addr));
	if (it != ranges_.end() && !it->second.owned)
		ranges_.erase(it);
}

size_t UserMemory::mapped_prefix(uintptr_t addr, size_t len) const
{
	std::lock_guard g(lock_);
	return prefix_locked(addr, len);
}

size_t UserMemory::prefix_locked(uintptr_t addr, size_t len) const
{
	uintptr_t end = addr + len < addr ? UINTPTR_MAX : addr + len;
	uintptr_t cur = addr;
	while (cur < end) {
		// The furthest end among ranges that hold `cur` (ranges may overlap).
		uintptr_t reach = cur;
		for (auto it = ranges_.upper_bound(cur); it != ranges_.begin();) {
			--it;
			reach = std::max(reach, it->first + it->second.len);
		}
		if (reach <= cur)
			break;
		cur = reach;
	}
	return std::min(cur, end) - addr;
}

size_t UserMemory::copy_in(void *dst, uintptr_t user_src, size_t len) const
{
	std::lock_guard g(lock_);
	size_t n = prefix_locked(user_src, len);
	if (n)
		memcpy(dst, reinterpret_cast<const void *>(user_src), n);
	return n;
}

size_t UserMemory::copy_out(uintptr_t user_dst, const void *src, size_t len) const
{
	std::lock_guard g(lock_);
	size_t n = prefix_locked(user_dst, len);
	if (n)
		memcpy(reinterpret_cast<void *>(user_dst), src, n);
	return n;
}

UserMemory::~UserMemory()
{
	for (auto &[addr, r] : ranges_)
		if (r.owned)
			munmap(reinterpret_cast<void *>(addr), r.len);
}

} // namespace sim

// ---- the contract ----

using sim::Task;
using sim::task_of;

extern "C" {

struct task_struct *zsn_get_current(void) { return sim::kernel_task(sim::current_task()); }
pid_t zsn_task_pid_nr(const struct task_struct *task) { return task_of(task)->pid; }
pid_t zsn_task_tgid_nr(const struct task_struct *task) { return task_of(task)->process->tgid; }

struct task_struct *task_parent(const struct task_struct *task)
{
	// The kernel frees an exited task after a grace period: a parent read
	// outside a read section may be gone before it is used.
	if (sim::rcu_read_depth() == 0)
		sim::bug("task_parent called outside an RCU read section");
	Task *p = task_of(task)->parent;
	return p ? sim::kernel_task(p) : nullptr;
}

const char *task_comm(const struct task_struct *task) { return task_of(task)->comm.c_str(); }

void task_add_flags_and_name(struct task_struct *task, unsigned int add, const char *name)
{
	Task *t = task_of(task);
	std::lock_guard g(t->task_lock);
	t->flags |= add;
	t->comm = sim::truncate_comm(name);
}

void set_user_nice(struct task_struct *task, long nice)
{
	// As the kernel: a value outside [-20, 19] leaves the task unchanged.
	if (nice < -20 || nice > 19)
		return;
	Task *t = task_of(task);
	std::lock_guard g(t->task_lock);
	t->nice = nice;
}

void task_ignore_all_signals(struct task_struct *task)
{
	sim::SignalTable &sig = task_of(task)->process->sig;
	std::lock_guard g(sig.siglock);
	for (int i = 0; i < 64; i++)
		if (i + 1 != sim::kSigKill && i + 1 != sim::kSigStop)
			sig.disposition[i] = 1;
}

// A pending kill or group stop keeps the mark, as recalc_sigpending would.
void task_clear_sigpending(struct task_struct *task)
{
	sim::Task *t = task_of(task);
	std::lock_guard g(t->process->sig.siglock);
	if (!t->sigkill.load() && !t->stop_pending.load())
		t->sigpending.store(false);
}

bool zsn_fatal_signal_pending(struct task_struct *task) { return task_of(task)->sigkill.load(); }

bool capable(int cap)
{
	if (cap < 0 || cap > 63)
		return false;
	return (sim::current_task()->caps >> cap) & 1;
}

int zsn_nr_cpus(void) { return 8192; }

} // extern "C"

// The model's tasks switch voluntarily wherever they sleep, so the only
// stretches a grace period must wait out are the marked ones: each task
// inside one when the call began is waited for until it has left it, or
// (with a bound, in model time, as the kernel's wait for the grace
// period's callback is in jiffies) until the bound passes.
static int wait_tasks_grace_period(const uint64_t *deadline_ns)
{
	std::vector<std::pair<sim::Task *, uint64_t>> holdouts;
	sim::Task *self = sim::current_task();
	{
		auto &r = sim::registry();
		std::lock_guard g(r.lock);
		for (auto &[pid, t] : r.tasks) {
			uint64_t seq = t->nosleep_seq.load();
			if ((seq & 1) && t.get() != self)
				holdouts.emplace_back(t.get(), seq);
		}
	}
	for (auto &[t, seq] : holdouts)
		while (t->nosleep_seq.load() == seq) {
			if (deadline_ns && sim::clock::now_ns() >= *deadline_ns)
				return -ETIMEDOUT;
			std::this_thread::yield();
		}
	return 0;
}

void synchronize_rcu_tasks(void) { wait_tasks_grace_period(nullptr); }

int zsn_rcu_tasks_wait(unsigned int timeout_ms)
{
	const uint64_t deadline = sim::clock::now_ns() + uint64_t(timeout_ms) * 1000000;
	return wait_tasks_grace_period(&deadline);
}

void zsn_module_get(void) { sim::module_ref_count.fetch_add(1); }

void zsn_module_put(void)
{
	if (sim::module_ref_count.fetch_sub(1) <= 0)
		sim::bug("module_put without a reference");
}
