// The model's tasks and processes. Every thread that calls into the driver
// runs as a model task; a process groups tasks that share user memory, a
// descriptor table and a signal table, as in the kernel.
#ifndef SIM_TASK_H
#define SIM_TASK_H

#include <atomic>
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
	~UserMemory();

private:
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
	std::mutex task_lock;
	// Submission loop state: the two on-stack lists of __submit_bio_noacct,
	// null outside the loop.
	struct bio_list *bio_list = nullptr;
	int ioprio = -1;                // -1: none set, the default applies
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

// Creates a process with its first task (the caller's parent is `parent`).
// The task is not bound to any thread until run_as or spawn uses it.
Task *new_process(const std::string &comm, Task *parent = nullptr, uint64_t caps = ~0ULL);
// Creates another task in `proc` (a thread of that process).
Task *new_thread(Process *proc, const std::string &comm, Task *parent);
// Runs fn on the calling thread with `task` as current, then restores.
void run_as(Task *task, const std::function<void()> &fn);
// Runs fn on a new host thread whose current task is `task`.
std::thread spawn(Task *task, std::function<void()> fn);
// Delivers a signal to a task: its interruptible waits end with -ERESTARTSYS
// unless the process ignores the signal.
void send_signal(Task *task, int sig);

} // namespace sim

#endif
