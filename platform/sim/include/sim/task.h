// The model's tasks and processes. Every thread that calls into the driver
// runs as a model task; a process groups tasks that share user memory, a
// descriptor table and a signal table, as in the kernel.
#ifndef SIM_TASK_H
#define SIM_TASK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct bio;
struct bio_list;
struct file;
struct task_struct;

namespace sim {

struct Process;

// User memory of one process: a set of mapped ranges of host memory. The
// user address of a byte is its host address, so an agent on the model uses
// plain pointers.
class UserMemory {
public:
	// Maps `len` bytes (page-aligned, zero-filled) and returns the address.
	void *map(size_t len);
	// Removes a mapping made by map(); its bytes become unmapped.
	void unmap(void *addr);
	// Marks an existing host range as mapped (for buffers a test owns).
	void map_existing(void *addr, size_t len);
	void unmap_existing(void *addr);
	// Bytes of [addr, addr+len) that are mapped, counted from addr.
	size_t mapped_prefix(uintptr_t addr, size_t len) const;
	// Copy the mapped prefix while holding the map, so a concurrent unmap
	// cannot pull the bytes away mid-copy. Return the bytes copied.
	size_t copy_in(void *dst, uintptr_t user_src, size_t len) const;
	size_t copy_out(uintptr_t user_dst, const void *src, size_t len) const;
	UserMemory() = default;
	UserMemory(const UserMemory &) = delete;
	UserMemory &operator=(const UserMemory &) = delete;
	~UserMemory();

private:
	size_t prefix_locked(uintptr_t addr, size_t len) const;
	mutable std::mutex lock_;
	struct Range {
		size_t len;
		bool owned;
	};
	std::map<uintptr_t, Range> ranges_;
};

struct SignalTable {
	std::mutex siglock;            // the process's signal lock
	int disposition[64] = {};      // 0 default, 1 ignore
};

struct Task {
	int pid = 0;                    // thread id
	Process *process = nullptr;     // tgid = process->tgid
	std::string comm;               // at most 15 characters
	Task *parent = nullptr;         // real parent, for ancestry walks
	unsigned int flags = 0;         // PF_* flags
	long nice = 0;
	uint64_t caps = 0;              // capability bits (1 << CAP_*)
	std::atomic<bool> sigpending{false};
	std::atomic<bool> sigkill{false};   // a kill is pending: sticky, whatever the dispositions
	// A group stop is pending (jobctl's JOBCTL_STOP_PENDING): the pending
	// mark stays until SIGCONT ends the stop.
	std::atomic<bool> stop_pending{false};
	// Passes of the task's wait loops (each prepare_to_wait of a wait event,
	// each look of a lock or semaphore waiter): a waiter that spins on a
	// signal that ends every sleep at once counts up fast.
	std::atomic<uint64_t> wait_passes{0};
	std::mutex task_lock;
	// Submission loop state: the two on-stack lists of __submit_bio_noacct,
	// null outside the loop.
	struct bio_list *bio_list = nullptr;
	// The task's plug (sim::block::Plug), null when none: current->plug.
	void *plug = nullptr;
	int ioprio = -1;                // -1: none set, the default applies

	// Scheduler state: 0 running, else TASK_INTERRUPTIBLE/UNINTERRUPTIBLE
	// as set before sleeping; a wake-up or (interruptible) signal puts it
	// back to 0. Guarded by sched_lock.
	std::mutex sched_lock;
	std::condition_variable sched_cv;
	unsigned int state = 0;
	// The host thread this task runs on (a task is one thread of control).
	std::atomic<uintptr_t> bound_thread{0};
	int bind_depth = 0;
	// Odd while the task runs a stretch that Tasks RCU must see it leave
	// (the block layer between reading a disk's table and calling what it
	// names, which sleeps nowhere in the model); each stretch adds two.
	std::atomic<uint64_t> nosleep_seq{0};
};

struct Process {
	int tgid = 0;
	UserMemory mm;
	SignalTable sig;
	std::mutex fd_lock;
	std::map<int, struct file *> fds;   // descriptor table
	int next_fd = 3;
};

// The task of the calling thread; a thread that never adopted one gets a
// fresh task in a fresh process (comm "host") the first time it asks.
Task *current_task();
// Forgets the calling thread's task, so the next current_task() makes a
// fresh "host" task (tests start each case clean this way).
void reset_current_task();
// Any task ever made, by pid; null when unknown.
Task *task_by_pid(int pid);

// The contract's opaque task is the model's Task.
inline Task *task_of(struct task_struct *t) { return reinterpret_cast<Task *>(t); }
inline const Task *task_of(const struct task_struct *t) { return reinterpret_cast<const Task *>(t); }
inline struct task_struct *kernel_task(Task *t) { return reinterpret_cast<struct task_struct *>(t); }

// Creates a process with its first task (the caller's parent is `parent`).
// The task is not bound to any thread until run_as or spawn uses it.
Task *new_process(const std::string &comm, Task *parent = nullptr, uint64_t caps = ~0ULL);
// Creates another task in `proc` (a thread of that process).
Task *new_thread(Process *proc, const std::string &comm, Task *parent);
// Runs fn on the calling thread with `task` as current, then restores.
void run_as(Task *task, const std::function<void()> &fn);
// Runs fn on a new host thread whose current task is `task`.
std::thread spawn(Task *task, std::function<void()> fn);
// Delivers a signal to a task: its interruptible waits end (wait events with
// -ERESTARTSYS; down_interruptible and mutex_lock_interruptible with -EINTR,
// as in the kernel) unless the process ignores the signal. A killable wait
// ends only for a kill. SIGSTOP, which no process can ignore, begins a group
// stop as the kernel's do_signal_stop does: every thread of the process gets
// the pending mark and its interruptible sleep ends, none gets a kill.
// SIGCONT ends the group stop; the pending mark stays on each thread until it
// clears it itself (the kernel recalculates it only in the thread, on its way
// back to user space, which a thread lent to the driver never takes).
void send_signal(Task *task, int sig);
// What exit_group, a fatal signal or exec does to the other threads of
// `survivor`'s process (the kernel's zap_other_threads): SIGKILL is queued
// on each whatever the dispositions, and each is woken. Their pending
// signal stays set; interruptible waits return at once from then on.
void kill_other_threads(Task *survivor);
// SIGKILL on every thread of `proc` but `survivor` (may be null).
void kill_threads(Process *proc, Task *survivor);
constexpr int kSigKill = 9;
constexpr int kSigCont = 18;
constexpr int kSigStop = 19;

// Scheduler core, with the kernel's protocol: set the state, test the
// condition, then sleep; a wake-up in between makes the sleep return at once.
void set_current_state(unsigned int state);
// Sleeps until woken, until `timeout` jiffies of model time pass, or until a
// signal is pending that the state lets in: any signal when interruptible, a
// kill when killable (TASK_WAKEKILL). Returns the jiffies
// left, 0 on time-out. MAX_SCHEDULE_TIMEOUT sleeps without a time limit.
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffffffffffffL;
long schedule_timeout(long timeout);
// The requests waiting in the task's plug (sim::block::Plug) go to their
// disks, as io_schedule_prepare sends them. Safe from another thread.
void flush_plug(Task *task);
// Wakes `task` if its state is one of `mode`; true if it was woken.
bool wake_up_task(Task *task, unsigned int mode);
// signal_pending_state: a signal pending that ends a sleep in `state`.
bool signal_ends_sleep(const Task *task, unsigned int state);

// Brackets a stretch of the calling task that synchronize_rcu_tasks waits
// out (it sleeps nowhere in between).
void nosleep_begin();
void nosleep_end();

// References on the driver's module (zsn_module_get); what is held now.
long module_refs();

} // namespace sim

#endif
