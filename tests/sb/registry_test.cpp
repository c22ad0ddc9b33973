// The registry of interception records: keys and buckets, sharing,
// reference counts, allocation failures and its own creation and release.
#include "sb_fixture.h"

#include <map>

namespace sbtest {
namespace {

using sim::block::Entry;
using sim::mem::Kind;

// Three whole-disk numbers (major 8, first minors a multiple of 16) whose
// keys fall into one bucket.
std::vector<unsigned int> colliding_minors()
{
	// Groups the minors by expected bucket and returns the first group to reach three. Steps of 16
	// below 2^20 give 65536 candidates; if none collided, the empty result would fail the caller's
	// size check.
	std::map<unsigned int, std::vector<unsigned int>> by_bucket;
	for (unsigned int minor = 0; minor < (1U << 20); minor += 16) {
		auto &v = by_bucket[expected_bucket(8, minor)];
		v.push_back(minor);
		if (v.size() == 3)
			return v;
	}
	return {};
}

TEST_F(SbTest, CollidingDisksAreToldApart)
{
	std::vector<unsigned int> minors = colliding_minors();
	ASSERT_EQ(minors.size(), 3u);
	auto *d1 = make_disk(Entry::multi_queue, 8, minors[0], "sdc1");
	auto *d2 = make_disk(Entry::multi_queue, 8, minors[1], "sdc2");
	auto *d3 = make_disk(Entry::multi_queue, 8, minors[2], "sdc3");
	struct gendisk *g1 = sim::block::gendisk_of(d1), *g2 = sim::block::gendisk_of(d2),
		       *g3 = sim::block::gendisk_of(d3);

	// get_ssb only makes the records here; they enter the registry with set_sb below.
	saved_sb_t *s1 = get_ssb(g1);
	saved_sb_t *s2 = get_ssb(g2);
	ASSERT_NE(s1, nullptr);
	ASSERT_NE(s2, nullptr);
	ASSERT_EQ(set_sb(s1, sim::block::whole(d1), entry_point), 0);
	ASSERT_EQ(set_sb(s2, sim::block::whole(d2), entry_point), 0);

	// Both sit in the one bucket the key names.
	auto bucket = bucket_records(8, minors[0]);
	// Either order is accepted, since the test does not depend on which end of the bucket a new
	// record is linked at.
	ASSERT_EQ(bucket.size(), 2u);
	EXPECT_TRUE((bucket[0] == s1 && bucket[1] == s2) || (bucket[0] == s2 && bucket[1] == s1));

	EXPECT_EQ(find_ssb(g1), s1);
	EXPECT_EQ(find_ssb(g2), s2);
	// The third disk shares the bucket but has no linked record, so a lookup that compared buckets
	// and not keys would wrongly return s1 or s2.
	EXPECT_EQ(find_ssb(g3), nullptr);
	sim::log::clear();
	EXPECT_EQ(get_orig_sb(g3), nullptr);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("Could not find saved submit_bio for device (8," +
							  std::to_string(minors[2]) + ")")))
		<< sim::log::dump();
	saved_sb_t *s3 = get_ssb(g3);
	ASSERT_NE(s3, nullptr);
	EXPECT_NE(s3, s1);
	EXPECT_NE(s3, s2);
	// This record was never linked, so its only reference is the one from get_ssb and a single put
	// ends it.
	put_ssb(s3);

	// Taking one out leaves the other findable.
	EXPECT_EQ(unset_sb(s1), 0);
	EXPECT_EQ(find_ssb(g1), nullptr);
	EXPECT_EQ(find_ssb(g2), s2);
	EXPECT_EQ(get_orig_sb(g2), &sim::block::blk_mq_submit_bio);
	EXPECT_EQ(unset_sb(s2), 0);
	EXPECT_TRUE(bucket_records(8, minors[0]).empty());
	// unset_sb took the records out of the registry but left the references from get_ssb, which
	// are given back here.
	put_ssb(s1);
	put_ssb(s2);
}

TEST_F(SbTest, RecordsAreSharedOnlyWhileLinked)
{
	auto *d = make_disk(Entry::multi_queue);
	struct gendisk *g = sim::block::gendisk_of(d);

	saved_sb_t *a = get_ssb(g);
	saved_sb_t *b = get_ssb(g);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b) << "an unlinked record is nobody else's";
	EXPECT_EQ(a->major, 8);
	EXPECT_EQ(a->minor, 0);
	EXPECT_EQ(atomic_read(&a->users), 0);
	EXPECT_EQ(atomic_read(&a->mapped), 0);
	put_ssb(b);

	ASSERT_EQ(set_sb(a, sim::block::whole(d), entry_point), 0);
	saved_sb_t *shared = get_ssb(g);
	EXPECT_EQ(shared, a);
	grab_ssb(a);
	// The three are the first get_ssb, the second one that found the linked record, and grab_ssb;
	// set_sb takes no reference of its own.
	EXPECT_EQ(atomic_read(&a->count), 3);
	put_ssb(shared);
	put_ssb(a);
	inc_mapped(a);
	inc_mapped(nullptr);
	// One mapping comes from set_sb and one from inc_mapped; the call with a null record adds
	// nothing.
	EXPECT_EQ(atomic_read(&a->mapped), 2);

	// Mappings drop from 2 to 1, which must leave the record linked. Only the second unset_sb
	// below, from 1 to 0, takes it out.
	EXPECT_EQ(unset_sb(a), 0);
	EXPECT_EQ(get_ssb(g), a) << "still linked with one mapping left";
	put_ssb(a);
	EXPECT_EQ(unset_sb(a), 0);
	saved_sb_t *fresh = get_ssb(g);
	ASSERT_NE(fresh, nullptr);
	EXPECT_NE(fresh, a) << "after the restore a new record is made";
	put_ssb(fresh);
	put_ssb(a);
}

TEST_F(SbTest, GetSsbAllocationFailuresLeaveNothing)
{
	auto *d = make_disk(Entry::multi_queue);
	struct gendisk *g = sim::block::gendisk_of(d);
	struct Case {
		// Which allocation inside get_ssb is refused: the first is the record itself, the second
		// its copy of the disk's operations.
		uint64_t nth;
		std::string line;
	};
	const Case cases[] = {
		{1, err("failed to allocate saved_sb, size: " + std::to_string(sizeof(saved_sb_t)) + ".")},
		{2, err("failed to allocate fops for saved_sb, size: " +
			std::to_string(sizeof(struct block_device_operations)) + ".")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.nth);
		uint64_t mark = sim::mem::mark();
		sim::log::clear();
		sim::mem::fail_nth(c.nth);
		EXPECT_EQ(get_ssb(g), nullptr);
		sim::mem::clear_faults();
		auto log = sim::log::entries();
		ASSERT_EQ(log.size(), 1u) << sim::log::dump();
		EXPECT_EQ(log[0].level, sim::log::ERR);
		EXPECT_EQ(log[0].text, c.line);
		// This matters most in the second case, where the record already exists when its copy
		// fails and has to be freed on the way out.
		EXPECT_TRUE(sim::mem::live_since(mark).empty()) << sim::mem::describe(sim::mem::live_since(mark));
		EXPECT_EQ(find_ssb(g), nullptr);
	}

	sim::log::clear();
	EXPECT_EQ(get_ssb(nullptr), nullptr);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR, err("no disk found!")));
}

TEST_F(SbTest, PutSsbKeepsARecordStillInUse)
{
	auto *d = make_disk(Entry::multi_queue);
	struct gendisk *g = sim::block::gendisk_of(d);

	// Users present.
	saved_sb_t *u = get_ssb(g);
	ASSERT_NE(u, nullptr);
	atomic_set(&u->users, 1);
	sim::log::clear();
	// This put gives up the only reference while a user is still counted, so the record must be
	// reported and kept, not freed.
	put_ssb(u);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR,
				       err("freeing of saved submit_bio while users present is not allowed!")));
	EXPECT_EQ(u->major, 8) << "the record must still be there";
	atomic_set(&u->users, 0);
	// The refused put still used up the reference, so one is taken again for the put that really
	// frees the record.
	grab_ssb(u);
	put_ssb(u);

	// Mappings present.
	saved_sb_t *m = get_ssb(g);
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(set_sb(m, sim::block::whole(d), entry_point), 0);
	sim::log::clear();
	put_ssb(m);
	EXPECT_TRUE(sim::log::contains(sim::log::ERR,
				       err("Freeing of saved submit_bio while mapped present is not allowed!")));
	// After the refused put the interception must be intact: the record is findable, the disk
	// still uses the record's operations, and the original entry point can still be had from it.
	EXPECT_EQ(find_ssb(g), m);
	EXPECT_EQ(disk_fops(g), m->fops);
	EXPECT_EQ(get_orig_sb(g), &sim::block::blk_mq_submit_bio);
	// A reference is needed again before the mapping goes, so that the record has a holder through
	// unset_sb and is freed by the last put.
	grab_ssb(m);
	EXPECT_EQ(unset_sb(m), 0);
	put_ssb(m);
}

TEST_F(SbTest, RegistryCreationFailure)
{
	// The registry already exists when the test starts, so it is released first to let
	// init_sb_hash run from nothing.
	free_sb_hash();
	sim::log::clear();
	sim::mem::fail_every(Kind::kmalloc);
	EXPECT_EQ(init_sb_hash(), 1);
	sim::mem::clear_faults();
	EXPECT_EQ(sb_hash, nullptr);
	auto log = sim::log::entries();
	ASSERT_EQ(log.size(), 1u) << sim::log::dump();
	EXPECT_EQ(log[0].level, sim::log::ERR);
	EXPECT_EQ(log[0].text, err("Failed to allocate submit_bio hash, size: " +
				   std::to_string(sizeof(struct list_head)) + "."));
	// A failed creation must not stand in the way of a later one, and this also leaves the
	// registry in place again when the test ends.
	ASSERT_EQ(init_sb_hash(), 0);
	for (unsigned int i = 0; i < SB_HASH_SIZE; i++)
		ASSERT_TRUE(list_empty(&sb_hash[i])) << "bucket " << i;
}

// Unload releases the registry: a record nobody holds any more is freed
// with it, a record still referenced is unlinked and freed by its last put.
TEST_F(SbTest, FreeSbHashReleasesWhatNobodyHolds)
{
	auto *d = make_disk(Entry::multi_queue, 8, 0, "sda");
	auto *e = make_disk(Entry::multi_queue, 8, 16, "sdb");

	saved_sb_t *orphan = get_ssb(sim::block::gendisk_of(d));
	saved_sb_t *held = get_ssb(sim::block::gendisk_of(e));
	ASSERT_NE(orphan, nullptr);
	ASSERT_NE(held, nullptr);
	// The records are linked by add_sb_safe alone, without set_sb, so being linked is what keeps
	// the orphan alive through its put below.
	add_sb_safe(orphan);
	add_sb_safe(orphan); // linking twice links once
	EXPECT_EQ(bucket_records(8, 0).size(), 1u);
	add_sb_safe(held);
	put_ssb(orphan); // kept: still linked
	EXPECT_EQ(search_ssb(sb_key(8, 0)), orphan);

	uint64_t before = sim::mem::outstanding(Kind::kmalloc);
	free_sb_hash();
	EXPECT_EQ(sb_hash, nullptr);
	// The bucket array and the orphan with its copy are gone.
	EXPECT_EQ(sim::mem::outstanding(Kind::kmalloc), before - 3);
	// It must be off its bucket by now, because the bucket array is freed and the last put may not
	// touch it.
	EXPECT_TRUE(list_unlinked(&held->list));
	// A search without a registry has to come back empty instead of following the null array.
	EXPECT_EQ(search_ssb(sb_key(8, 16)), nullptr);
	free_sb_hash(); // a second release does nothing
	put_ssb(held);
}

} // namespace
} // namespace sbtest
