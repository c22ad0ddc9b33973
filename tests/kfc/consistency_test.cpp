// A read through the paired windows never returns bytes older than a
// completed write of the same bytes, whichever window holds what.
#include "kfc_fixture.h"

namespace kfc_test {
namespace {

using sim::files::file_of;

// The worker's two windows over one staging buffer, used the way the worker
// uses them: a transfer goes through the write window when it writes, or
// when it reads bytes the write window wholly holds; else the read window.
class PairedWindows : public KfcTest {
protected:
	void SetUp() override
	{
		KfcTest::SetUp();
		h_ = make_file(16 * 4096);
		char *buf = map_user(3 * 4096);
		rd_ = window(buf, 4096);
		wr_ = window(buf + 4096, 2 * 4096);
		user_buffer_pair(&rd_, &wr_);
	}

	struct user_buffer *pick(int rw, loff_t p, unsigned n)
	{
		if (rw || (wr_.pos != 0 && wr_.file_pos - wr_.pos <= p && p + n <= wr_.file_pos))
			return &wr_;
		return &rd_;
	}

	void put(loff_t p, unsigned n, int version)
	{
		auto bv = segment(n, 0, p, version);
		ASSERT_EQ(bvec_to_file_f_op(1, file_of(h_), pick(1, p, n), &bv, p), (ssize_t)n);
	}

	// Reads [p, p + n) in pieces of `piece` bytes; returns the index of the
	// first byte that is not of its expected version (-1: all are).
	long get(loff_t p, unsigned n, unsigned piece, int (*version_at)(loff_t))
	{
		for (unsigned done = 0; done < n; done += piece) {
			auto bv = segment(piece);
			if (bvec_to_file_f_op(0, file_of(h_), pick(0, p + done, piece), &bv, p + done) != piece)
				return done;
			for (unsigned i = 0; i < piece; i++)
				if (bytes(bv)[i] != pattern(p + done + i, version_at(p + done + i)))
					return done + i;
		}
		return -1;
	}

	sim::files::HostFile *h_ = nullptr;
	struct user_buffer rd_ = {}, wr_ = {};
};

template <int V> int always(loff_t) { return V; }

TEST_F(PairedWindows, SameBlockWrittenTwiceReadsTheLatestEveryTime)
{
	put(0, 4096, 1);
	EXPECT_EQ(get(0, 4096, 4096, always<1>), -1) << "served from the write window";
	put(8 * 4096, 4096, 1); // moves the write window on: block 0 reaches the file
	EXPECT_EQ(get(0, 4096, 512, always<1>), -1) << "read window filled from the file";
	EXPECT_EQ(rd_.pos, 4096);

	put(0, 4096, 2); // overwrites what the read window holds
	EXPECT_EQ(rd_.pos, 0) << "the read window must not keep the replaced bytes";
	put(12 * 4096, 4096, 2); // the second version reaches the file
	const size_t before = reads(h_);
	EXPECT_EQ(get(0, 4096, 512, always<2>), -1) << "stale read window served";
	EXPECT_EQ(reads(h_), before + 1);
	EXPECT_EQ(file_mismatch(h_, 0, 4096, 2), -1);
}

TEST_F(PairedWindows, SectorWriteIntoTheReadWindowIsNotHiddenByIt)
{
	EXPECT_EQ(get(4096, 4096, 512, always<0>), -1);
	put(4096 + 1024, 512, 3);
	put(10 * 4096, 4096, 3); // the sector reaches the file, the window moves on
	auto version = [](loff_t off) { return off >= 5120 && off < 5632 ? 3 : 0; };
	EXPECT_EQ(get(4096, 4096, 512, +version), -1);
}

TEST_F(PairedWindows, ReadPartlyOverlappingTheWriteWindowSeesTheNewBytes)
{
	put(4096, 4096, 2); // dirty in the write window, version 0 in the file
	auto version = [](loff_t off) { return off >= 4096 && off < 8192 ? 2 : 0; };
	// Half before the write window, half inside it: served from the file.
	EXPECT_EQ(get(3584, 1024, 1024, +version), -1);
	// The write window was written back and kept as a clean copy.
	auto w = writes_list(h_);
	ASSERT_EQ(w.size(), 1u);
	EXPECT_EQ(w[0].pos, 4096);
	EXPECT_EQ(w[0].len, 4096u);
	EXPECT_EQ(wr_.pos, 4096);
	EXPECT_EQ(wr_.file_pos, 8192);
	EXPECT_EQ(wr_.dirty, 0);
	EXPECT_EQ(file_mismatch(h_, 4096, 4096, 2), -1);

	// Later reads of the same stretch, from either window, stay current and
	// the clean write window is not written again.
	EXPECT_EQ(get(4096, 512, 512, +version), -1);
	put(14 * 4096, 4096, 4); // clean window dropped, nothing written back
	EXPECT_EQ(writes_list(h_).size(), 1u);
	EXPECT_EQ(get(3584, 4096, 512, +version), -1);
}

} // namespace
} // namespace kfc_test
