#include "driver.h"

#include "errors.h"

#include <cerrno>
#include <cstring>

namespace zsn::agent {

namespace {

// Cuts text that does not fit and always terminates it: with cap 8, "abcdefghij" is stored as
// "abcdefg" and a zero. cap must be at least 1, or cap - 1 wraps around.
void copy_text(char *dst, size_t cap, const std::string &src)
{
	size_t n = std::min(src.size(), cap - 1);
	std::memcpy(dst, src.data(), n);
	dst[n] = 0;
}

// Bounded by the field's size, so a field filled to its last byte without a terminator is still
// read correctly.
std::string text_of(const char *s, size_t cap) { return std::string(s, strnlen(s, cap)); }

// Joins a seconds and nanoseconds pair: 2 and 5 give 2000000005.
uint64_t ns(uint64_t sec, uint64_t nsec) { return sec * 1000000000ULL + nsec; }

} // namespace

std::string DriverVersion::text() const
{
	return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(maint) + " build " +
	       std::to_string(build);
}

DriverVersion Driver::version()
{
	UserRecord<version_info> vi(ch_);
	long r = ch_.ioctl(ZSN_IOCTL_GET_VERSION, vi.get());
	if (r < 0)
		fail("the driver did not answer the version command: " + errno_text((int)-r), Exit::unavailable, (int)-r);
	return DriverVersion{vi->major, vi->minor, vi->maint, vi->build};
}

DriverVersion Driver::check_version()
{
	DriverVersion v = version();
	// All four parts must be equal; a newer driver is refused just like an older one.
	if (v.major != ZSN_VERSION_MAJOR || v.minor != ZSN_VERSION_MINOR || v.maint != ZSN_VERSION_MAINT ||
	    v.build != ZSN_VERSION_BUILD)
		fail("driver version " + v.text() + " is not the one this agent speaks (" +
			     DriverVersion{ZSN_VERSION_MAJOR, ZSN_VERSION_MINOR, ZSN_VERSION_MAINT, ZSN_VERSION_BUILD}.text() +
			     ")",
		     Exit::unavailable);
	return v;
}

std::pair<uint64_t, uint64_t> Driver::bind()
{
	struct Binding {
		unsigned cmd;
		const char *name;
		bool optional;
	};
	// From Linux 6.5 __get_task_ioprio is an inline: there is nothing to
	// bind, and the driver asks the kernel for the worker's priority itself.
	static const Binding bindings[] = {
		{ZSN_IOCTL_SET_DEFAULT_REQUEST_FN, "blk_mq_submit_bio", false},
		{ZSN_IOCTL_SET_GET_TASK_IOPRIO_FN, "__get_task_ioprio", true},
	};
	uint64_t addrs[2] = {};
	UserRecord<uint64_t> arg(ch_);
	for (int i = 0; i < 2; i++) {
		// Through kernel_symbol an absent required function is an error, while an absent optional
		// one comes back as 0 and is skipped below, leaving 0 in its place in the result.
		addrs[i] = bindings[i].optional ? ch_.kernel_symbol_if_present(bindings[i].name)
						: ch_.kernel_symbol(bindings[i].name);
		if (!addrs[i])
			continue;
		*arg.get() = addrs[i];
		// The driver receives a pointer to the address, not the address itself, hence the
		// one-value record reused for both commands.
		long r = ch_.ioctl(bindings[i].cmd, arg.get());
		if (r == -EINVAL)
			fail(std::string("the driver refused the address of ") + bindings[i].name +
				     " (EINVAL): the address does not name that function",
			     Exit::failed, EINVAL);
		if (r < 0)
			fail(std::string("binding ") + bindings[i].name + " failed: " + errno_text((int)-r), Exit::failed,
			     (int)-r);
	}
	return {addrs[0], addrs[1]};
}

StartReply Driver::start(const StartRequest &req)
{
	UserRecord<snap_shot_request> r(ch_);
	r->major = (int32_t)req.device.major;
	r->minor = (int32_t)req.device.minor;
	// The backing store is always a user-space file; tracking adds one more mode bit.
	r->mode = ZSN_MODE_USER_SPACE_FILE | (req.tracking ? ZSN_MODE_CHANGE_TRACKING : 0);
	copy_text(r->device_name, sizeof(r->device_name), req.device.name);
	copy_text(r->device_path, sizeof(r->device_path), req.device.path);
	copy_text(r->backing_file, sizeof(r->backing_file), req.backing_base);
	copy_text(r->backing_dev, sizeof(r->backing_dev), req.backing_dev);
	r->bfree = req.bfree;
	long rc = ch_.ioctl(ZSN_IOCTL_START_ZS2, r.get());
	if (rc < 0) {
		int err = (int)-rc;
		// The record is read even though the command failed: the driver reports a backing file
		// conflict through the id field, which the errno alone would not tell apart.
		if (r->id == ZSN_ID_BACKING_FILE_IN_USE)
			fail("backing file " + req.backing_base + " is already in use by another session", Exit::bad_input,
			     err);
		std::string why;
		Exit exit = Exit::failed;
		// Likewise taken from the failed reply. Reaching the session limit turns the exit code
		// into busy, so a caller can tell it from a real failure.
		if (r->active_sessions >= ZSN_MAX_SESSIONS) {
			why = ": " + std::to_string(r->active_sessions) + " sessions are running, the most the driver allows";
			exit = Exit::busy;
		}
		fail("the driver refused to start a snapshot of " + req.device.name + " (" + errno_text(err) + ")" + why,
		     exit, err);
	}
	StartReply out;
	out.id = r->id;
	out.mode = r->mode;
	out.active_sessions = r->active_sessions;
	out.time = r->time;
	out.freeze_ns = ns(r->sec_get_freez, r->nsec_get_freez);
	out.frozen_ns = ns(r->sec_froze, r->nsec_froze);
	// A result of 0 or more is not enough: the session counts as started only with a positive id
	// and the started bit in the returned mode.
	if (out.id <= 0 || !(out.mode & ZSN_MODE_STARTED))
		fail("the driver's start reply for " + req.device.name + " is not a started session (id " +
		     std::to_string(out.id) + ", mode " + std::to_string(out.mode) + ")");
	return out;
}

std::string Driver::stop(int id)
{
	UserRecord<snap_shot_request> r(ch_);
	r->id = id;
	long rc = ch_.ioctl(ZSN_IOCTL_STOP_ZS, r.get());
	if (rc < 0)
		fail("cannot stop zsn" + std::to_string(id) + " (" + errno_text((int)-rc) +
			     "): its snapshot device is still in use; unmount or close it and retry",
		     Exit::failed, (int)-rc);
	// The driver fills in the name during the stop; it is copied out here because the record is
	// freed on return.
	return text_of(r->backing_file, sizeof(r->backing_file));
}

void Driver::wait_worker(int id)
{
	UserRecord<snap_shot_request> r(ch_);
	r->id = id;
	long rc = ch_.ioctl(ZSN_IOCTL_THREAD_WAIT_TIMEOUT, r.get());
	if (rc < 0)
		fail("the worker of zsn" + std::to_string(id) + " did not start (" + errno_text((int)-rc) + ")",
		     Exit::failed, (int)-rc);
}

bool Driver::no_worker_shutdown(int id)
{
	UserRecord<snap_shot_request> r(ch_);
	r->id = id;
	// The sense is inverted: a negative result is the expected answer that the session was
	// stopped, not an error to throw.
	return ch_.ioctl(ZSN_IOCTL_NO_THREAD_SHUTDOWN, r.get()) < 0;
}

long Driver::run_worker(qx_thread_info *user_record) { return ch_.ioctl(ZSN_IOCTL_RUN_IO_THREAD, user_record); }

// Shared by the text queries. It never throws on a failed command but hands the result back in
// *rc, and the text means something only when that is not negative.
std::string Driver::query(unsigned cmd, int id, long *rc)
{
	UserRecord<get_string> g(ch_);
	g->id = id;
	*rc = ch_.ioctl(cmd, g.get());
	return text_of(g->string, sizeof(g->string));
}

std::string Driver::session_error(int id)
{
	long rc = 0;
	std::string s = query(ZSN_IOCTL_GET_SESSION_ERROR, id, &rc);
	// A failed query also gives "", so an empty string does not prove that the session exists.
	if (rc < 0)
		return "";
	return s;
}

std::string Driver::backing_file(int id)
{
	long rc = 0;
	std::string s = query(ZSN_IOCTL_GET_BACKING_FILE, id, &rc);
	if (rc < 0)
		fail("the driver knows no session zsn" + std::to_string(id), Exit::bad_input, (int)-rc);
	return s;
}

std::string Driver::device_path(int id)
{
	long rc = 0;
	std::string s = query(ZSN_IOCTL_GET_DEV_PATH, id, &rc);
	if (rc < 0)
		fail("the driver knows no session zsn" + std::to_string(id), Exit::bad_input, (int)-rc);
	return s;
}

int Driver::find_session(uint32_t major, uint32_t minor)
{
	UserRecord<snap_shot_request> r(ch_);
	r->major = (int32_t)major;
	r->minor = (int32_t)minor;
	// Preset so that a reply which leaves the field untouched reads as no session.
	r->id = -1;
	if (ch_.ioctl(ZSN_IOCTL_GET_ZS_DEV, r.get()) < 0)
		return -1;
	return r->id;
}

int Driver::session_count()
{
	UserRecord<int32_t> n(ch_);
	long rc = ch_.ioctl(ZSN_IOCTL_GET_ZS_LIST_COUNT, n.get());
	if (rc < 0)
		fail("the session count command failed: " + errno_text((int)-rc), Exit::failed, (int)-rc);
	return *n.get();
}

std::vector<SessionEntry> Driver::list()
{
	// The count can change between the two commands; ask for room to spare.
	int n = session_count() + 4;
	UserRecord<session_list> arr(ch_, (size_t)n);
	UserRecord<session_list_request> req(ch_);
	// size counts entries, not bytes. The array is a separate piece of user memory that the
	// request only points to, so both must live until the command returns.
	req->size = n;
	req->sl = arr.get();
	long rc = ch_.ioctl(ZSN_IOCTL_GET_ZS_LIST2, req.get());
	if (rc < 0)
		fail("the session list command failed: " + errno_text((int)-rc), Exit::failed, (int)-rc);
	std::vector<SessionEntry> out;
	for (int i = 0; i < n; i++) {
		const session_list &e = arr[(size_t)i];
		// Slots the driver did not fill keep id 0 and are dropped, so the result can be shorter
		// than n.
		if (e.id <= 0)
			continue;
		SessionEntry s;
		s.id = e.id;
		s.time = e.time;
		s.block_size = e.block_size;
		s.mode = e.mode;
		s.error = e.error;
		s.freeze_ns = ns(e.sec_get_freez, e.nsec_get_freez);
		s.frozen_ns = ns(e.sec_froze, e.nsec_froze);
		out.push_back(s);
	}
	return out;
}

// The caller owns both records and can reuse them from fetch to fetch, which is why the reply
// fields are cleared before each command. A result of 0 or more is the number of records
// delivered.
FetchResult Driver::fetch(change_recrod_request_v2 *req, change_record_usr_v2 *records, int size)
{
	req->size = size;
	req->tracking = 0;
	req->inqueue = 0;
	req->cru = records;
	long rc = ch_.ioctl(ZSN_IOCTL_GET_CHANGED_RECORDS_V2, req);
	if (rc < 0)
		fail("fetching change records failed: " + errno_text((int)-rc), Exit::failed, (int)-rc);
	return FetchResult{rc, req->tracking != 0, req->inqueue};
}

// The result is dropped, so a failure goes unnoticed by the caller.
void Driver::unblock() { ch_.ioctl(ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr); }

void Driver::unload()
{
	long rc = ch_.ioctl(ZSN_IOCTL_UNLOAD, nullptr);
	if (rc < 0)
		fail("the driver could not stop all sessions (" + errno_text((int)-rc) +
			     "): a snapshot device is still in use",
		     Exit::failed, (int)-rc);
}

std::vector<uint32_t> Driver::kept_tables()
{
	UserRecord<struct ::kept_tables> kt(ch_);
	std::vector<uint32_t> devs;
	if (ch_.ioctl(ZSN_IOCTL_GET_KEPT_TABLES, kt.get()) < 0)
		return devs;
	for (uint32_t i = 0; i < kt->count && i < ZSN_KEPT_TABLES_MAX; i++)
		devs.push_back(kt->dev[i]);
	return devs;
}

// Like unblock, it reports no failure.
void Driver::disable_tracking() { ch_.ioctl(ZSN_IOCTL_ERROR_CTS, nullptr); }

} // namespace zsn::agent
