// Disk and file faults in the middle of the agent scenario (fault_sweep.h):
// the source disk failing the reads that preserve blocks, the backing file's
// filesystem filling up, the backing file failing its reads, the staging
// buffer unmapped under the running worker. Each ends the session in error
// with its reason, the snapshot device then answers with an error, the
// source's writers go on and every write of theirs is on the disk, and the
// stop and the unload still work with nothing left behind.
#include "fault_sweep.h"

#include "sim_fixture.h"

#include <sim/clock.h>

namespace {

struct DiskFault {
	const char *name;
	const char *reason;   // the session's error
	std::function<void(sweep::Hooks *)> arm;
};

void PrintTo(const DiskFault &f, std::ostream *os) { *os << f.name; }

class DiskFaults : public SimTest, public ::testing::WithParamInterface<DiskFault> {};

TEST_P(DiskFaults, SessionFailsWithItsReasonAndTheSourceKeepsItsWrites)
{
	sim::clock::set_scale(1000);
	sweep::Hooks h;
	GetParam().arm(&h);
	sweep::Outcome o = sweep::run(h);
	ASSERT_FALSE(o.stuck) << "the unload could not stop the session:\n" << o.log;

	EXPECT_EQ(o.start_rc, 0) << o.log;
	EXPECT_EQ(o.session_error, GetParam().reason) << sweep::describe(o) << "\n" << o.log;
	EXPECT_EQ(o.read_after_error, -5) << "the failed session's snapshot device must answer with an error";
	EXPECT_GT(o.snapshot_read_errors + o.snapshot_write_errors, 0u) << sweep::describe(o);
	EXPECT_TRUE(o.logged_error) << o.log;
	// What must hold whatever failed.
	EXPECT_EQ(o.source_write_errors, 0u) << sweep::describe(o);
	EXPECT_TRUE(o.wrong.empty()) << sweep::describe(o) << "\n" << o.log;
	EXPECT_EQ(o.stop_rc, 0) << o.log;
	EXPECT_EQ(o.unload_rc, 0) << o.log;
	EXPECT_EQ(o.worker_rc, 0) << o.log;
	EXPECT_TRUE(o.leaks.empty()) << o.leaks;
}

// Every source block the writers touch (the first quarter of the
// partition), from the disk's first sector of the partition on.
constexpr sector_t kWrittenSectors = sweep::detail::kWriteBlocks * sweep::detail::kPerBlock;

INSTANTIATE_TEST_SUITE_P(
	Faults, DiskFaults,
	::testing::Values(
		DiskFault{"source_read_errors_during_copies", "COPY BLOCK READ ERROR",
			  [](sweep::Hooks *h) {
				  h->writing = [](sim::block::Disk *disk, sim::files::HostFile *) {
					  sim::block::fail_reads(disk, sweep::detail::kPartStart, kWrittenSectors);
				  };
			  }},
		DiskFault{"backing_file_out_of_space", "FILE IO ERROR",
			  [](sweep::Hooks *h) {
				  // Two chunks' worth, then the filesystem is full.
				  h->writing = [](sim::block::Disk *, sim::files::HostFile *f) {
					  sim::files::set_space(f, 2 * 131072);
				  };
			  }},
		DiskFault{"backing_file_read_errors", "FILE IO ERROR",
			  [](sweep::Hooks *h) {
				  h->writing = [](sim::block::Disk *, sim::files::HostFile *f) {
					  sim::files::fail_reads(f, 0, 1LL << 40);
				  };
			  }},
		DiskFault{"staging_buffer_unmapped", "FILE IO ERROR",
			  [](sweep::Hooks *h) {
				  // A file that takes no pages: every transfer goes through
				  // the staging buffer.
				  h->backing.read_iter = false;
				  h->backing.write_iter = false;
				  h->unmap_staging_mid_run = true;
			  }}),
	[](const ::testing::TestParamInfo<DiskFault> &i) { return std::string(i.param.name); });

} // namespace
