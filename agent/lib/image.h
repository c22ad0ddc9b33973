// Backup images: a raw image of the device (sparse where the device reads
// zeros) and beside it a metadata file `<image>.zsnmeta` that makes it a
// complete backup: device, size, checksum, and the journal position of the
// snapshot it shows. Images are written under a temporary name and renamed
// into place only once their data and metadata are on disk, so an
// interrupted backup never leaves a file that looks complete.
#ifndef ZSN_AGENT_IMAGE_H
#define ZSN_AGENT_IMAGE_H

#include "checksum.h"
#include "extents.h"
#include "fsutil.h"
#include "json.h"
#include "state.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zsn::agent {

// The image checksum: SHA-256 of each 4 MiB chunk, then SHA-256 of those
// digests, so an incremental re-hashes only the chunks it touched.
constexpr uint64_t kImageChunk = 4u << 20;

struct ImageMeta {
	std::string kind;               // "full" or "incremental"
	std::string device;             // name
	uint32_t major = 0, minor = 0;
	uint64_t size = 0;              // bytes
	uint64_t snapshot_time = 0;     // snapshot instant, seconds
	std::string journal_uuid;
	uint64_t journal_begin = 0;     // begin mark of the image's snapshot
	uint64_t journal_end = 0;       // end mark of the image's snapshot
	std::string checksum;           // "sha256-4m:<hex>"
	std::vector<std::string> chunk_sums;   // hex SHA-256 per chunk
	std::string base;               // incremental: the base image
	std::string base_checksum;
	uint64_t created = 0;
	// 2: every field is under meta_checksum; 1 (older zsnctl): only the
	// chunk list is, under checksum. Images are written as 2.
	int format_version = 2;

	// The fields in a fixed order, each with its length: what
	// meta_checksum is the SHA-256 of.
	std::string canonical() const;
	std::string meta_checksum() const;
	Json to_json() const;
	// Throws AgentError (bad input) naming the field that is missing, of
	// the wrong type, or unknown, and for fields that do not give the
	// recorded meta_checksum.

	static ImageMeta from_json(const Json &j);
};

std::string meta_path_of(const std::string &image);
// A fresh hidden name beside `path` that says what the file is:
// ".<name>.zsn-partial-<random>".
std::string partial_path_of(const std::string &path);

// Refuses (bad input) a destination zsnctl must not write: a missing or
// unwritable directory, a place inside the daemon's state directory, and an
// image or metadata path that exists, unless it is a regular file and
// `force` is given (never a device node, directory, socket or symlink).
void check_destination(const std::string &image, bool force, const std::string &state_dir);
// The metadata of a complete image; throws AgentError (bad input) for a
// missing image, a missing or damaged metadata file, or an image whose size
// is not the one recorded.
ImageMeta load_image_meta(const std::string &image);
std::string tree_checksum(const std::vector<std::string> &chunk_sums);
// Re-reads the image and checks it against its metadata; "" when it
// matches, else the first difference.
std::string verify_image(const std::string &image, const ImageMeta &meta);
// Every chunk of the image against its metadata (holes are not read):
// the chunks that differ, in order. Throws AgentError when it cannot read.
std::vector<uint64_t> differing_chunks(const std::string &image, const ImageMeta &meta,
				       const std::function<void(uint64_t)> &progress = {});
// The same for the first meta.size bytes of an open file or block device
// (`name` for messages). Once `cancelled` says true it stops early, and
// the list is incomplete: the caller asks `cancelled` again.
std::vector<uint64_t> differing_chunks(int fd, const std::string &name, const ImageMeta &meta,
				       const std::function<void(uint64_t)> &progress = {},
				       const std::function<bool()> &cancelled = {});
// "1 of 192 chunks differs (5)", "3 of 192 chunks differ (0, 7, 9)": at
// most ten chunks named.
std::string differing_text(const std::vector<uint64_t> &bad, uint64_t chunks);

// Syncs a file behind its writes: once `every` bytes were written since the
// last sync began, the next one starts on a thread of its own (one at a
// time). The final sync then waits for the last stretch only, and what a
// device or its host holds in a write cache leaves it while the rest is
// still being read. A sync's error is kept, since the file reports it to one
// sync only.
class SyncBehind {
public:
	SyncBehind(int fd, uint64_t every) : fd_(fd), every_(every) {}
	~SyncBehind() { settle(); }
	SyncBehind(const SyncBehind &) = delete;
	SyncBehind &operator=(const SyncBehind &) = delete;
	// `len` more bytes written.
	void wrote(uint64_t len);
	// The first error a sync gave, or 0.
	int error();
	// No more syncs; waits for the one running. The first error, or 0.
	int settle();
	unsigned syncs();   // syncs finished, for the tests

private:
	void run();
	const int fd_;
	const uint64_t every_;
	std::mutex lock_;
	std::condition_variable cv_;
	uint64_t since_ = 0;
	bool wanted_ = false, busy_ = false, stop_ = false;
	int error_ = 0;
	unsigned syncs_ = 0;
	std::thread thread_;
};

// Writes an image under a temporary name of its own. write() may be called
// from several threads for disjoint ranges; zero blocks are left as holes.
// Unless commit() ran, the destructor removes the temporary file. With a
// ledger, the temporary file is recorded there while it exists.
class ImageWriter {
public:
	// A new, empty image of `size` bytes. `force`: commit() may replace an
	// existing regular file.
	ImageWriter(const std::string &image, uint64_t size, bool force = false, Ledger *ledger = nullptr);

	// Makes the image a copy of `base`, checking every chunk of the base
	// against `meta` on the way: a reflink and one read of the base where
	// the filesystem has reflinks, else one read that hashes and writes.
	// Chunks that are holes in the base are not read. Throws AgentError
	// (bad input) naming the first chunk that differs. `progress` gets the
	// bytes done; `cancelled` is polled.
	void copy_base(const std::string &base, const ImageMeta &meta, const std::function<void(uint64_t)> &progress = {},
		       const std::function<bool()> &cancelled = {});
	~ImageWriter();
	ImageWriter(const ImageWriter &) = delete;
	ImageWriter &operator=(const ImageWriter &) = delete;

	// Throws AgentError on a write failure. True when the bytes were all
	// zeros (nothing but holes written).
	bool write(uint64_t off, const void *data, size_t len);
	// Hashes the given chunks from the file as it is now (a few threads).
	// progress(bytes hashed) is called on the calling thread as the pool goes.
	std::vector<std::string> hash_chunks(const std::vector<uint64_t> &chunks,
					     const std::function<void(uint64_t)> &progress = {});
	// Syncs data, writes the metadata and renames both into place.
	void commit(const ImageMeta &meta);
	// Syncs of the file behind its writes finished so far.
	unsigned syncs_behind() const { return sync_->syncs(); }
	const std::string &temp_path() const { return tmp_; }
	// True until a base is copied in: the file holds nothing but holes
	// where nothing was written.
	bool fresh() const { return fresh_; }
	// Whether long runs of whole blocks go to the file with direct writes:
	// while the image is fresh and the filesystem takes them.
	bool writes_direct() const { return fresh_ && direct_ok_.load(std::memory_order_relaxed); }
	int fd() const { return fd_.get(); }

private:
	bool write_range(uint64_t off, const uint8_t *p, size_t len, bool over_data);
	void open_direct();
	int write_data(uint64_t off, const uint8_t *p, size_t len);
	std::string image_, tmp_;
	uint64_t size_;
	bool fresh_ = true;
	bool force_;
	Ledger *ledger_;
	std::string token_;
	Fd fd_;
	Fd direct_;   // the same file, opened for direct writes; may be closed
	std::atomic<bool> direct_ok_{false};   // direct_ is open and takes writes
	std::unique_ptr<SyncBehind> sync_;     // of fd_, settled before it closes
	bool committed_ = false;
};

// A buffer of one image chunk, aligned for direct reads of a device.
class ChunkBuffer {
public:
	static constexpr size_t kAlign = 4096;
	ChunkBuffer() = default;
	// Throws AgentError when the memory cannot be had.
	static ChunkBuffer make();
	uint8_t *data() const { return p_.get(); }
	explicit operator bool() const { return p_ != nullptr; }

private:
	struct Free {
		void operator()(uint8_t *p) const;
	};
	std::unique_ptr<uint8_t, Free> p_;
};

// Streams chunks of an image through a pool of threads that drop zero
// blocks, write the rest and hash each chunk, while the readers go on
// reading. Chunks may come in any order and from several readers: each goes
// to its own place in the image and in the list of digests.
class ChunkPipeline {
public:
	// `threads` 0: two more than the processors (at least 3, at most 8).
	ChunkPipeline(ImageWriter &w, uint64_t size, unsigned threads = 0, unsigned depth = 16);
	~ChunkPipeline();
	// A buffer of kImageChunk bytes to fill; blocks while the pool is full.
	// Throws the first failure of the pool.
	ChunkBuffer take_buffer();
	// A buffer for a reader that reads on elsewhere while the others wait
	// for the pool: handed out only while one of them waits in
	// take_buffer (their reads are done, so the device has room), from one
	// slot past the depth. An empty buffer once `over` says so; whoever
	// makes it say so calls nudge(). Throws the first failure of the pool.
	ChunkBuffer take_spare(const std::function<bool()> &over);
	void nudge();
	// Returns a taken buffer unused (a reader that failed).
	void give_back(ChunkBuffer buf);
	// Queues chunk `index` (its bytes in buf[0, len)); a chunk of zeros in
	// a fresh image is finished at once, on the calling thread.
	void submit(uint64_t index, ChunkBuffer buf, size_t len);
	// Waits for everything queued; throws the first failure.
	std::vector<std::string> finish();
	// Bytes of the chunks finished so far that held anything but zeros.
	uint64_t data_bytes() const { return data_bytes_.load(); }
	// Before the first submit, on an image that holds a copy of a base:
	// a chunk whose digest is the base's (`sums`, one per chunk) is left
	// as the copy has it, and only the others are written.
	void keep_matching(std::vector<std::string> sums);
	// With keep_matching: the bytes and chunks written (those that differ).
	uint64_t written_bytes() const { return written_bytes_.load(); }
	uint64_t written_chunks() const { return written_chunks_.load(); }
	unsigned threads() const { return (unsigned)threads_.size(); }

private:
	void work();
	// Counts a buffer out, a free one or a new one. Called with `g` held,
	// which it may drop; a buffer that cannot be made is not counted.
	ChunkBuffer hand_out(std::unique_lock<std::mutex> &g);
	// A chunk done (its digest, or "" when it failed): its buffer goes back
	// for the readers. Called with lock_ held; the caller wakes them.
	void retire(uint64_t index, ChunkBuffer buf, const std::string &sum);
	ImageWriter &w_;
	std::vector<std::string> sums_;
	std::mutex lock_;
	std::condition_variable work_cv_;   // jobs_ or stop_
	std::condition_variable free_cv_;   // outstanding_ or error_
	struct Job {
		uint64_t index;
		ChunkBuffer buf;
		size_t len;
	};
	std::deque<Job> jobs_;
	std::vector<ChunkBuffer> free_;
	unsigned depth_, outstanding_ = 0;
	unsigned waiting_ = 0;   // readers waiting in take_buffer
	bool stop_ = false;
	std::string error_;
	int error_no_ = 0;
	std::atomic<uint64_t> data_bytes_{0};
	std::atomic<uint64_t> written_bytes_{0}, written_chunks_{0};
	std::vector<std::string> base_sums_;   // keep_matching's; empty: write every chunk
	std::vector<std::thread> threads_;
};

// How read_chunks reads a device.
struct ChunkReads {
	unsigned readers = 1;   // threads reading from the front
	// Reads `len` bytes at `off` into `buf`; throws to stop the reads.
	std::function<void(uint64_t off, uint8_t *buf, size_t len)> read;
	std::function<std::thread(std::function<void()>)> spawn;
	// Called on the calling thread every 20 ms with the bytes read so far;
	// an error it returns stops the reads and is thrown.
	std::function<std::exception_ptr(uint64_t done)> tick;
};

// Reads the chunks of a device of `size` bytes into `pipe`. The readers
// take them in order from the front; while the pool is full and they wait
// for it, one more reads from the end, where a device mostly holds unused
// space that is done with at once. Returns once all are read (not yet
// written: pipe.finish() waits for that) and throws the first failure.
// The bytes the reader from the end read go to `from_end`.
void read_chunks(ChunkPipeline &pipe, uint64_t size, const ChunkReads &how, uint64_t *from_end = nullptr);

} // namespace zsn::agent

#endif
