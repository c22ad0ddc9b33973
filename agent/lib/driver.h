// The driver's command protocol, one call per command, over a channel.
// Records live in the channel's user memory; every failure becomes an
// AgentError carrying the command, the errno, and for a session the
// driver's own error text.
#ifndef ZSN_AGENT_DRIVER_H
#define ZSN_AGENT_DRIVER_H

#include "channel.h"

#include <zsndriver.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zsn::agent {

// A record of type T in the channel's user memory.
template <class T> class UserRecord {
public:
	explicit UserRecord(Channel &ch, size_t count = 1) : ch_(ch), len_(sizeof(T) * (count ? count : 1))
	{
		p_ = static_cast<T *>(ch_.user_alloc(len_));
	}
	~UserRecord() { ch_.user_free(p_, len_); }
	UserRecord(const UserRecord &) = delete;
	UserRecord &operator=(const UserRecord &) = delete;
	T *get() const { return p_; }
	T *operator->() const { return p_; }
	T &operator[](size_t i) const { return p_[i]; }

private:
	Channel &ch_;
	size_t len_;
	T *p_;
};

struct DriverVersion {
	uint64_t major = 0, minor = 0, maint = 0, build = 0;
	std::string text() const;   // "5.14.427 build 439"
};

struct StartRequest {
	BlockDeviceInfo device;
	bool tracking = true;
	std::string backing_base;    // the driver appends ".cow_zsn<id>"
	std::string backing_dev;     // informational
	uint64_t bfree = 0;          // informational
};

struct StartReply {
	int id = 0;
	int mode = 0;                // as returned (ZSN_MODE_STARTED added)
	int active_sessions = 0;
	uint64_t time = 0;           // snapshot instant, seconds
	uint64_t freeze_ns = 0;      // how long the freeze took
	uint64_t frozen_ns = 0;      // from just before the freeze until the thaw
};

struct SessionEntry {
	int id = 0;
	uint64_t time = 0;
	uint64_t block_size = 0;
	int mode = 0;
	int error = 0;
	uint64_t freeze_ns = 0, frozen_ns = 0;
};

struct FetchResult {
	long count = 0;
	bool tracking = true;
	int inqueue = 0;
};

class Driver {
public:
	explicit Driver(Channel &ch) : ch_(ch) {}
	Channel &channel() { return ch_; }

	DriverVersion version();                 // 32
	// 32, and the answer must be 5.14.427 build 439.
	DriverVersion check_version();
	// 44 and 45 with addresses from the channel's symbol source; returns them.
	// The second is 0, and not bound, where the kernel has no such function.
	std::pair<uint64_t, uint64_t> bind();
	StartReply start(const StartRequest &req);   // 38
	std::string stop(int id);                // 22: the backing-file name the session kept
	void wait_worker(int id);                // 40
	bool no_worker_shutdown(int id);         // 41: true when the driver stopped the session
	// 39 from the calling thread, with the record in user memory; returns
	// when the worker ends. The raw result (0, or 1 / -errno).
	long run_worker(qx_thread_info *user_record);
	std::string session_error(int id);       // 28 ("" when healthy)
	std::string backing_file(int id);        // 27
	std::string device_path(int id);         // 26
	int find_session(uint32_t major, uint32_t minor);   // 25: id, or -1 when none
	int session_count();                     // 34
	std::vector<SessionEntry> list();        // 34 + 33
	// 42 into `records` (user memory, `size` entries); may block.
	FetchResult fetch(change_recrod_request_v2 *req, change_record_usr_v2 *records, int size);
	void unblock();                          // 30
	void unload();                           // 35
	// Disks whose table stays the driver's until reboot (46); empty from a
	// driver without the command.
	std::vector<uint32_t> kept_tables();
	void disable_tracking();                 // 36

private:
	std::string query(unsigned cmd, int id, long *rc);
	Channel &ch_;
};

} // namespace zsn::agent

#endif
