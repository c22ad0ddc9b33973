// Reads of a device by path as a full backup reads a snapshot device:
// direct where the file takes it, cached where it refuses, the same bytes
// either way, from several threads at once.
#include <channel.h>
#include <fsutil.h>
#include <image.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace zsn::agent;

namespace {

class DeviceReaderTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/zsn-reader-test-XXXXXX";
		ASSERT_NE(::mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		path_ = dir_ + "/dev";
		data_.resize(kSize);
		for (size_t i = 0; i < kSize; i++)
			data_[i] = (uint8_t)(i * 7 + i / 4096);
		Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
		ASSERT_TRUE(fd);
		ASSERT_EQ(pwrite_all(fd.get(), data_.data(), data_.size(), 0), 0);
	}
	void TearDown() override
	{
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
	}
	static constexpr size_t kSize = 3 * 1024 * 1024;
	std::string dir_, path_;
	std::vector<uint8_t> data_;
};

TEST_F(DeviceReaderTest, AlignedAndUnalignedReadsGiveTheFileBytes)
{
	std::unique_ptr<SnapshotReader> rd;
	ASSERT_EQ(open_device_reader(path_, kSize, &rd), 0);
	EXPECT_EQ(rd->size_bytes(), kSize);
	EXPECT_GE(rd->concurrent_reads(), 1u);
	ChunkBuffer buf = ChunkBuffer::make();
	struct Case {
		const char *what;
		size_t shift;   // of the buffer from its alignment
		uint64_t off;
		size_t len;
	};
	// A misaligned buffer is refused by direct reads: the reader turns to
	// cached reads for it and for every read after it.
	const Case cases[] = {
		{"aligned", 0, 0, 1 << 20},
		{"aligned, late", 0, 2 << 20, 1 << 20},
		{"misaligned buffer", 8, 4096, 64 * 1024},
		{"aligned after the fallback", 0, 512 * 1024, 1 << 20},
		{"sector-sized pieces", 0, 512, 1536},
	};
	for (const Case &c : cases) {
		uint8_t *p = buf.data() + c.shift;
		std::memset(p, 0xEE, c.len);
		ASSERT_EQ(rd->read(c.off, p, c.len), 0) << c.what;
		EXPECT_EQ(std::memcmp(p, data_.data() + c.off, c.len), 0) << c.what;
	}
	// Past the end: a short read is an error, not a partial chunk.
	EXPECT_EQ(rd->read(kSize - 4096, buf.data(), 8192), EIO);
}

TEST_F(DeviceReaderTest, SeveralReadersAtOnce)
{
	std::unique_ptr<SnapshotReader> rd;
	ASSERT_EQ(open_device_reader(path_, kSize, &rd), 0);
	constexpr size_t kPiece = 256 * 1024;
	std::vector<std::thread> pool;
	std::vector<int> bad(4, 0);
	for (int t = 0; t < 4; t++)
		pool.emplace_back([&, t] {
			ChunkBuffer buf = ChunkBuffer::make();
			for (uint64_t off = t * kPiece; off < kSize; off += 4 * kPiece)
				if (rd->read(off, buf.data(), kPiece) || std::memcmp(buf.data(), data_.data() + off, kPiece))
					bad[t]++;
		});
	for (auto &t : pool)
		t.join();
	EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST_F(DeviceReaderTest, MissingDeviceGivesTheOpenError)
{
	std::unique_ptr<SnapshotReader> rd;
	EXPECT_EQ(open_device_reader(dir_ + "/none", kSize, &rd), ENOENT);
	EXPECT_EQ(rd, nullptr);
}

} // namespace
