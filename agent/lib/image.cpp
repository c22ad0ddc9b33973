/*
 * Writes, checks and describes image files cut into chunks of kImageChunk bytes, each with its own
 * SHA-256. Device data flows from read_chunks through a ChunkPipeline, whose threads hash the
 * chunks and pass them to an ImageWriter, which fills a hidden partial file and leaves zeros as
 * holes. The digests from finish() belong in the ImageMeta that commit() stores beside the image,
 * and nothing carries the final name before commit(). Later runs load that metadata, compare an
 * image with it, or use the image as the base copy of another. The pipeline's state is shared
 * under one lock, with buffers counted to bound memory.
 */
#include "image.h"

#include "errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zsn::agent {

namespace {

// The unit in which zeros are looked for, and the alignment that address, offset and length need
// for a direct write.
constexpr size_t kBlock = 4096;
// The shortest run of data blocks written past the cache.
constexpr size_t kDirectRun = 64 * 1024;
// An image is synced behind its writes every this many bytes.
constexpr uint64_t kSyncBehind = 64u << 20;

// Digest of an all-zero chunk of `len` bytes; sparse images are mostly
// such chunks, so it is worked out once per length.
std::string zero_digest(size_t len)
{
	static std::mutex lock;
	static std::map<size_t, std::string> cache;
	// Pool threads come here at the same time. The lock is held while hashing, so a second thread
	// asking for the same length waits for the result and does not work it out again.
	std::lock_guard<std::mutex> g(lock);
	auto it = cache.find(len);
	if (it != cache.end())
		return it->second;
	std::vector<uint8_t> z(len, 0);
	std::string d = Sha256::hex(Sha256::of(z.data(), z.size()));
	cache[len] = d;
	return d;
}

std::string chunk_digest(const uint8_t *p, size_t len)
{
	if (all_zero(p, len))
		return zero_digest(len);
	return Sha256::hex(Sha256::of(p, len));
}

// Where the data of `fd` is at or after `off`, or `limit` when only a hole
// is left (or the filesystem cannot say: then everything counts as data).
uint64_t next_data(int fd, uint64_t off, uint64_t limit)
{
	off_t d = ::lseek(fd, (off_t)off, SEEK_DATA);
	// ENXIO means there is no data from off to the end of the file. With any other error the
	// answer is off itself, so the range gets read.
	if (d < 0)
		return errno == ENXIO ? limit : off;
	return std::min<uint64_t>((uint64_t)d, limit);
}

// The digest of the chunk at [off, off + len) of fd, read into buf unless
// it is all hole (*read says which). 0 or an errno.
int digest_at(int fd, uint64_t off, size_t len, std::vector<uint8_t> &buf, std::string *sum, bool *read)
{
	*read = next_data(fd, off, off + len) < off + len;
	if (!*read) {
		*sum = zero_digest(len);
		return 0;
	}
	// A file that ends inside the chunk reads short without an error; that becomes EIO, so a
	// truncated file never passes for a digest.
	size_t got = 0;
	int err = pread_all(fd, buf.data(), len, off, &got);
	if (err || got != len)
		return err ? err : EIO;
	*sum = chunk_digest(buf.data(), len);
	return 0;
}

} // namespace

namespace {

constexpr const char *kFormat1 = "zsnctl-image-1";   // the chunk list alone under a checksum
constexpr const char *kFormat2 = "zsnctl-image-2";   // every field under meta_checksum

// One field of the canonical text: its name, the length of its value and
// the value, so no value can pass for another field.
void canon(std::string &out, const char *name, const std::string &value)
{
	// A size of 4096 becomes "size:4:4096" and a newline. The length tells where the value ends,
	// even if the value itself holds colons or newlines.
	out += name;
	out += ':';
	out += std::to_string(value.size());
	out += ':';
	out += value;
	out += '\n';
}

void canon(std::string &out, const char *name, uint64_t value) { canon(out, name, std::to_string(value)); }

[[noreturn]] void bad_field(const char *name, const char *want)
{
	fail(std::string("field \"") + name + "\" must be " + want, Exit::bad_input);
}

uint64_t get_u64(const Json &j, const char *name, bool required, uint64_t max = UINT64_MAX)
{
	auto it = j.find(name);
	if (it == j.end()) {
		if (required)
			fail(std::string("field \"") + name + "\" is missing", Exit::bad_input);
		return 0;
	}
	// The JSON value may be stored as signed or unsigned; both are taken if not negative, while
	// fractions and negative numbers are refused.
	if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
		bad_field(name, "a non-negative integer");
	uint64_t v = it->get<uint64_t>();
	if (v > max)
		bad_field(name, "a smaller number");
	return v;
}

std::string get_str(const Json &j, const char *name, bool required)
{
	auto it = j.find(name);
	if (it == j.end()) {
		if (required)
			fail(std::string("field \"") + name + "\" is missing", Exit::bad_input);
		return "";
	}
	if (!it->is_string())
		bad_field(name, "a string");
	return it->get<std::string>();
}

} // namespace

std::string ImageMeta::canonical() const
{
	// The names, their order and the form of the values all go into meta_checksum. Any change here
	// makes from_json refuse metadata that was written before it, so a change needs a new format
	// name.
	std::string c;
	canon(c, "format", kFormat2);
	canon(c, "kind", kind);
	canon(c, "device", device);
	canon(c, "major", major);
	canon(c, "minor", minor);
	canon(c, "size", size);
	canon(c, "snapshot_time", snapshot_time);
	canon(c, "journal_uuid", journal_uuid);
	canon(c, "journal_begin", journal_begin);
	canon(c, "journal_end", journal_end);
	canon(c, "checksum", checksum);
	canon(c, "chunk_size", kImageChunk);
	canon(c, "chunk_sums", (uint64_t)chunk_sums.size());
	for (const std::string &s : chunk_sums)
		canon(c, "chunk", s);
	// An empty base is still written here, though to_json leaves it out: from_json reads a missing
	// base as "", so both sides hash the same text.
	canon(c, "base", base);
	canon(c, "base_checksum", base_checksum);
	canon(c, "created", created);
	return c;
}

std::string ImageMeta::meta_checksum() const
{
	std::string c = canonical();
	return "sha256:" + Sha256::hex(Sha256::of(c.data(), c.size()));
}

Json ImageMeta::to_json() const
{
	Json j = Json::object();
	j["format"] = kFormat2;
	j["kind"] = kind;
	j["device"] = device;
	j["major"] = major;
	j["minor"] = minor;
	j["size"] = size;
	j["snapshot_time"] = snapshot_time;
	j["journal_uuid"] = journal_uuid;
	j["journal_begin"] = journal_begin;
	j["journal_end"] = journal_end;
	j["checksum"] = checksum;
	j["chunk_size"] = kImageChunk;
	Json sums = Json::array();
	for (const std::string &s : chunk_sums)
		sums.push_back(s);
	j["chunk_sums"] = sums;
	if (!base.empty()) {
		j["base"] = base;
		j["base_checksum"] = base_checksum;
	}
	j["created"] = created;
	// Worked out from the members and not from j, so a field added to to_json alone would not be
	// covered.
	j["meta_checksum"] = meta_checksum();
	return j;
}

ImageMeta ImageMeta::from_json(const Json &j)
{
	if (!j.is_object())
		fail("not zsnctl image metadata", Exit::bad_input);
	const std::string format = get_str(j, "format", false);
	const bool v2 = format == kFormat2;
	if (!v2 && format != kFormat1)
		fail(format.empty() ? "not zsnctl image metadata" : "unknown image metadata format \"" + format + "\"",
		     Exit::bad_input);
	// The chunk list only makes sense for the chunk size it was made with, so both formats must
	// name exactly this one.
	if (get_u64(j, "chunk_size", true) != kImageChunk)
		fail("image metadata with an unknown chunk size", Exit::bad_input);
	if (v2) {
		// Every field is under the checksum: one it does not know of
		// cannot be taken on trust either.
		static const char *const known[] = {"format", "kind", "device", "major", "minor", "size",
						    "snapshot_time", "journal_uuid", "journal_begin", "journal_end",
						    "checksum", "chunk_size", "chunk_sums", "base", "base_checksum",
						    "created", "meta_checksum"};
		for (auto it = j.begin(); it != j.end(); ++it)
			if (std::find_if(std::begin(known), std::end(known),
					 [&](const char *k) { return it.key() == k; }) == std::end(known))
				fail("unknown field \"" + it.key() + "\"", Exit::bad_input);
	}
	ImageMeta m;
	// From here v2 doubles as the "required" argument: format 2 must have the field, while format
	// 1 may lack it and then gets 0 or "".
	m.format_version = v2 ? 2 : 1;
	m.kind = get_str(j, "kind", v2);
	m.device = get_str(j, "device", v2);
	m.major = (uint32_t)get_u64(j, "major", v2, UINT32_MAX);
	m.minor = (uint32_t)get_u64(j, "minor", v2, UINT32_MAX);
	// The limit keeps the size within off_t, and lets the rounding up to whole chunks below add
	// kImageChunk - 1 without overflow.
	m.size = get_u64(j, "size", v2, INT64_MAX);
	m.snapshot_time = get_u64(j, "snapshot_time", v2);
	m.journal_uuid = get_str(j, "journal_uuid", v2);
	m.journal_begin = get_u64(j, "journal_begin", v2);
	m.journal_end = get_u64(j, "journal_end", v2);
	m.checksum = get_str(j, "checksum", v2);
	auto sums = j.find("chunk_sums");
	if (sums == j.end())
		fail("field \"chunk_sums\" is missing", Exit::bad_input);
	if (!sums->is_array())
		bad_field("chunk_sums", "a list of strings");
	for (const Json &s : *sums) {
		if (!s.is_string())
			bad_field("chunk_sums", "a list of strings");
		m.chunk_sums.push_back(s.get<std::string>());
	}
	m.base = get_str(j, "base", false);
	m.base_checksum = get_str(j, "base_checksum", false);
	m.created = get_u64(j, "created", v2);
	// Code that walks an image indexes chunk_sums by offset / kImageChunk, so the count must match
	// the size. A size of kImageChunk + 1 needs two entries, a size of 0 none.
	if (m.chunk_sums.size() != (m.size + kImageChunk - 1) / kImageChunk)
		fail("image metadata lists the wrong number of chunks", Exit::bad_input);
	// Recomputed from the parsed members, so it has to come after all of them are set.
	if (v2 && get_str(j, "meta_checksum", true) != m.meta_checksum())
		fail("its fields do not give its meta_checksum (edited, or mixed with another image's metadata)",
		     Exit::bad_input);
	return m;
}

std::string meta_path_of(const std::string &image) { return image + ".zsnmeta"; }

std::string partial_path_of(const std::string &path)
{
	// Placed in the directory of the target, so that commit() can rename it without crossing
	// filesystems. "/d/a.img" becomes "/d/.a.img.zsn-partial-" and eight random hex digits, which
	// keeps two writers of one target apart.
	return dir_of(path) + "/." + base_of(path) + ".zsn-partial-" + random_hex(4);
}

void check_destination(const std::string &image, bool force, const std::string &state_dir)
{
	const std::string dir = dir_of(image);
	struct stat st;
	if (::stat(dir.c_str(), &st) != 0)
		fail_sys("cannot write " + image + ": no directory " + dir, errno, Exit::bad_input);
	if (!S_ISDIR(st.st_mode))
		fail("cannot write " + image + ": " + dir + " is not a directory", Exit::bad_input, ENOTDIR);
	// An empty state_dir switches this check off.
	if (!state_dir.empty() && dir_within(dir, state_dir))
		fail("cannot write " + image + ": it is in the daemon's state directory " + state_dir, Exit::bad_input,
		     EPERM);
	// An early answer, before any data is copied. lstat looks at the name itself, so a symbolic
	// link is seen as one, even if it leads nowhere. What appears after this point is caught by
	// put_in_place during the commit.
	for (const std::string &p : {image, meta_path_of(image)}) {
		if (::lstat(p.c_str(), &st) != 0) {
			if (errno == ENOENT)
				continue;
			fail_sys("cannot write " + image + ": cannot examine " + p, errno, Exit::bad_input);
		}
		if (S_ISLNK(st.st_mode))
			fail("cannot write " + image + ": " + p + " is a symbolic link; zsnctl replaces only regular files",
			     Exit::bad_input, EEXIST);
		if (!S_ISREG(st.st_mode))
			fail("cannot write " + image + ": " + p +
				     " exists and is not a regular file; zsnctl replaces only regular files",
			     Exit::bad_input, EEXIST);
		if (!force)
			fail("cannot write " + image + ": " + p + " exists; give --force to replace it", Exit::bad_input, EEXIST);
	}
	if (::access(dir.c_str(), W_OK | X_OK) != 0)
		fail_sys("cannot write " + image + ": directory " + dir + " is not writable", errno, Exit::bad_input);
}

std::string tree_checksum(const std::vector<std::string> &chunk_sums)
{
	// Hashes the hex text of the digests one after the other, not their raw bytes, so the order of
	// the chunks counts. The prefix is part of the value that gets compared.
	Sha256 s;
	for (const std::string &c : chunk_sums)
		s.update(c.data(), c.size());
	return "sha256-4m:" + Sha256::hex(s.finish());
}

ImageMeta load_image_meta(const std::string &image)
{
	struct stat st;
	if (::stat(image.c_str(), &st) != 0)
		fail("base image " + image + " not found", Exit::bad_input, errno);
	if (!S_ISREG(st.st_mode))
		fail("base image " + image + " is not a regular file", Exit::bad_input);
	std::string mp = meta_path_of(image);
	if (!exists(mp))
		fail(image + " is not a complete zsnctl backup (" + base_of(mp) + " is missing)", Exit::bad_input);
	ImageMeta m;
	try {
		// An AgentError from reading or parsing is turned into one that names the image and has
		// the bad_input status, with the first message kept as the reason.
		m = ImageMeta::from_json(parse_json(read_text_file(mp)));
	} catch (const AgentError &e) {
		fail("the metadata of " + image + " is damaged: " + e.what(), Exit::bad_input);
	}
	// Format 1 has no meta_checksum; for it, this is what ties the chunk list to the recorded
	// checksum.
	if (tree_checksum(m.chunk_sums) != m.checksum)
		fail("the metadata of " + image + " is damaged: its chunk list does not give its checksum", Exit::bad_input);
	if ((uint64_t)st.st_size != m.size)
		fail("base image " + image + " is " + std::to_string(st.st_size) + " bytes, its metadata says " +
			     std::to_string(m.size),
		     Exit::bad_input);
	return m;
}

// Returns the reason as text and "" for a match, and does not throw for a bad image. It reads the
// file in order, holes included, and stops at the first chunk that differs. The metadata must list
// one digest per chunk of its size, as from_json makes sure.
std::string verify_image(const std::string &image, const ImageMeta &meta)
{
	Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd)
		return "cannot open " + image + ": " + std::strerror(errno);
	std::vector<uint8_t> buf(kImageChunk);
	std::vector<std::string> sums;
	for (uint64_t off = 0; off < meta.size; off += kImageChunk) {
		size_t len = (size_t)std::min<uint64_t>(kImageChunk, meta.size - off);
		size_t got = 0;
		if (pread_all(fd.get(), buf.data(), len, off, &got) || got != len)
			return "cannot read " + image + " at " + std::to_string(off);
		sums.push_back(chunk_digest(buf.data(), len));
		if (sums.back() != meta.chunk_sums[sums.size() - 1])
			return "chunk " + std::to_string(sums.size() - 1) + " (bytes " + std::to_string(off) +
			       "..) does not match its checksum";
	}
	if (tree_checksum(sums) != meta.checksum)
		return "the image checksum does not match";
	return "";
}

std::vector<uint64_t> differing_chunks(const std::string &image, const ImageMeta &meta,
				       const std::function<void(uint64_t)> &progress)
{
	Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd)
		fail_sys("cannot open " + image, errno, Exit::bad_input);
	return differing_chunks(fd.get(), image, meta, progress);
}

std::vector<uint64_t> differing_chunks(int fd, const std::string &image, const ImageMeta &meta,
				       const std::function<void(uint64_t)> &progress,
				       const std::function<bool()> &cancelled)
{
	const uint64_t chunks = meta.chunk_sums.size();
	// One char per chunk and not vector<bool>, whose packed bits would make threads that mark
	// neighbouring chunks write to the same byte.
	std::vector<char> bad(chunks, 0);
	std::atomic<uint64_t> next{0}, done{0};
	std::mutex lock;
	std::string error;
	int error_no = 0;
	auto work = [&] {
		std::vector<uint8_t> buf(kImageChunk);
		// Each thread claims a chunk by raising the shared counter, so no chunk is handled twice.
		// The counter ends up past the last chunk, hence the comparison with < everywhere.
		for (uint64_t c = next++; c < chunks && !(cancelled && cancelled()); c = next++) {
			uint64_t off = c * kImageChunk;
			size_t len = (size_t)std::min<uint64_t>(kImageChunk, meta.size - off);
			std::string sum;
			bool read = false;
			if (int err = digest_at(fd, off, len, buf, &sum, &read)) {
				std::lock_guard<std::mutex> g(lock);
				error = "cannot read " + image + " at byte " + std::to_string(off);
				error_no = err;
				return;
			}
			bad[c] = sum != meta.chunk_sums[c];
			done += len;
		}
	};
	std::vector<std::thread> pool;
	for (unsigned t = 0; t < std::min<uint64_t>(4, chunks); t++)
		pool.emplace_back(work);
	// Progress is reported on the caller's thread while the pool works; without a callback the
	// caller goes straight to the join.
	if (progress)
		while (next.load() < chunks && error.empty() && !(cancelled && cancelled())) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			progress(done.load());
		}
	for (auto &t : pool)
		t.join();
	if (!error.empty())
		fail_sys(error, error_no);
	// After a cancel the list holds just the differences found until then and no error is raised,
	// so the caller has to ask its own cancel condition before taking the list as complete.
	std::vector<uint64_t> out;
	for (uint64_t c = 0; c < chunks; c++)
		if (bad[c])
			out.push_back(c);
	return out;
}

std::string differing_text(const std::vector<uint64_t> &bad, uint64_t chunks)
{
	// Names at most ten chunks. Chunks 2 and 5 of 8 give "2 of 8 chunks differ (2, 5)"; with
	// eleven or more the list ends in ", ...".
	std::string names;
	for (size_t i = 0; i < bad.size() && i < 10; i++)
		names += (i ? ", " : "") + std::to_string(bad[i]);
	if (bad.size() > 10)
		names += ", ...";
	return std::to_string(bad.size()) + " of " + std::to_string(chunks) + (chunks == 1 ? " chunk" : " chunks") +
	       (bad.size() == 1 ? " differs (" : " differ (") + names + ")";
}

// Called after data is written. It only counts and wakes the thread, so the writer does not wait
// for the disk here.
void SyncBehind::wrote(uint64_t len)
{
	std::lock_guard<std::mutex> g(lock_);
	if (stop_)
		return;
	since_ += len;
	// Bytes keep adding up while a sync is wanted or running, and no second request is queued. If
	// a full interval was written during a sync, the first write after it asks for the next one at
	// once.
	if (since_ < every_ || busy_ || wanted_)
		return;
	since_ = 0;
	wanted_ = true;
	// The thread starts with the first request, so an image that stays under the interval never
	// has one.
	if (!thread_.joinable()) {
		try {
			thread_ = std::thread([this] { run(); });
		} catch (const std::system_error &) {
			// No thread to be had: the final sync does it all.
			wanted_ = false;
			stop_ = true;
			return;
		}
	}
	cv_.notify_all();
}

void SyncBehind::run()
{
	std::unique_lock<std::mutex> g(lock_);
	while (true) {
		cv_.wait(g, [&] { return stop_ || wanted_; });
		// Woken with nothing wanted means stop_ is set, so the thread ends.
		if (!wanted_)
			return;
		wanted_ = false;
		busy_ = true;
		// The lock is dropped for the sync, which can take long; writers calling wrote() or
		// error() would otherwise stand still for all of it.
		g.unlock();
		const int err = ::fdatasync(fd_) == 0 ? 0 : errno;
		g.lock();
		busy_ = false;
		syncs_++;
		// The first error is kept: a later fdatasync may succeed although earlier data was lost.
		if (err && !error_)
			error_ = err;
		cv_.notify_all();
	}
}

int SyncBehind::error()
{
	std::lock_guard<std::mutex> g(lock_);
	return error_;
}

int SyncBehind::settle()
{
	{
		std::unique_lock<std::mutex> g(lock_);
		// A request that has not started is withdrawn, and one that is running is waited for. Data
		// written since the last sync is not flushed here; commit() does that with its own fsync.
		// A second call, as from the destructor after a commit, finds no thread to join and just
		// returns the error.
		stop_ = true;
		wanted_ = false;
		cv_.notify_all();
		cv_.wait(g, [&] { return !busy_; });
	}
	if (thread_.joinable())
		thread_.join();
	return error();
}

unsigned SyncBehind::syncs()
{
	std::lock_guard<std::mutex> g(lock_);
	return syncs_;
}

ImageWriter::ImageWriter(const std::string &image, uint64_t size, bool force, Ledger *ledger)
	: image_(image), tmp_(partial_path_of(image)), size_(size), force_(force), ledger_(ledger)
{
	struct stat st;
	if (::stat(dir_of(image).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
		fail("cannot write " + image + ": no directory " + dir_of(image), Exit::bad_input, ENOENT);
	// Recorded before the file is created, so there is no moment when a partial file exists
	// without its entry. If the constructor throws, the destructor does not run, so each failure
	// below removes what was made up to that point.
	if (ledger_)
		token_ = ledger_->add("partial", tmp_);
	fd_.reset(::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
	if (!fd_) {
		int err = errno;
		if (ledger_)
			ledger_->remove(token_);
		fail_sys("cannot write " + image + ": cannot create " + tmp_, err,
			 err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT ? Exit::bad_input
												: Exit::failed);
	}
	// Gives the file its full size as one hole. Zeros then need no write, and an image whose end
	// is all zero still has the right length.
	if (::ftruncate(fd_.get(), (off_t)size) != 0) {
		int err = errno;
		fd_.reset();
		::unlink(tmp_.c_str());
		if (ledger_)
			ledger_->remove(token_);
		fail_sys("cannot size " + tmp_, err);
	}
	open_direct();
	sync_ = std::make_unique<SyncBehind>(fd_.get(), kSyncBehind);
}

// Runs of whole blocks of a device's data go to a new image with direct
// writes where the filesystem takes them: no copy into the page cache, no
// pages to allocate and write back at the commit, and the host's cache is
// left to its workload. Short runs, unaligned ones and everything written
// over a base copy (its pages may still be in the cache, and an
// incremental's scattered pieces would each wait for the disk) go through
// the cache.
void ImageWriter::open_direct()
{
	Fd d(::open(tmp_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC | O_NOFOLLOW));
	struct stat a, b;
	// The path is opened a second time, so device and inode must show that it is still the file
	// behind fd_. If not, or if O_DIRECT is refused, writes go through the cache.
	if (d && ::fstat(d.get(), &a) == 0 && ::fstat(fd_.get(), &b) == 0 && a.st_dev == b.st_dev &&
	    a.st_ino == b.st_ino) {
		direct_ = std::move(d);
		direct_ok_ = true;
	}
}

int ImageWriter::write_data(uint64_t off, const uint8_t *p, size_t len)
{
	const bool aligned = (uintptr_t)p % kBlock == 0 && off % kBlock == 0 && len % kBlock == 0;
	// Each condition can send a write to the cache: a run of 60 KiB is too short, and a run of 64
	// KiB at offset 512 is not aligned.
	if (aligned && len >= kDirectRun && writes_direct()) {
		int err = pwrite_all(direct_.get(), p, len, off);
		if (err != EINVAL)
			return err;
		// The filesystem wants another alignment, or no direct writes
		// after all: the cache takes this write and the rest.
		direct_ok_ = false;
	}
	return pwrite_all(fd_.get(), p, len, off);
}

// Fills the partial file with the base and checks every chunk against meta on the way, with up to
// four threads. It must come before any chunk of the new backup is written, since it puts base
// data over the whole file. It throws on a mismatch, an I/O error or a cancel, and the destructor
// then removes the partial file.
void ImageWriter::copy_base(const std::string &base, const ImageMeta &meta, const std::function<void(uint64_t)> &progress,
			    const std::function<bool()> &cancelled)
{
	Fd from(::open(base.c_str(), O_RDONLY | O_CLOEXEC));
	if (!from)
		fail_sys("cannot open base image " + base, errno, Exit::bad_input);
	if (meta.size != size_ || meta.chunk_sums.size() != (size_ + kImageChunk - 1) / kImageChunk)
		fail("base image " + base + " is not of this image's size", Exit::bad_input);
	// A reflink shares the base's blocks: nothing is copied, and the check
	// below is the only read. Without one, the check's read is the copy.
	const bool cloned = ::ioctl(fd_.get(), FICLONE, from.get()) == 0;
	// From here on write() must punch holes for zeros, since the file may hold base data at any
	// offset.
	fresh_ = false;
	const uint64_t chunks = meta.chunk_sums.size();
	std::atomic<uint64_t> next{0}, done{0};
	std::atomic<bool> stop{false};
	std::mutex lock;
	uint64_t bad = UINT64_MAX;
	std::string error;
	int error_no = 0;
	auto work = [&] {
		std::vector<uint8_t> buf(kImageChunk);
		for (uint64_t c = next++; c < chunks && !stop; c = next++) {
			uint64_t off = c * kImageChunk;
			size_t len = (size_t)std::min<uint64_t>(kImageChunk, size_ - off);
			std::string sum;
			bool read = false;
			if (int err = digest_at(from.get(), off, len, buf, &sum, &read)) {
				std::lock_guard<std::mutex> g(lock);
				if (error.empty()) {
					error = "cannot read base image " + base + " at byte " + std::to_string(off);
					error_no = err;
				}
				stop = true;
				return;
			}
			// A chunk that is all hole was not read and needs no copy, since the target is still a
			// hole there; its digest is compared below all the same.
			if (read) {
				// Only a chunk that matched is copied. The last argument is false because the
				// target has no data yet, so zero blocks are simply skipped.
				if (!cloned && sum == meta.chunk_sums[c]) {
					try {
						write_range(off, buf.data(), len, false);
					} catch (const AgentError &e) {
						std::lock_guard<std::mutex> g(lock);
						if (error.empty()) {
							error = e.what();
							error_no = e.error_number();
						}
						stop = true;
						return;
					}
				}
			}
			if (sum != meta.chunk_sums[c]) {
				std::lock_guard<std::mutex> g(lock);
				// Several threads may find a bad chunk before they stop; the lowest of those is
				// reported.
				bad = std::min(bad, c);
				stop = true;
				return;
			}
			done += len;
		}
	};
	std::vector<std::thread> pool;
	for (unsigned t = 0; t < std::min<uint64_t>(4, chunks); t++)
		pool.emplace_back(work);
	// Looks every 20 ms whether the chunks are all claimed, and calls cancelled and progress after
	// at most ten such waits, about every 200 ms. Claimed does not mean finished: the join below
	// waits for the last ones.
	while (true) {
		bool all = true;
		for (int i = 0; i < 10 && all; i++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			all = next.load() < chunks && !stop;
		}
		if (cancelled && cancelled())
			stop = true;
		if (progress)
			progress(done.load());
		if (!all || stop)
			break;
	}
	for (auto &t : pool)
		t.join();
	// A mismatch goes first, because it tells the user what to do next; a read or write error
	// comes second.
	if (bad != UINT64_MAX)
		fail("base image " + base + " does not match its metadata: chunk " + std::to_string(bad) + " (bytes " +
			     std::to_string(bad * kImageChunk) + " to " +
			     std::to_string(std::min<uint64_t>((bad + 1) * kImageChunk, size_) - 1) +
			     ") differs from its checksum; take a full backup",
		     Exit::bad_input, EBADMSG);
	if (!error.empty())
		fail(error, Exit::failed, error_no);
	// Once cancelled() has returned true it must keep doing so: the loop above may have left with
	// chunks uncopied, and this second call is what turns that into an error.
	if (cancelled && cancelled())
		fail("backup interrupted while copying the base image; no image was written", Exit::interrupted, EINTR);
	if (progress)
		progress(done.load());
}

ImageWriter::~ImageWriter()
{
	// The sync thread uses fd_, so it must have ended before the descriptor is closed.
	sync_->settle();
	if (!committed_) {
		direct_.reset();
		fd_.reset();
		::unlink(tmp_.c_str());
		if (ledger_)
			ledger_->remove(token_);
	}
}

bool ImageWriter::write(uint64_t off, const void *data, size_t len)
{
	// In a new image the target is known to be a hole, so zeros cost nothing; after copy_base they
	// have to clear what is there.
	return write_range(off, static_cast<const uint8_t *>(data), len, !fresh_);
}

bool ImageWriter::write_range(uint64_t off, const uint8_t *p, size_t len, bool over_data)
{
	// Zero blocks become holes: nothing to write into a new image, and a
	// punched hole over what a base copy had there. Each byte is looked at
	// once, here: the caller learns whether all were zero.
	bool all = true;
	size_t i = 0;
	// Joins neighbouring blocks of the same kind into one run. Two zero blocks followed by two
	// data blocks become one hole of 8 KiB and one write of 8 KiB, not four calls.
	while (i < len) {
		size_t n = std::min(kBlock, len - i);
		bool zero = all_zero(p + i, n);
		all = all && zero;
		size_t j = i + n;
		while (j < len) {
			size_t m = std::min(kBlock, len - j);
			if (all_zero(p + j, m) != zero)
				break;
			j += m;
		}
		int err = 0;
		if (zero && !over_data) {
			// already a hole
		} else if (!zero) {
			err = write_data(off + i, p + i, j - i);
		} else if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)(off + i),
				       (off_t)(j - i)) != 0) {
			// Where the filesystem cannot punch holes, the zeros are written out, so the old data
			// is gone either way.
			err = errno == EOPNOTSUPP ? pwrite_all(fd_.get(), p + i, j - i, off + i) : errno;
		}
		if (err)
			fail_sys("cannot write the image " + tmp_, err);
		if (!zero)
			sync_->wrote(j - i);
		i = j;
	}
	// An error of the background sync shows up at the next write, so a long backup does not run on
	// to the commit before failing.
	if (int err = sync_->error())
		fail_sys("cannot sync " + tmp_, err);
	return all;
}

std::vector<std::string> ImageWriter::hash_chunks(const std::vector<uint64_t> &chunks,
						  const std::function<void(uint64_t)> &progress)
{
	// Filled by position: out[i] is the digest of chunks[i], whichever thread worked it out. The
	// data is read back from the partial file, so it reflects what was written and not what was
	// meant to be.
	std::vector<std::string> out(chunks.size());
	std::atomic<size_t> next{0}, finished{0};
	std::atomic<uint64_t> hashed{0};
	std::mutex lock;
	std::string error;
	int error_no = 0;
	auto work = [&] {
		std::vector<uint8_t> buf(kImageChunk);
		for (size_t i = next++; i < chunks.size(); i = next++) {
			uint64_t off = chunks[i] * kImageChunk;
			size_t len = (size_t)std::min<uint64_t>(kImageChunk, size_ - off);
			size_t got = 0;
			int err = pread_all(fd_.get(), buf.data(), len, off, &got);
			if (err || got != len) {
				std::lock_guard<std::mutex> g(lock);
				error = "cannot read back " + tmp_;
				error_no = err ? err : EIO;
				return;
			}
			out[i] = chunk_digest(buf.data(), len);
			hashed += len;
		}
	};
	std::vector<std::thread> pool;
	for (size_t t = 0; t < std::min<size_t>(4, chunks.size()); t++)
		pool.emplace_back([&] {
			work();
			finished++;
		});
	// pool is complete before this loop and does not change, so its size can be compared with the
	// count of threads that are done, including those that left on an error.
	while (progress && finished < pool.size()) {
		progress(hashed.load());
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	for (auto &t : pool)
		t.join();
	if (!error.empty())
		fail_sys(error, error_no);
	return out;
}

namespace {

// Puts `from` in place as `to`: over an existing regular file only when
// `replace`, and never over anything else.
int put_in_place(const std::string &from, const std::string &to, bool replace)
{
	struct stat st;
	// lstat does not follow a link, so a symbolic link is not a regular file here and gives EEXIST
	// even with `replace`.
	if (::lstat(to.c_str(), &st) == 0) {
		if (!replace || !S_ISREG(st.st_mode))
			return EEXIST;
		return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
	}
	// Something may have appeared since the lstat; with this flag the kernel refuses with EEXIST
	// and does not overwrite it.
	if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
		return 0;
	if (errno != EINVAL)
		return errno;
	// A filesystem without the flag: a link cannot replace either.
	if (::link(from.c_str(), to.c_str()) != 0)
		return errno;
	::unlink(from.c_str());
	return 0;
}

} // namespace

void ImageWriter::commit(const ImageMeta &meta)
{
	// The background thread ends first, then the fsync covers everything it had not reached. An
	// error it met earlier stops the commit, even if this fsync would succeed.
	int synced = sync_->settle();
	if (!synced && ::fsync(fd_.get()) != 0)
		synced = errno;
	if (synced)
		fail_sys("cannot sync " + tmp_, synced);
	std::string mp = meta_path_of(image_);
	std::string mtmp = partial_path_of(mp);
	{
		// The metadata is complete and synced under a partial name before anything in place is
		// touched, so a full disk at this point leaves an existing backup as it was.
		Json j = meta.to_json();
		std::string text = json_text(j, 1) + "\n";
		Fd m(::open(mtmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
		if (!m)
			fail_sys("cannot create " + mtmp, errno);
		int err = pwrite_all(m.get(), text.data(), text.size(), 0);
		if (!err && ::fsync(m.get()) != 0)
			err = errno;
		if (err) {
			m.reset();
			::unlink(mtmp.c_str());
			fail_sys("cannot write " + mtmp, err);
		}
	}
	// Old metadata goes first: until the new metadata is in place the
	// image counts as incomplete, never as the old backup.
	struct stat st;
	if (force_ && ::lstat(mp.c_str(), &st) == 0 && S_ISREG(st.st_mode))
		::unlink(mp.c_str());
	// The image goes first and the metadata last. A crash between the two leaves an image without
	// metadata, which load_image_meta refuses as incomplete.
	int err = put_in_place(tmp_, image_, force_);
	if (!err) {
		err = put_in_place(mtmp, mp, force_);
		if (err)
			::unlink(image_.c_str());   // an image without metadata is no backup
	}
	if (err) {
		::unlink(mtmp.c_str());
		fail_sys("cannot put the image in place as " + image_ +
				 (err == EEXIST ? " (something appeared there during the backup)" : ""),
			 err, err == EEXIST ? Exit::bad_input : Exit::failed);
	}
	// One sync covers both renames, since the image and its metadata are in the same directory.
	sync_dir_of(image_);
	// Set only when both files are in place. A throw before this leaves it false, and the
	// destructor then removes the partial file and its ledger entry.
	committed_ = true;
	if (ledger_)
		ledger_->remove(token_);
}

// The memory comes from posix_memalign, which must be paired with free and not delete.
void ChunkBuffer::Free::operator()(uint8_t *p) const { std::free(p); }

ChunkBuffer ChunkBuffer::make()
{
	ChunkBuffer b;
	void *p = nullptr;
	if (::posix_memalign(&p, kAlign, kImageChunk) != 0)
		fail("cannot allocate a buffer of " + std::to_string(kImageChunk) + " bytes", Exit::failed, ENOMEM);
	b.p_.reset(static_cast<uint8_t *>(p));
	return b;
}

ChunkPipeline::ChunkPipeline(ImageWriter &w, uint64_t size, unsigned threads, unsigned depth)
	: w_(w), sums_((size + kImageChunk - 1) / kImageChunk), depth_(std::max(depth, 1u))
{
	// A thread waiting for its write to reach the file hashes nothing:
	// two more than the processors keep them all hashing meanwhile.
	if (!threads)
		threads = std::clamp(std::thread::hardware_concurrency() + 2, 3u, 8u);
	for (unsigned i = 0; i < threads; i++)
		threads_.emplace_back([this] { work(); });
}

// work() leaves only when the queue is empty, so chunks already submitted are still written before
// the join returns. The ImageWriter must therefore outlive the pipeline.
ChunkPipeline::~ChunkPipeline()
{
	{
		std::lock_guard<std::mutex> g(lock_);
		stop_ = true;
	}
	work_cv_.notify_all();
	for (auto &t : threads_)
		t.join();
}

ChunkBuffer ChunkPipeline::take_buffer()
{
	std::unique_lock<std::mutex> g(lock_);
	// outstanding_ counts buffers with a reader, in the queue and in the hands of a pool thread.
	// Waiting here holds the readers back when writing is slower than reading, and bounds the
	// memory used.
	if (outstanding_ >= depth_ && error_.empty()) {
		// A spare reader may have the device while this one waits.
		waiting_++;
		free_cv_.notify_all();
		free_cv_.wait(g, [&] { return outstanding_ < depth_ || !error_.empty(); });
		waiting_--;
	}
	if (!error_.empty())
		fail(error_, Exit::failed, error_no_);
	return hand_out(g);
}

ChunkBuffer ChunkPipeline::take_spare(const std::function<bool()> &over)
{
	std::unique_lock<std::mutex> g(lock_);
	// A spare buffer is given only while an ordinary reader waits, and may go one above the limit:
	// with a depth of 4 it can be the fifth, not the sixth. `over` runs with lock_ held, so it
	// must not call into the pipeline.
	free_cv_.wait(g, [&] { return !error_.empty() || over() || (waiting_ && outstanding_ <= depth_); });
	if (!error_.empty())
		fail(error_, Exit::failed, error_no_);
	if (over())
		return {};
	return hand_out(g);
}

void ChunkPipeline::nudge()
{
	{
		// Taking the lock for nothing has a purpose: a waiter has then either not yet tested its
		// condition, or is asleep and gets the notification. Without it the wake-up could fall
		// between the two and be lost.
		std::lock_guard<std::mutex> g(lock_);
	}
	free_cv_.notify_all();
}

ChunkBuffer ChunkPipeline::hand_out(std::unique_lock<std::mutex> &g)
{
	// Counted before the lock is dropped for the allocation, so other readers see the place as
	// taken; a failed allocation gives it back.
	outstanding_++;
	if (!free_.empty()) {
		ChunkBuffer b = std::move(free_.back());
		free_.pop_back();
		return b;
	}
	g.unlock();
	try {
		return ChunkBuffer::make();
	} catch (...) {
		g.lock();
		outstanding_--;
		free_cv_.notify_all();
		throw;
	}
}

// For a buffer that was taken but not submitted. The count falls even when buf is empty, so call
// it once per buffer taken.
void ChunkPipeline::give_back(ChunkBuffer buf)
{
	{
		std::lock_guard<std::mutex> g(lock_);
		if (buf)
			free_.push_back(std::move(buf));
		outstanding_--;
	}
	free_cv_.notify_all();
}

// Takes over the buffer, whose place becomes free when the chunk is retired. An index or length
// out of range skips the shortcut and goes to the queue, where work() records it as an error.
void ChunkPipeline::submit(uint64_t index, ChunkBuffer buf, size_t len)
{
	// A chunk of zeros in a new image is a hole already: it is finished
	// here, and its buffer goes straight back to the readers, which then
	// run on through unused space while the pool hashes what held data.
	if (w_.fresh() && index < sums_.size() && len <= kImageChunk && all_zero(buf.data(), len)) {
		std::string sum = zero_digest(len);
		{
			std::lock_guard<std::mutex> g(lock_);
			retire(index, std::move(buf), sum);
		}
		free_cv_.notify_all();
		return;
	}
	{
		std::lock_guard<std::mutex> g(lock_);
		jobs_.push_back(Job{index, std::move(buf), len});
	}
	work_cv_.notify_one();
}

void ChunkPipeline::work()
{
	std::unique_lock<std::mutex> g(lock_);
	while (true) {
		work_cv_.wait(g, [&] { return stop_ || !jobs_.empty(); });
		// An empty queue here can only mean stop_; as long as there are jobs they are done first.
		if (jobs_.empty())
			return;
		Job job = std::move(jobs_.front());
		jobs_.pop_front();
		g.unlock();
		std::string sum, err;
		int err_no = 0;
		// An error is kept for the readers and finish() to throw, since an exception leaving a
		// thread would end the process.
		try {
			if (job.index >= sums_.size() || job.len > kImageChunk)
				fail("chunk " + std::to_string(job.index) + " is not in the image", Exit::failed, EINVAL);
			if (!base_sums_.empty()) {
				// Hashed first: a chunk the base copy holds already
				// costs no write.
				bool zero = all_zero(job.buf.data(), job.len);
				sum = zero ? zero_digest(job.len) : Sha256::hex(Sha256::of(job.buf.data(), job.len));
				if (!zero)
					data_bytes_ += job.len;
				// A chunk past the end of the base list has nothing to match and is always
				// written.
				if (job.index >= base_sums_.size() || sum != base_sums_[job.index]) {
					w_.write(job.index * kImageChunk, job.buf.data(), job.len);
					written_bytes_ += job.len;
					written_chunks_++;
				}
			} else if (w_.write(job.index * kImageChunk, job.buf.data(), job.len)) {
				// The write looks at every block for zeros; an
				// all-zero chunk needs no hashing.
				sum = zero_digest(job.len);
			} else {
				sum = Sha256::hex(Sha256::of(job.buf.data(), job.len));
				data_bytes_ += job.len;
			}
		} catch (const AgentError &e) {
			err = e.what();
			err_no = e.error_number();
		}
		g.lock();
		// The first error wins. The buffer is retired even after a failure, or finish() would wait
		// for it forever.
		if (!err.empty() && error_.empty()) {
			error_ = err;
			error_no_ = err_no;
		}
		retire(job.index, std::move(job.buf), sum);
		free_cv_.notify_all();
	}
}

// The caller must hold lock_ and notify free_cv_ afterwards. A chunk refused for its index comes
// with an empty sum, so sums_ is not touched outside its range.
void ChunkPipeline::retire(uint64_t index, ChunkBuffer buf, const std::string &sum)
{
	if (!sum.empty())
		sums_[index] = sum;
	free_.push_back(std::move(buf));
	outstanding_--;
}

namespace {

// The chunks of a device still to read, taken from the front or the back.
class ChunkCursor {
public:
	explicit ChunkCursor(uint64_t chunks) : back_(chunks) {}
	bool take(uint64_t *index, bool from_back)
	{
		std::lock_guard<std::mutex> g(lock_);
		if (front_ >= back_)
			return false;
		*index = from_back ? --back_ : front_++;
		return true;
	}
	bool empty()
	{
		std::lock_guard<std::mutex> g(lock_);
		return front_ >= back_;
	}

private:
	std::mutex lock_;
	// The chunks left are [front_, back_). Of 5 chunks, two taken from the front are 0 and 1, one
	// from the back is 4, and 2 and 3 remain. Both ends move under the lock, so no chunk is given
	// out twice.
	uint64_t front_ = 0, back_;
};

} // namespace

// Runs how.readers threads from the front and one spare from the end, which reads only while an
// ordinary reader waits for a buffer. It returns when all threads have ended and rethrows the
// first error. The digests are not ready yet then: the caller still has to call finish().
void read_chunks(ChunkPipeline &pipe, uint64_t size, const ChunkReads &how, uint64_t *from_end)
{
	ChunkCursor cursor((size + kImageChunk - 1) / kImageChunk);
	std::atomic<uint64_t> done{0}, spare_done{0};
	std::atomic<bool> stop{false};
	std::atomic<int> running{0};
	std::mutex err_lock;
	std::exception_ptr first_error;
	auto fail_all = [&](std::exception_ptr e) {
		std::lock_guard<std::mutex> g(err_lock);
		if (!first_error)
			first_error = e;
		stop = true;
	};
	auto reader = [&](bool spare) {
		ChunkBuffer buf;
		try {
			auto over = [&] { return stop.load() || cursor.empty(); };
			uint64_t idx;
			// The order differs on purpose. An ordinary reader claims its chunk and then waits for
			// a buffer; the spare may wait long, so it gets the buffer first and does not sit on a
			// chunk meanwhile.
			while (spare ? (buf = pipe.take_spare(over)) && cursor.take(&idx, true)
				     : !stop && cursor.take(&idx, false) && (buf = pipe.take_buffer())) {
				uint64_t off = idx * kImageChunk;
				size_t len = (size_t)std::min<uint64_t>(kImageChunk, size - off);
				how.read(off, buf.data(), len);
				pipe.submit(idx, std::move(buf), len);
				done += len;
				if (spare)
					spare_done += len;
			}
		} catch (...) {
			fail_all(std::current_exception());
		}
		// A buffer still held here was never submitted, because the read failed or no chunk was
		// left. Unless it is returned, finish() would wait for it.
		if (buf)
			pipe.give_back(std::move(buf));
		running--;
		pipe.nudge();   // the reader from the end may wait for the last
	};
	const unsigned n = std::max(1u, how.readers);
	// Set in full before the first thread starts, since one may finish and count down before the
	// next is made.
	running = (int)n + 1;
	std::vector<std::thread> threads;
	// Reserved in advance, so push_back need not allocate once a thread is already running.
	threads.reserve(n + 1);
	for (unsigned i = 0; i <= n; i++) {
		try {
			threads.push_back(how.spawn([&reader, spare = i == n] { reader(spare); }));
		} catch (...) {
			// Takes off the threads that will never start. With 2 readers the count is 3; if the
			// second start fails, i is 1 and 2 are removed, leaving the one that runs.
			running -= (int)(n + 1 - i);
			fail_all(std::current_exception());
			pipe.nudge();
			break;
		}
	}
	while (running > 0) {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		// tick runs on the caller's thread about every 20 ms and stops the readers by returning an
		// exception. It is no longer called once something has failed.
		if (!stop && how.tick)
			if (std::exception_ptr e = how.tick(done))
				fail_all(e);
	}
	// The threads use locals of this function by reference, so they must all be joined before it
	// returns or throws.
	for (auto &t : threads)
		t.join();
	if (from_end)
		*from_end = spare_done;
	if (first_error)
		std::rethrow_exception(first_error);
}

// Call this before the first submit(): work() reads base_sums_ without the lock. The sums must
// describe what the writer's file holds already, since a chunk that matches is not written.
void ChunkPipeline::keep_matching(std::vector<std::string> sums)
{
	std::lock_guard<std::mutex> g(lock_);
	base_sums_ = std::move(sums);
}

std::vector<std::string> ChunkPipeline::finish()
{
	std::unique_lock<std::mutex> g(lock_);
	// Waits for every buffer handed out, including those still with a reader, so the readers must
	// have submitted or returned theirs. Only then are the error and all digests final; they come
	// back in chunk order, whatever order the chunks were read in.
	free_cv_.wait(g, [&] { return outstanding_ == 0; });
	if (!error_.empty())
		fail(error_, Exit::failed, error_no_);
	return sums_;
}

} // namespace zsn::agent
