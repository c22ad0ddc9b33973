// Backup images on their own: sparse writes, the checksum tree, what an
// interrupted write leaves (nothing), and what a base image must be.
#include <checksum.h>
#include <errors.h>
#include <fsutil.h>
#include <image.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <chrono>
#include <thread>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zsn::agent;

namespace {

TEST(Checksums, KnownValues)
{
	// Standard check values.
	EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
	EXPECT_EQ(Sha256::hex(Sha256::of("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	EXPECT_EQ(Sha256::hex(Sha256::of("", 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
	std::string m = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	Sha256 s;
	for (char c : m)
		s.update(&c, 1);   // byte by byte: the buffering path
	EXPECT_EQ(Sha256::hex(s.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
	std::vector<uint8_t> a(4096, 1), b = a;
	b[4095] ^= 1;
	EXPECT_NE(block_hash64(a.data(), a.size()), block_hash64(b.data(), b.size()));
	EXPECT_TRUE(all_zero(std::vector<uint8_t>(777, 0).data(), 777));
	std::vector<uint8_t> z(777, 0);
	z[776] = 1;
	EXPECT_FALSE(all_zero(z.data(), z.size()));
}

class ImageTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/zsn-image-test-XXXXXX";
		ASSERT_NE(::mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override
	{
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
	}
	// Writes a complete image of `chunks` chunks whose chunk c holds byte
	// c+1 in its first block and zeros elsewhere.
	ImageMeta make_image(const std::string &path, uint64_t size)
	{
		ImageWriter w(path, size);
		std::vector<uint8_t> buf(8192);
		std::vector<std::string> sums;
		ImageMeta m;
		for (uint64_t c = 0; c * kImageChunk < size; c++) {
			std::fill(buf.begin(), buf.end(), (uint8_t)(c + 1));
			w.write(c * kImageChunk, buf.data(), std::min<uint64_t>(buf.size(), size - c * kImageChunk));
		}
		std::vector<uint64_t> all;
		for (uint64_t c = 0; c * kImageChunk < size; c++)
			all.push_back(c);
		m.chunk_sums = w.hash_chunks(all);
		m.checksum = tree_checksum(m.chunk_sums);
		m.kind = "full";
		m.device = "sda1";
		m.size = size;
		w.commit(m);
		return m;
	}
	// Commits `w` as a full image of `size` bytes with these digests; the
	// image must then verify.
	void commit_verified(ImageWriter &w, const std::string &img, uint64_t size, const std::vector<std::string> &sums)
	{
		ImageMeta m;
		m.kind = "full";
		m.device = "sda1";
		m.size = size;
		m.chunk_sums = sums;
		m.checksum = tree_checksum(sums);
		w.commit(m);
		EXPECT_EQ(verify_image(img, load_image_meta(img)), "");
	}
	std::vector<std::string> names()
	{
		std::vector<std::string> v;
		for (auto &e : std::filesystem::directory_iterator(dir_))
			v.push_back(e.path().filename());
		std::sort(v.begin(), v.end());
		return v;
	}
	std::string dir_;
};

TEST_F(ImageTest, CommittedImageIsSparseVerifiedAndLoadable)
{
	const uint64_t size = 3 * kImageChunk + 4096;   // a short last chunk
	std::string img = dir_ + "/a.img";
	ImageMeta m = make_image(img, size);
	EXPECT_EQ(names(), (std::vector<std::string>{"a.img", "a.img.zsnmeta"}));
	struct stat st;
	ASSERT_EQ(::stat(img.c_str(), &st), 0);
	EXPECT_EQ((uint64_t)st.st_size, size);
	EXPECT_LT((uint64_t)st.st_blocks * 512, size / 4) << "zero blocks were written out";
	ImageMeta back = load_image_meta(img);
	EXPECT_EQ(back.checksum, m.checksum);
	EXPECT_EQ(back.chunk_sums.size(), 4u);
	EXPECT_EQ(verify_image(img, back), "");

	// One flipped byte shows, and where.
	Fd fd(::open(img.c_str(), O_RDWR));
	uint8_t x = 9;
	ASSERT_EQ(::pwrite(fd.get(), &x, 1, (off_t)(2 * kImageChunk + 100)), 1);
	EXPECT_NE(verify_image(img, back).find("chunk 2"), std::string::npos);
}

TEST_F(ImageTest, InterruptedWriteLeavesNothingBehind)
{
	std::string img = dir_ + "/b.img";
	make_image(img, kImageChunk);
	std::string before = load_image_meta(img).checksum;
	{
		// A second backup to the same name that never commits.
		ImageWriter w(img, 2 * kImageChunk);
		std::vector<uint8_t> buf(4096, 0xAB);
		w.write(0, buf.data(), buf.size());
		EXPECT_TRUE(exists(w.temp_path()));
	}
	// The old complete image is untouched and no partial file is left.
	EXPECT_EQ(names(), (std::vector<std::string>{"b.img", "b.img.zsnmeta"}));
	EXPECT_EQ(load_image_meta(img).checksum, before);
	EXPECT_EQ(verify_image(img, load_image_meta(img)), "");
}

TEST_F(ImageTest, BaseImageMustBeCompleteAndOfItsRecordedSize)
{
	struct Case {
		const char *what;
		std::function<void(const std::string &)> spoil;
		const char *message;
	};
	std::vector<Case> cases = {
		{"missing", [](const std::string &p) { ::unlink(p.c_str()); ::unlink((p + ".zsnmeta").c_str()); },
		 "not found"},
		{"no metadata", [](const std::string &p) { ::unlink((p + ".zsnmeta").c_str()); }, "not a complete"},
		{"wrong size", [](const std::string &p) { ASSERT_EQ(::truncate(p.c_str(), 4096), 0); }, "bytes, its metadata says"},
		{"damaged metadata",
		 [](const std::string &p) { write_text_file_atomic(p + ".zsnmeta", "{\"format\": \"zsnctl-image-1\""); },
		 "damaged"},
	};
	for (const Case &c : cases) {
		std::string img = dir_ + "/base.img";
		make_image(img, kImageChunk);
		c.spoil(img);
		try {
			load_image_meta(img);
			ADD_FAILURE() << c.what << ": accepted";
		} catch (const AgentError &e) {
			EXPECT_EQ(e.exit(), Exit::bad_input) << c.what;
			EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
		}
		::unlink(img.c_str());
		::unlink((img + ".zsnmeta").c_str());
	}
}

TEST_F(ImageTest, CopyOfBaseTakesChangesAndZeroesHoles)
{
	std::string base = dir_ + "/base.img", next = dir_ + "/next.img";
	ImageMeta bm = make_image(base, 2 * kImageChunk);
	ImageWriter w(next, bm.size);
	w.copy_base(base, bm);
	std::vector<uint8_t> zero(4096, 0), data(8192, 0x77);
	w.write(0, zero.data(), zero.size());                // chunk 0's data becomes zeros
	w.write(kImageChunk + 4096, data.data(), data.size());
	// Over a base copy everything goes through the cache, where the copy
	// left its pages: a long aligned run too.
	EXPECT_FALSE(w.writes_direct());
	ChunkBuffer block = ChunkBuffer::make();
	std::memset(block.data(), 0x55, kImageChunk - 4096);
	w.write(4096, block.data(), kImageChunk - 4096);
	ImageMeta m = bm;
	m.chunk_sums = bm.chunk_sums;
	auto fresh = w.hash_chunks({0, 1});
	m.chunk_sums = fresh;
	m.checksum = tree_checksum(m.chunk_sums);
	w.commit(m);
	std::vector<uint8_t> got(4096);
	Fd fd(::open(next.c_str(), O_RDONLY));
	ASSERT_EQ(pread_all(fd.get(), got.data(), 4096, 0), 0);
	EXPECT_TRUE(all_zero(got.data(), got.size()));
	ASSERT_EQ(pread_all(fd.get(), got.data(), 4096, kImageChunk), 0);
	EXPECT_EQ(got[0], 2);   // untouched part of the base
	ASSERT_EQ(pread_all(fd.get(), got.data(), 4096, kImageChunk + 8192), 0);
	EXPECT_EQ(got[0], 0x77);
	ASSERT_EQ(pread_all(fd.get(), got.data(), 4096, 4096), 0);
	EXPECT_EQ(got[0], 0x55);
	EXPECT_EQ(got[4095], 0x55);
	EXPECT_EQ(verify_image(next, load_image_meta(next)), "");
	EXPECT_EQ(verify_image(base, load_image_meta(base)), "") << "the base changed";
}

// What a chunk of the pipeline tests holds: data, all zeros, or zeros but
// for one byte at its end.
std::vector<uint8_t> chunk_bytes(uint64_t c, size_t len)
{
	std::vector<uint8_t> b(len, 0);
	if (c % 3 == 1)
		return b;
	if (c % 3 == 2) {
		b[len - 1] = (uint8_t)(c + 1);
		return b;
	}
	for (size_t i = 0; i < len; i++)
		b[i] = (uint8_t)(c * 31 + i / 512);
	return b;
}

TEST_F(ImageTest, PipelineFromSeveralReadersMatchesOneThreadReference)
{
	const uint64_t chunks = 8;
	const uint64_t size = (chunks - 1) * kImageChunk + 8192;   // a short last chunk
	std::string img = dir_ + "/p.img";
	std::vector<std::string> ref;   // plain SHA-256 of each chunk, in order
	uint64_t data = 0;
	for (uint64_t c = 0; c < chunks; c++) {
		size_t len = (size_t)std::min<uint64_t>(kImageChunk, size - c * kImageChunk);
		auto b = chunk_bytes(c, len);
		ref.push_back(Sha256::hex(Sha256::of(b.data(), b.size())));
		if (!all_zero(b.data(), b.size()))
			data += len;
	}
	ImageWriter w(img, size);
	std::vector<std::string> sums;
	{
		// Few buffers, more hashing threads than chunks at a time, and
		// three readers handing chunks in backwards: each one still lands
		// in its own place.
		ChunkPipeline pipe(w, size, 4, 3);
		EXPECT_EQ(pipe.threads(), 4u);
		std::atomic<uint64_t> next{0};
		std::vector<std::thread> readers;
		for (int r = 0; r < 3; r++)
			readers.emplace_back([&] {
				for (uint64_t k = next++; k < chunks; k = next++) {
					uint64_t c = chunks - 1 - k;
					size_t len = (size_t)std::min<uint64_t>(kImageChunk, size - c * kImageChunk);
					ChunkBuffer buf = pipe.take_buffer();
					auto b = chunk_bytes(c, len);
					std::memcpy(buf.data(), b.data(), len);
					pipe.submit(c, std::move(buf), len);
				}
			});
		for (auto &t : readers)
			t.join();
		sums = pipe.finish();
		EXPECT_EQ(pipe.data_bytes(), data);
	}
	EXPECT_EQ(sums, ref);
	commit_verified(w, img, size, sums);
	Fd fd(::open(img.c_str(), O_RDONLY));
	for (uint64_t c = 0; c < chunks; c++) {
		size_t len = (size_t)std::min<uint64_t>(kImageChunk, size - c * kImageChunk);
		std::vector<uint8_t> got(len);
		ASSERT_EQ(pread_all(fd.get(), got.data(), len, c * kImageChunk), 0);
		EXPECT_TRUE(got == chunk_bytes(c, len)) << "chunk " << c;
	}
	struct stat st;
	ASSERT_EQ(::fstat(fd.get(), &st), 0);
	EXPECT_LT((uint64_t)st.st_blocks * 512, size / 2) << "zero blocks were written out";
}

TEST_F(ImageTest, ReadChunksFromTheFrontAndFromTheEnd)
{
	// 24 chunks, data in the first 8, zeros after, through one pool thread
	// with room for one chunk: the readers from the front wait for it at
	// each data chunk, and the reader from the end reads the zeros
	// meanwhile. Each chunk is read once and lands in its place; a failed
	// read or a stop from the tick ends everything with its error, and
	// every buffer comes back.
	const uint64_t chunks = 24, data_chunks = 8, size = chunks * kImageChunk;
	auto bytes = [&](uint64_t c) {
		return c < data_chunks ? chunk_bytes(c * 3, kImageChunk) : std::vector<uint8_t>(kImageChunk, 0);
	};
	std::vector<std::string> ref;
	for (uint64_t c = 0; c < chunks; c++) {
		auto b = bytes(c);
		ref.push_back(Sha256::hex(Sha256::of(b.data(), b.size())));
	}
	struct Case {
		const char *name;
		uint64_t fail_at;   // chunk whose read fails, or none
		bool stop;          // the tick stops the reads
		const char *error;
	};
	const uint64_t none = UINT64_MAX;
	const Case cases[] = {
		{"all read", none, false, ""},
		{"the last chunk fails", chunks - 1, false, "cannot read chunk 23"},
		{"a front chunk fails", 2, false, "cannot read chunk 2"},
		{"the tick stops them", none, true, "stopped"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		std::string img = dir_ + "/r.img";
		ImageWriter w(img, size);
		ChunkPipeline pipe(w, size, 1, 1);
		std::vector<std::atomic<int>> reads(chunks);
		std::atomic<bool> ticked{false};
		ChunkReads how;
		how.readers = 2;
		how.read = [&](uint64_t off, uint8_t *buf, size_t len) {
			const uint64_t c = off / kImageChunk;
			reads[c]++;
			if (c == k.fail_at)
				fail("cannot read chunk " + std::to_string(c), Exit::failed, EIO);
			// A stop comes while reads are still to do.
			for (int i = 0; k.stop && !ticked && i < 1000; i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			auto b = bytes(c);
			std::memcpy(buf, b.data(), len);
		};
		how.spawn = [](std::function<void()> fn) { return std::thread(std::move(fn)); };
		how.tick = [&](uint64_t) -> std::exception_ptr {
			ticked = true;
			return k.stop ? std::make_exception_ptr(AgentError("stopped", Exit::interrupted, EINTR)) : nullptr;
		};
		uint64_t from_end = 0;
		std::string error;
		try {
			read_chunks(pipe, size, how, &from_end);
		} catch (const AgentError &e) {
			error = e.what();
		}
		EXPECT_EQ(error, k.error);
		for (uint64_t c = 0; c < chunks; c++)
			EXPECT_LE(reads[c].load(), 1) << "chunk " << c << " read twice";
		std::vector<std::string> sums = pipe.finish();
		// With room for one chunk, a buffer not given back leaves none.
		auto buf = std::async(std::launch::async, [&] { return pipe.take_buffer(); });
		const bool lost = buf.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
		EXPECT_FALSE(lost) << "a buffer was lost";
		if (lost)
			pipe.give_back(ChunkBuffer());   // counts it back: the wait ends
		pipe.give_back(buf.get());
		if (*k.error)
			continue;
		EXPECT_EQ(sums, ref);
		for (uint64_t c = 0; c < chunks; c++)
			EXPECT_EQ(reads[c].load(), 1) << "chunk " << c;
		EXPECT_GT(from_end, 0u) << "nothing was read from the end while the pool was full";
		commit_verified(w, img, size, sums);
		std::filesystem::remove(img);
		std::filesystem::remove(meta_path_of(img));
	}
}

TEST_F(ImageTest, PipelineZeroChunkOverABaseCopyClearsTheBaseData)
{
	// In a fresh image a zero chunk is finished as it is handed over; over
	// a copied base it still has to clear what the base had there.
	std::string base = dir_ + "/base.img", next = dir_ + "/next.img";
	ImageMeta bm = make_image(base, 2 * kImageChunk);
	ImageWriter w(next, bm.size);
	w.copy_base(base, bm);
	std::vector<std::string> sums;
	{
		ChunkPipeline pipe(w, bm.size, 2, 2);
		ChunkBuffer buf = pipe.take_buffer();
		std::memset(buf.data(), 0, kImageChunk);
		pipe.submit(1, std::move(buf), kImageChunk);
		sums = pipe.finish();
		EXPECT_EQ(pipe.data_bytes(), 0u);
	}
	std::vector<uint8_t> zeros(kImageChunk, 0), got(kImageChunk);
	EXPECT_EQ(sums[1], Sha256::hex(Sha256::of(zeros.data(), zeros.size())));
	Fd fd(::open(w.temp_path().c_str(), O_RDONLY));
	ASSERT_EQ(pread_all(fd.get(), got.data(), kImageChunk, kImageChunk), 0);
	EXPECT_TRUE(all_zero(got.data(), got.size())) << "the base's data is still in chunk 1";
	ASSERT_EQ(pread_all(fd.get(), got.data(), 4096, 0), 0);
	EXPECT_EQ(got[0], 1) << "chunk 0 is the base's";
}

TEST_F(ImageTest, PipelineFailureReachesReadersAndFinish)
{
	std::string img = dir_ + "/f.img";
	ImageWriter w(img, 2 * kImageChunk);
	ChunkPipeline pipe(w, 2 * kImageChunk, 2, 2);
	// A reader that failed gives its buffer back: nothing waits for it.
	pipe.give_back(pipe.take_buffer());
	ChunkBuffer buf = pipe.take_buffer();
	std::memset(buf.data(), 1, 4096);
	pipe.submit(5, std::move(buf), 4096);   // not a chunk of this image
	EXPECT_THROW(pipe.finish(), AgentError);
	EXPECT_THROW(pipe.take_buffer(), AgentError);
}

TEST_F(ImageTest, WritesGiveTheBytesHolesAndTail)
{
	// Three chunks, the last one ending inside a block. Chunk 0: data,
	// four zero blocks, data. Chunk 1: two bytes inside one block and its
	// last block, handed over from memory off the block size, the second
	// piece also at an offset off it. Chunk 2: data to the last byte.
	const size_t B = 4096;
	const uint64_t size = 2 * kImageChunk + 3 * B + 1536;
	std::vector<uint8_t> want(size, 0);
	for (size_t i = 0; i < kImageChunk; i++)
		want[i] = (i / B >= 5 && i / B < 9) ? 0 : (uint8_t)(1 + i % 251);
	want[kImageChunk + 100 * B + 7] = 0xC1;
	want[kImageChunk + 100 * B + 8] = 0xC2;
	for (size_t i = 0; i < B; i++)
		want[2 * kImageChunk - B + i] = (uint8_t)(i | 1);
	for (uint64_t i = 2 * kImageChunk; i < size; i++)
		want[i] = (uint8_t)(3 + i % 241);

	std::string img = dir_ + "/d.img";
	ImageWriter w(img, size);
	// Where the filesystem takes direct writes, the long aligned runs go so.
	Fd probe(::open((dir_ + "/probe").c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0600));
	EXPECT_EQ(w.writes_direct(), (bool)probe);
	ChunkBuffer buf = ChunkBuffer::make();
	std::memcpy(buf.data(), want.data(), kImageChunk);
	EXPECT_FALSE(w.write(0, buf.data(), kImageChunk));
	std::vector<uint8_t> mid(want.begin() + kImageChunk, want.begin() + 2 * kImageChunk);
	const size_t cut = 50 * B + 512;
	std::vector<uint8_t> odd(cut + 2 * B);
	uint8_t *o = odd.data() + (B - reinterpret_cast<uintptr_t>(odd.data()) % B) % B + 512;
	std::memcpy(o, mid.data(), cut);
	EXPECT_TRUE(w.write(kImageChunk, o, cut));
	std::memcpy(buf.data(), mid.data() + cut, kImageChunk - cut);
	EXPECT_FALSE(w.write(kImageChunk + cut, buf.data(), kImageChunk - cut));
	std::memcpy(buf.data(), want.data() + 2 * kImageChunk, size - 2 * kImageChunk);
	EXPECT_FALSE(w.write(2 * kImageChunk, buf.data(), size - 2 * kImageChunk));

	ImageMeta m;
	m.kind = "full";
	m.device = "sda1";
	m.size = size;
	m.chunk_sums = w.hash_chunks({0, 1, 2});
	m.checksum = tree_checksum(m.chunk_sums);
	w.commit(m);
	EXPECT_EQ(w.writes_direct(), (bool)probe) << "a direct write was refused";
	EXPECT_EQ(verify_image(img, load_image_meta(img)), "");
	Fd fd(::open(img.c_str(), O_RDONLY));
	std::vector<uint8_t> got(size);
	ASSERT_EQ(pread_all(fd.get(), got.data(), size, 0), 0);
	for (uint64_t c = 0; c < 3; c++) {
		uint64_t end = std::min<uint64_t>(size, (c + 1) * kImageChunk);
		EXPECT_TRUE(std::equal(got.begin() + c * kImageChunk, got.begin() + end, want.begin() + c * kImageChunk))
			<< "chunk " << c;
	}
	// The zero blocks stayed holes: chunk 0's and most of chunk 1.
	EXPECT_EQ(::lseek(fd.get(), 0, SEEK_HOLE), (off_t)(5 * B));
	EXPECT_EQ(::lseek(fd.get(), (off_t)(5 * B), SEEK_DATA), (off_t)(9 * B));
	struct stat st;
	ASSERT_EQ(::fstat(fd.get(), &st), 0);
	EXPECT_LT((uint64_t)st.st_blocks * 512, kImageChunk + 8 * B + 4 * B + size - 2 * kImageChunk)
		<< "zero blocks were written out";
}

// Waits up to ten seconds for `done`.
bool eventually(const std::function<bool()> &done)
{
	for (int i = 0; i < 1000 && !done(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	return done();
}

TEST(SyncBehind, SyncsOnceEnoughIsWrittenAndKeepsItsError)
{
	char path[] = "/tmp/zsn-sync-behind-XXXXXX";
	Fd file(::mkstemp(path));
	ASSERT_TRUE(file);
	::unlink(path);
	{
		SyncBehind s(file.get(), 8192);
		s.wrote(4096);
		s.wrote(4096);
		EXPECT_TRUE(eventually([&] { return s.syncs() == 1; }));
		s.wrote(8191);   // short of the next one
		EXPECT_EQ(s.settle(), 0);
		EXPECT_EQ(s.syncs(), 1u);
		s.wrote(1 << 20);   // settled: no more
		EXPECT_EQ(s.syncs(), 1u);
	}
	// A pipe cannot be synced. The file would report that once; the
	// error stays for the writer and the final sync.
	int p[2];
	ASSERT_EQ(::pipe(p), 0);
	Fd rd(p[0]), wr(p[1]);
	SyncBehind s(wr.get(), 1);
	EXPECT_EQ(s.error(), 0);
	s.wrote(1);
	EXPECT_TRUE(eventually([&] { return s.syncs() == 1; }));
	EXPECT_EQ(s.error(), EINVAL);
	EXPECT_EQ(s.settle(), EINVAL);
}

TEST_F(ImageTest, DataIsSyncedBehindTheWritesZerosAreNot)
{
	ChunkBuffer buf = ChunkBuffer::make();
	auto write_chunks = [&](ImageWriter &w, uint64_t first, uint64_t n, int byte) {
		std::memset(buf.data(), byte, kImageChunk);
		for (uint64_t c = first; c < first + n; c++)
			w.write(c * kImageChunk, buf.data(), kImageChunk);
	};
	auto commit = [&](ImageWriter &w, const std::string &img, uint64_t chunks) {
		std::vector<uint64_t> all;
		for (uint64_t c = 0; c < chunks; c++)
			all.push_back(c);
		commit_verified(w, img, chunks * kImageChunk, w.hash_chunks(all));
	};
	// 68 MiB of zeros, then 60 MiB of data: short of a sync behind.
	std::string a = dir_ + "/a.img";
	ImageWriter wa(a, 32 * kImageChunk);
	write_chunks(wa, 0, 17, 0);
	write_chunks(wa, 17, 15, 5);
	commit(wa, a, 32);
	EXPECT_EQ(wa.syncs_behind(), 0u);
	// 68 MiB of data: synced behind once it passed 64 MiB.
	std::string b = dir_ + "/b.img";
	ImageWriter wb(b, 17 * kImageChunk);
	write_chunks(wb, 0, 17, 6);
	EXPECT_TRUE(eventually([&] { return wb.syncs_behind() >= 1; }));
	commit(wb, b, 17);
}

TEST_F(ImageTest, WriteFailureReachesFinishAndLeavesNoFile)
{
	// A file size limit just past the first chunk: the second chunk's
	// write stops short of it, off the block size, and then fails.
	struct sigaction ign = {}, old_sig = {};
	ign.sa_handler = SIG_IGN;
	ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old_sig), 0);
	struct rlimit old_lim;
	ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_lim), 0);
	std::string img = dir_ + "/e.img";
	std::string error;
	int error_no = 0;
	{
		ImageWriter w(img, 3 * kImageChunk);
		struct rlimit lim = old_lim;
		lim.rlim_cur = kImageChunk + 6144;
		ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
		try {
			ChunkPipeline pipe(w, 3 * kImageChunk, 2, 2);
			for (uint64_t c = 0; c < 3; c++) {
				ChunkBuffer buf = pipe.take_buffer();
				std::memset(buf.data(), (int)(c + 1), kImageChunk);
				pipe.submit(c, std::move(buf), kImageChunk);
			}
			pipe.finish();
		} catch (const AgentError &e) {
			error = e.what();
			error_no = e.error_number();
		}
		::setrlimit(RLIMIT_FSIZE, &old_lim);
		EXPECT_TRUE(exists(w.temp_path()));
	}
	::sigaction(SIGXFSZ, &old_sig, nullptr);
	EXPECT_NE(error.find("cannot write the image"), std::string::npos) << error;
	EXPECT_EQ(error_no, EFBIG);
	EXPECT_TRUE(names().empty()) << "the partial image was left behind";
}

} // namespace
