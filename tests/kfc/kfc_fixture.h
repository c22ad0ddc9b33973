// A worker's view of the backing file for the window tests: a model file,
// a staging buffer mapped in the calling task's process, request pages and
// the checks every case ends with (nothing leaked, log captured).
#ifndef TESTS_KFC_FIXTURE_H
#define TESTS_KFC_FIXTURE_H

#include <gtest/gtest.h>

#include <sim/files.h>
#include <sim/log.h>
#include <sim/mem.h>
#include <sim/task.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kfc.h"

namespace kfc_test {

using sim::files::Op;

// The byte a test file holds at an offset, per version, so stale and fresh
// data tell apart.
inline uint8_t pattern(uint64_t off, int version = 0)
{
	return (uint8_t)((off * 7 + (off >> 9) * 13 + version * 101 + 1) & 0xff);
}

class KfcTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset_current_task();
		sim::log::clear();
		mark_ = sim::mem::mark();
	}

	void TearDown() override
	{
		for (auto *h : files_)
			sim::files::remove(h);
		for (void *m : maps_)
			mm().unmap(m);
		for (struct page *p : pages_)
			__free_pages(p, 0);
		auto leaked = sim::mem::live_since(mark_);
		EXPECT_TRUE(leaked.empty()) << sim::mem::describe(leaked);
		if (HasFailure())
			std::fprintf(stderr, "kernel log:\n%s\n", sim::log::dump().c_str());
	}

	sim::UserMemory &mm() { return sim::current_task()->process->mm; }

	// A model file of `len` bytes of pattern(version 0).
	sim::files::HostFile *make_file(uint64_t len, sim::files::FileConfig cfg = {})
	{
		auto *h = sim::files::create(cfg);
		files_.push_back(h);
		std::vector<uint8_t> data(len);
		for (uint64_t i = 0; i < len; i++)
			data[i] = pattern(i);
		if (len)
			sim::files::write_host(h, 0, data.data(), len);
		sim::files::reset_calls(h);
		return h;
	}

	// Staging memory of the worker's process.
	char *map_user(size_t len)
	{
		void *m = mm().map(len);
		maps_.push_back(m);
		return static_cast<char *>(m);
	}
	void unmap_user(char *m)
	{
		mm().unmap(m);
		maps_.erase(std::find(maps_.begin(), maps_.end(), (void *)m));
	}

	static struct user_buffer window(char *addr, int size)
	{
		struct user_buffer ub = {};
		ub.addr = (unsigned long)addr;
		ub.size = size;
		return ub;
	}

	struct page *new_page()
	{
		struct page *p = alloc_pages(GFP_KERNEL, 0);
		EXPECT_NE(p, nullptr);
		pages_.push_back(p);
		return p;
	}

	// A segment of `len` bytes at `off` in a fresh page, filled with the
	// file pattern of `version` for file offset `file_off` (or zeroes).
	struct bio_vec segment(unsigned len, unsigned off = 0, int64_t file_off = -1, int version = 0)
	{
		struct bio_vec bv = {new_page(), len, off};
		uint8_t *d = (uint8_t *)page_address(bv.bv_page) + off;
		for (unsigned i = 0; i < len; i++)
			d[i] = file_off < 0 ? 0 : pattern((uint64_t)file_off + i, version);
		return bv;
	}

	static const uint8_t *bytes(const struct bio_vec &bv)
	{
		return (const uint8_t *)page_address(bv.bv_page) + bv.bv_offset;
	}

	// Index of the first byte of the segment that is not pattern(version)
	// of file offset file_off onwards, or -1 when all match.
	static long mismatch(const struct bio_vec &bv, uint64_t file_off, int version)
	{
		for (unsigned i = 0; i < bv.bv_len; i++)
			if (bytes(bv)[i] != pattern(file_off + i, version))
				return i;
		return -1;
	}

	static long file_mismatch(sim::files::HostFile *h, uint64_t off, size_t len, int version)
	{
		auto data = sim::files::read_back(h, off, len);
		if (data.size() != len)
			return 0;
		for (size_t i = 0; i < len; i++)
			if (data[i] != pattern(off + i, version))
				return (long)i;
		return -1;
	}

	static size_t reads(sim::files::HostFile *h)
	{
		return sim::files::count(h, Op::read) + sim::files::count(h, Op::read_iter);
	}
	static size_t writes(sim::files::HostFile *h)
	{
		return sim::files::count(h, Op::write) + sim::files::count(h, Op::write_iter);
	}
	static std::vector<sim::files::Call> writes_list(sim::files::HostFile *h)
	{
		std::vector<sim::files::Call> w;
		for (auto &c : sim::files::calls(h))
			if (c.op == Op::write || c.op == Op::write_iter)
				w.push_back(c);
		return w;
	}

private:
	uint64_t mark_ = 0;
	std::vector<sim::files::HostFile *> files_;
	std::vector<void *> maps_;
	std::vector<struct page *> pages_;
};

inline std::string fmt_ptr(const void *p)
{
	char b[32];
	std::snprintf(b, sizeof(b), "%p", p);
	return b;
}

} // namespace kfc_test

#endif
