// Change records through the control device: what a record says, how a
// fetch waits and is released, and how a fetch fails.
#include "records_fixture.h"

#include <climits>
#include <map>

namespace {

// Adds nothing to RecordsTest but a suite name. The tests share one pattern: writes through a
// session queue records on record_list, record_list_lenght counts them, and a fetch takes them
// from the head through the control device.
class FetchTest : public RecordsTest {};

const char kNoCru[] = "zsn: ERROR: Could not allocate cru.\n";

TEST_F(FetchTest, SizeZeroAnswersAtOnce)
{
	ct_session *cts = new_cts(sda1_);
	writes(cts, 3);

	// A size of zero asks for the state alone: it neither waits nor removes anything, so the three
	// records are still counted after both versions of the request.
	Fetch f = fetch(0);
	EXPECT_EQ(f.rc, 0);
	EXPECT_EQ(f.tracking, 1);
	EXPECT_EQ(f.inqueue, 3);

	// The first version, with no array at all.
	*req1_ = {};
	// Preset to a value the reply never carries here, so reading 1 afterwards proves that the
	// request was written back.
	req1_->tracking = -1;
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_CHANGED_RECORDS, req1_), 0);
	EXPECT_EQ(req1_->tracking, 1);
	EXPECT_EQ(req1_->inqueue, 3);
	EXPECT_EQ(atomic_read(&record_list_lenght), 3);
	EXPECT_EQ(sim::log::count_containing("ERROR"), 0u) << sim::log::dump();
}

TEST_F(FetchTest, RecordsCountSectorsFromTheStartOfTheTrackedDevice)
{
	ct_session *cts = new_cts(sda1_);
	struct Case {
		sector_t disk_sector;
		unsigned int bytes;
		u64 start, count;
	};
	// The start is the disk sector less the partition's start, and the length is rounded up to
	// whole sectors: 3000 - 2048 = 952, and 513 bytes take 2. The clipped write is 16 sectors
	// long, of which the last 8 fall outside the device.
	const Case cases[] = {
		{2056, 4096, 8, 8},
		{2056, 100, 8, 1},
		{2048, 512, 0, 1},
		{3000, 513, 952, 2},
		{2048, 0, 0, 0},   // a flush carries no data: no record
		{kPartStart + kPartSectors - 8, 8192, kPartSectors - 8, 8},   // clipped at the device's end
		{kPartStart + kPartSectors, 1 << 20, 0, 0},   // wholly past it: no record
	};
	size_t recorded = 0;
	for (const Case &c : cases) {
		write(cts, sda1_, c.disk_sector, c.bytes);
		recorded += c.count != 0;
	}

	// Asking for exactly the expected number keeps the fetch from waiting. A record made for one
	// of the empty rows would show up as a remainder in inqueue.
	Fetch f = fetch((int)recorded);
	ASSERT_EQ(f.rc, (long)recorded);
	EXPECT_EQ(f.inqueue, 0) << "a record where the device holds nothing";
	size_t i = 0;
	for (const Case &c : cases) {
		if (!c.count)
			continue;
		EXPECT_EQ(f.recs[i].major, 8u) << i;
		EXPECT_EQ(f.recs[i].minor, 1u) << i;
		EXPECT_EQ(f.recs[i].start_sector, c.start) << i;
		EXPECT_EQ(f.recs[i].num_sectors, c.count) << i;
		i++;
	}
}

// A snapshot device's write names the request's disk and keeps its sector;
// the first version keeps the low 16 bits of each device number.
TEST_F(FetchTest, DeviceNumbersAtFullWidthAndCutInTheFirstVersion)
{
	sim::block::Disk *wide =
		sim::block::create_disk({.name = "wide", .major = 250, .first_minor = 70000, .minors = 1, .sectors = 8192});
	ct_session *cts = new_cts(sda1_);
	// The minor number needs more than 16 bits: 65543 reaches a version 2 reader whole, while the
	// first version keeps 65543 - 65536 = 7.
	cts->dev = MKDEV(259, 65536 + 7);
	write(cts, sda1_, 2050, 1024);
	write(cts, sim::block::whole(wide), 123, 4096, 1);

	auto *arr1 = static_cast<change_record_usr *>(user_alloc(4 * sizeof(change_record_usr)));
	*req1_ = {};
	req1_->size = 1;
	req1_->cru = arr1;
	// This takes only the older of the two records. The one for the wide disk stays at the head,
	// which is why it comes before the newly written one in the version 2 fetch below.
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_GET_CHANGED_RECORDS, req1_), 1);
	EXPECT_EQ(arr1[0].major, 259u);
	EXPECT_EQ(arr1[0].minor, 7u);
	EXPECT_EQ(arr1[0].start_sector, 2u);
	EXPECT_EQ(arr1[0].num_sectors, 2u);
	EXPECT_EQ(req1_->inqueue, 1);

	write(cts, sda1_, 2050, 1024);
	Fetch f = fetch(2);
	ASSERT_EQ(f.rc, 2);
	EXPECT_EQ(f.recs[0].major, 250u);
	EXPECT_EQ(f.recs[0].minor, 70000u);
	EXPECT_EQ(f.recs[0].start_sector, 123u);
	EXPECT_EQ(f.recs[0].num_sectors, 8u);
	EXPECT_EQ(f.recs[1].major, 259u);
	EXPECT_EQ(f.recs[1].minor, 65543u);

	write(cts, sim::block::whole(wide), 5, 512, 1);
	req1_->size = 1;
	ASSERT_EQ(agent_ioctl(ZSN_IOCTL_GET_CHANGED_RECORDS, req1_), 1);
	EXPECT_EQ(arr1[0].major, 250u);
	// 70000 - 65536 leaves 4464.
	EXPECT_EQ(arr1[0].minor, 70000u % 65536u);
	EXPECT_EQ(arr1[0]._pad0, 0u);
	sim::block::destroy_disk(wide);
}

TEST_F(FetchTest, FetchesTakeFromTheHeadInArrivalOrder)
{
	ct_session *cts = new_cts(sda1_);
	writes(cts, 10);
	// The first fetch must take records 0 to 3 and leave the other six in place, so the second
	// continues at record 4 without a gap or a repeat.
	Fetch a = fetch(4);
	ASSERT_EQ(a.rc, 4);
	EXPECT_EQ(a.inqueue, 6);
	Fetch b = fetch(6);
	ASSERT_EQ(b.rc, 6);
	EXPECT_EQ(b.inqueue, 0);
	for (int i = 0; i < 10; i++) {
		const change_record_usr_v2 &r = i < 4 ? a.recs[i] : b.recs[i - 4];
		EXPECT_EQ(r.start_sector, (u64)i * 8) << i;
	}
	EXPECT_TRUE(list_empty(&record_list));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

TEST_F(FetchTest, WaitEndsWithTheWriteThatReachesSize)
{
	ct_session *cts = new_cts(sda1_);
	writes(cts, 1);
	Async &a = fetch_async(3);
	// The fetch has to be asleep with one record of three before more arrive; otherwise it might
	// find all three at once and never test the wake-up.
	ASSERT_TRUE(sleeps(agent2_));

	write(cts, sda1_, 4000, 4096);
	// Gives a fetch that was woken too early the time to finish, so that the check on done can
	// catch it.
	settle();
	EXPECT_FALSE(a.done.load()) << "returned with 2 of 3 records";

	write(cts, sda1_, 5000, 4096);
	ASSERT_TRUE(eventually(a.done));
	a.join();
	const Fetch &f = a.f;
	ASSERT_EQ(f.rc, 3);
	EXPECT_EQ(f.recs[0].start_sector, 0u);
	EXPECT_EQ(f.recs[1].start_sector, 4000u - kPartStart);
	EXPECT_EQ(f.recs[2].start_sector, 5000u - kPartStart);
	EXPECT_EQ(f.inqueue, 0);
	EXPECT_EQ(f.tracking, 1);
}

TEST_F(FetchTest, UnblockEndsAWaitingFetchWithWhatIsQueued)
{
	ct_session *cts = new_cts(sda1_);
	// A release ends the wait whether or not records are queued, with the number found as the
	// result. The second round also needs the first release to be used up, or its fetch would not
	// go to sleep.
	for (int queued : {0, 2}) {
		writes(cts, queued);
		Async &a = fetch_async(5);
		ASSERT_TRUE(sleeps(agent2_)) << queued;
		unblock();
		ASSERT_TRUE(eventually(a.done)) << queued;
		a.join();
		EXPECT_EQ(a.f.rc, queued);
		EXPECT_EQ(a.f.inqueue, 0);
		EXPECT_EQ(atomic_read(&record_list_unblock), 0) << "the fetch must clear the release";
	}
}

TEST_F(FetchTest, UnblockWithNobodyWaitingReleasesOnlyTheNextFetch)
{
	ct_session *cts = new_cts(sda1_);
	// Nobody is waiting, so the release stays pending. The first fetch wants five records, finds
	// one and returns with it instead of sleeping.
	unblock();
	writes(cts, 1);

	Async &first = fetch_async(5);
	ASSERT_TRUE(eventually(first.done)) << "the pending release did not let the fetch through";
	first.join();
	EXPECT_EQ(first.f.rc, 1);

	Async &second = fetch_async(5);
	// The first fetch must have consumed the release, so this one sleeps until it gets its own.
	ASSERT_TRUE(sleeps(agent2_));
	settle();
	EXPECT_FALSE(second.done.load()) << "one release let two fetches through";
	unblock();
	ASSERT_TRUE(eventually(second.done));
	second.join();
	EXPECT_EQ(second.f.rc, 0);
}

// The array is one block of `size` records: a count whose block cannot be
// had fails before any record leaves, and without a kernel warning.
TEST_F(FetchTest, ArrayThatCannotBeAllocatedFailsBeforeTakingRecords)
{
	ct_session *cts = new_cts(sda1_);
	writes(cts, 2);
	struct Case {
		const char *what;
		int version;
		int size;
		bool inject;
	};
	// Negative sizes, products too large for one block and a failing allocator must all end alike:
	// -1, the same message, no warning and both records still queued.
	const Case cases[] = {
		{"negative", 2, -1, false},
		{"most negative", 1, INT_MIN, false},
		{"largest", 2, INT_MAX, false},
		{"largest, first version", 1, INT_MAX, false},
		{"one past the largest block", 2, (int)(KMALLOC_MAX_SIZE / sizeof(change_record_usr_v2)) + 1, false},
		{"allocator fails", 2, 1, true},
	};
	for (const Case &c : cases) {
		sim::log::clear();
		long rc;
		if (c.version == 2) {
			*req_ = {};
			req_->size = c.size;
			req_->cru = arr_;
			// A marker value: if it is still there afterwards, no reply was copied over the
			// request.
			req_->tracking = -7;
			if (c.inject)
				sim::mem::fail_every(sim::mem::Kind::kmalloc);
			rc = agent_ioctl(ZSN_IOCTL_GET_CHANGED_RECORDS_V2, req_);
			// The fault is lifted right after the call, so the next rows and the closing fetch can
			// allocate again.
			sim::mem::clear_faults();
			EXPECT_EQ(req_->tracking, -7) << c.what << ": the request was answered";
		} else {
			*req1_ = {};
			req1_->size = c.size;
			rc = agent_ioctl(ZSN_IOCTL_GET_CHANGED_RECORDS, req1_);
		}
		EXPECT_EQ(rc, -1) << c.what;
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, kNoCru)) << c.what << "\n" << sim::log::dump();
		EXPECT_EQ(sim::log::count_containing("WARNING"), 0u) << c.what << "\n" << sim::log::dump();
		EXPECT_EQ(atomic_read(&record_list_lenght), 2) << c.what;
	}
	// The two records survived every failed attempt and can be fetched without waiting.
	EXPECT_EQ(fetch(2).rc, 2);
}

TEST_F(FetchTest, UnreadableRequestFailsAndTakesNothing)
{
	ct_session *cts = new_cts(sda1_);
	writes(cts, 1);
	for (unsigned int cmd : {ZSN_IOCTL_GET_CHANGED_RECORDS, ZSN_IOCTL_GET_CHANGED_RECORDS_V2}) {
		sim::log::clear();
		// The request address is not readable, so the call fails before a size or an array is
		// known, and the queued record stays.
		EXPECT_EQ(agent_ioctl(cmd, 0x10UL), -1);
		EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Could not copy request from user space."))
			<< sim::log::dump();
	}
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
}

// Records that could not be handed over are gone: every tracked device is
// marked, and the agent hears of it at its next fetch.
TEST_F(FetchTest, ReplyThatCannotBeWrittenDisablesTracking)
{
	ct_session *cts = new_cts(sda1_);
	const std::string disabled = "zsn: INFO: CTS has been disabled 8.0[2048+1048576]\n";

	// The request goes away while the fetch waits, so only its copy back fails.
	auto *own = static_cast<change_recrod_request_v2 *>(agent_->process->mm.map(4096));
	own->size = 2;
	own->cru = arr_;
	Async &a = run_async([this, own](Fetch &f) {
		f.rc = sim::chrdev::ioctl(ctl_, ZSN_IOCTL_GET_CHANGED_RECORDS_V2, reinterpret_cast<unsigned long>(own));
	});
	// Once asleep, the fetch has already copied the request in. Unmapping it earlier would make
	// the first copy fail instead of the one at the end.
	ASSERT_TRUE(sleeps(agent2_));
	agent_->process->mm.unmap(own);
	writes(cts, 2);
	ASSERT_TRUE(eventually(a.done));
	a.join();
	EXPECT_EQ(a.f.rc, -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: Failed to copy crr to user space, change tracking "
						      "is now being disabled.\n"))
		<< sim::log::dump();
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, disabled));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0) << "the records left the queue for good";
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);

	// Now the array: the request is answered, the records are lost.
	start_session(cts);
	writes(cts, 2);
	sim::log::clear();
	*req_ = {};
	req_->size = 2;
	// Here the request itself stays writable and only the array address is bad. The records have
	// left the queue by then, so they are lost although inqueue can still be reported.
	req_->cru = reinterpret_cast<change_record_usr_v2 *>(0x10);
	req_->tracking = -1;
	EXPECT_EQ(agent_ioctl(ZSN_IOCTL_GET_CHANGED_RECORDS_V2, req_), -1);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, "zsn: ERROR: failed to copy cru to user space, change tracking "
						      "is now being disabled.\n"))
		<< sim::log::dump();
	EXPECT_TRUE(sim::log::contains(sim::log::INFO, disabled));
	EXPECT_EQ(req_->inqueue, 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);

	start_session(cts);
	// Restarting the session does not wipe out the loss: the first fetch afterwards reports
	// tracking 0, and that report is given once, so the next one is back to 1.
	EXPECT_EQ(fetch(0).tracking, 0) << "a start hid the records lost in the failed fetch";
	EXPECT_EQ(fetch(0).tracking, 1);
}

// Writers on several tasks and a fetching agent thread: every record comes
// through once, and each writer's records in the order it made them.
TEST_F(FetchTest, ConcurrentRecordersLoseAndDuplicateNothing)
{
	constexpr int kWriters = 4;
	constexpr int kPerWriter = 20000;
	constexpr int kTotal = kWriters * kPerWriter;
	// The writer number goes into bits 32 and up of the sector, so the disk must be larger than 4
	// << 32 sectors or the records would be clipped or dropped.
	sim::block::Disk *big = sim::block::create_disk({.name = "sdb", .major = 8, .first_minor = 16, .sectors = 1ULL << 50});
	ct_session *cts = new_cts(sim::block::whole(big));

	// Joins the writers when an ASSERT leaves the test early; destroying a std::thread that is
	// still joinable would end the program.
	struct Joiner {
		std::vector<std::thread> threads;
		~Joiner()
		{
			for (std::thread &t : threads)
				t.join();
		}
	} writers;
	for (int w = 0; w < kWriters; w++) {
		sim::Task *t = sim::new_process("writer" + std::to_string(w));
		writers.threads.push_back(sim::spawn(t, [cts, big, w] {
			// Each record tells where it came from: the high half of the sector is the writer, the
			// low half its sequence number, and the length is the writer plus one sectors. Writer
			// 2's record 5 starts at (2 << 32) + 5 and is 3 sectors long.
			for (int i = 0; i < kPerWriter; i++)
				write(cts, sim::block::whole(big), ((sector_t)w << 32) | (sector_t)i, 512 * (w + 1));
		}));
	}

	std::map<int, int> next;   // writer -> next sequence number expected
	int received = 0;
	bool ordered = true, sized = true;
	while (received < kTotal) {
		// Never asks for more than is still to come. A larger size in the last round would wait
		// for records nobody writes.
		Fetch f = fetch(std::min(kArrayCap, kTotal - received), agent2_);
		ASSERT_GT(f.rc, 0);
		for (const change_record_usr_v2 &r : f.recs) {
			int w = (int)(r.start_sector >> 32);
			int i = (int)(r.start_sector & 0xffffffffu);
			ASSERT_LT(w, kWriters);
			// A writer's numbers must arrive as 0, 1, 2 and so on. A lost, repeated or swapped
			// record breaks the match, while records of different writers may mix freely.
			ordered &= next[w] == i;
			sized &= r.num_sectors == (u64)(w + 1);
			next[w] = i + 1;
		}
		received += (int)f.rc;
	}
	for (std::thread &t : writers.threads)
		t.join();
	// The threads are already joined, and joining them again in the Joiner's destructor would
	// throw, so the list is emptied.
	writers.threads.clear();
	EXPECT_TRUE(ordered) << "a record was lost, duplicated or reordered";
	EXPECT_TRUE(sized);
	for (int w = 0; w < kWriters; w++)
		EXPECT_EQ(next[w], kPerWriter) << w;
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_TRUE(list_empty(&record_list));
	sim::block::destroy_disk(big);
}

} // namespace
