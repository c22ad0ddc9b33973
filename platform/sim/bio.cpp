// Requests of the model: allocation from bio sets with the kernel's mempool
// reserve and rescuer, segments, clone, split, chain and the remaining-count
// completion.
#include "block_internal.h"

#include <sim/clock.h>
#include <sim/context.h>
#include <sim/mem.h>
#include <sim/task.h>
#include <zsnplat/printk.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

using sim::block::Blkg;
using sim::block::BioSetImpl;
namespace detail = sim::block::detail;

namespace sim::block {

// A bio set: the kernel's bio_set with its bio mempool. `reserve` holds the
// preallocated elements the pool falls back on when the allocator fails.
struct BioSetImpl {
	std::mutex lock;
	std::condition_variable cv;
	std::vector<void *> reserve;
	unsigned int min_nr = 0;
	unsigned int front_pad = 0;
	bool need_bvecs = false;
	size_t outstanding = 0;          // requests handed out and not freed
	bool counted = false;            // the pool is a counted allocation
	bool warned_wait = false;

	// BIOSET_NEED_RESCUER: a thread of its own that submits what a task
	// blocked in this set's allocator had queued (the kernel's
	// rescue_workqueue and rescue_list).
	bool has_rescuer = false;
	std::thread rescuer;
	std::condition_variable rescue_cv;
	struct bio_list rescue_list = {nullptr, nullptr};
	bool rescuer_stop = false;
};

} // namespace sim::block

namespace {

constexpr uint64_t kBioSetMagic = 0x62696f7365742121ULL;

struct BioSetStorage {
	uint64_t magic;
	BioSetImpl *impl;
};
static_assert(sizeof(BioSetStorage) <= sizeof(struct bio_set), "bio_set storage too small");
static_assert(alignof(BioSetStorage) <= alignof(struct bio_set), "bio_set storage misaligned");

std::mutex sets_lock;                // constant-initialised: safe before main
std::set<BioSetImpl *> *live_sets;   // guarded by sets_lock

BioSetStorage *storage_of(struct bio_set *bs) { return reinterpret_cast<BioSetStorage *>(bs); }

bool is_live(BioSetImpl *impl)
{
	return live_sets && live_sets->count(impl) != 0;
}

size_t element_size(const BioSetImpl *impl) { return impl->front_pad + sizeof(struct bio); }

BioSetImpl *make_set(unsigned int pool_size, unsigned int front_pad, bool need_bvecs)
{
	auto *impl = new BioSetImpl;
	impl->min_nr = pool_size;
	impl->front_pad = front_pad;
	impl->need_bvecs = need_bvecs;
	for (unsigned int i = 0; i < pool_size; i++)
		impl->reserve.push_back(std::malloc(element_size(impl)));
	return impl;
}

void rescue_work(BioSetImpl *impl)
{
	std::unique_lock<std::mutex> g(impl->lock);
	for (;;) {
		impl->rescue_cv.wait(g, [&] { return impl->rescuer_stop || !bio_list_empty(&impl->rescue_list); });
		if (bio_list_empty(&impl->rescue_list))
			return;
		struct bio *bio = bio_list_pop(&impl->rescue_list);
		g.unlock();
		submit_bio_noacct(bio);
		g.lock();
	}
}

void start_rescuer(BioSetImpl *impl)
{
	impl->has_rescuer = true;
	sim::Task *worker = sim::new_process("bioset", nullptr);
	impl->rescuer = sim::spawn(worker, [impl] { rescue_work(impl); });
}

void destroy_set(BioSetImpl *impl)
{
	if (impl->has_rescuer) {
		{
			std::lock_guard<std::mutex> g(impl->lock);
			impl->rescuer_stop = true;
			impl->rescue_cv.notify_all();
		}
		impl->rescuer.join();
	}
	for (void *raw : impl->reserve)
		std::free(raw);
	delete impl;
}

void list_append(struct bio_list *to, struct bio_list *from)
{
	while (struct bio *b = bio_list_pop(from))
		bio_list_add(to, b);
}

// punt_bios_to_rescuer: what the task queued from this set goes to the
// rescuer, whatever else was queued stays, in order. Only this set's
// requests: another set's could need this very allocator to progress.
void punt_to_rescuer(BioSetImpl *impl, struct bio_set *bs)
{
	sim::Task *task = sim::current_task();
	struct bio_list punt, keep;
	bio_list_init(&punt);
	for (int i = 0; i < 2; i++) {
		bio_list_init(&keep);
		while (struct bio *b = bio_list_pop(&task->bio_list[i]))
			bio_list_add(b->bi_pool == bs ? &punt : &keep, b);
		task->bio_list[i] = keep;
	}
	std::lock_guard<std::mutex> g(impl->lock);
	list_append(&impl->rescue_list, &punt);
	impl->rescue_cv.notify_all();
}

bool task_has_queued(const sim::Task *task)
{
	return task->bio_list && (!bio_list_empty(&task->bio_list[0]) || !bio_list_empty(&task->bio_list[1]));
}

// fs_bio_set is set up on first use, so nothing depends on the order of
// static initialisation.
BioSetImpl *impl_of(struct bio_set *bs, const char *what)
{
	BioSetStorage *st = storage_of(bs);
	std::lock_guard<std::mutex> g(sets_lock);
	if (st->magic == kBioSetMagic && is_live(st->impl))
		return st->impl;
	if (bs == &fs_bio_set) {
		if (!live_sets)
			live_sets = new std::set<BioSetImpl *>;
		BioSetImpl *impl = make_set(BIO_POOL_SIZE, 0, true);
		live_sets->insert(impl);
		st->impl = impl;
		st->magic = kBioSetMagic;
		return impl;
	}
	sim::bug("%s: bio_set %p was never initialised (bioset_init)", what, (void *)bs);
}

unsigned short vec_slab_size(unsigned short nr)
{
	if (nr <= BIO_INLINE_VECS)
		return BIO_INLINE_VECS;
	if (nr <= 16)
		return 16;
	if (nr <= 64)
		return 64;
	if (nr <= 128)
		return 128;
	return BIO_MAX_VECS;
}

// mempool_alloc: the allocator first, then the reserve; with
// __GFP_DIRECT_RECLAIM it waits for an element to come back instead of
// failing, as the kernel's mempool does.
void *pool_alloc(BioSetImpl *impl, gfp_t gfp, const void *site)
{
	for (;;) {
		if (sim::mem::admit(sim::mem::Kind::bio, site)) {
			void *raw = std::malloc(element_size(impl));
			std::lock_guard<std::mutex> g(impl->lock);
			impl->outstanding++;
			return raw;
		}
		std::unique_lock<std::mutex> g(impl->lock);
		if (!impl->reserve.empty()) {
			void *raw = impl->reserve.back();
			impl->reserve.pop_back();
			impl->outstanding++;
			return raw;
		}
		if (!(gfp & __GFP_DIRECT_RECLAIM))
			return nullptr;
		if (!impl->warned_wait) {
			impl->warned_wait = true;
			std::fprintf(stderr,
				     "sim: bio_alloc_bioset waits for a free request: pool empty and the allocator fails\n");
		}
		// io_schedule_timeout(5*HZ), on model time.
		impl->cv.wait_for(g, sim::clock::host_duration(5ULL * 1000 * 1000 * 1000));
	}
}

void init_bio(struct bio *bio, struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf,
	      struct bio_set *bs)
{
	new (bio) struct bio();
	bio->bi_bdev = bdev;
	bio->bi_opf = opf;
	bio->__bi_remaining.store(1);
	bio->bi_pool = bs;
	bio->sim_magic = detail::kBioMagic;
	if (nr_vecs > BIO_INLINE_VECS) {
		unsigned short n = vec_slab_size(nr_vecs);
		bio->sim_heap_vecs = new struct bio_vec[n]();
		bio->bi_io_vec = bio->sim_heap_vecs;
		bio->bi_max_vecs = n;
	} else if (nr_vecs) {
		bio->bi_io_vec = bio->bi_inline_vecs;
		bio->bi_max_vecs = BIO_INLINE_VECS;
	}
	if (bdev) {
		bio->bi_blkg = detail::root_blkg_of(bdev);
		detail::blkg_get(bio->bi_blkg);
	}
}

struct bio *alloc_from(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp,
		       struct bio_set *bs, const void *site)
{
	BioSetImpl *impl = impl_of(bs, "bio_alloc_bioset");
	if (!impl->need_bvecs && nr_vecs > 0) {
		// The kernel warns once and fails: a set without BIOSET_NEED_BVECS
		// serves only clones.
		_printk(KERN_WARNING "WARNING: bio_alloc_bioset: %u vecs from a bio_set without bvecs\n", nr_vecs);
		return nullptr;
	}
	if (nr_vecs > BIO_MAX_VECS)
		return nullptr;
	if (gfp & __GFP_DIRECT_RECLAIM)
		sim::might_sleep("bio_alloc_bioset");
	// Inside a submit_bio entry point what this task allocated earlier is
	// still queued, so waiting for the pool could wait on ourselves: first
	// try without waiting, then hand the queued requests to the rescuer.
	gfp_t saved = gfp;
	if (impl->has_rescuer && task_has_queued(sim::current_task()))
		gfp &= ~__GFP_DIRECT_RECLAIM;
	void *raw = pool_alloc(impl, gfp, site);
	if (!raw && gfp != saved) {
		punt_to_rescuer(impl, bs);
		raw = pool_alloc(impl, saved, site);
	}
	if (!raw)
		return nullptr;
	auto *bio = reinterpret_cast<struct bio *>(static_cast<char *>(raw) + impl->front_pad);
	if (reinterpret_cast<uintptr_t>(bio) % alignof(struct bio))
		sim::bug("bio_alloc_bioset: front_pad %u leaves the request misaligned", impl->front_pad);
	init_bio(bio, bdev, nr_vecs, opf, bs);
	sim::mem::track(sim::mem::Kind::bio, bio, sizeof(struct bio), site);
	return bio;
}

unsigned int vecs_valid(const struct bio *bio)
{
	return bio_flagged(bio, BIO_CLONED) ? bio->sim_vecs_valid : bio->bi_vcnt;
}

// bio_alloc_clone: a request without vecs of its own that shares the
// source's segments and position. The partition offset counts as applied
// only when the clone stays on the source's device.
struct bio *clone_from(struct block_device *bdev, struct bio *src, gfp_t gfp, struct bio_set *bs, const void *site)
{
	struct bio *clone = alloc_from(bdev, 0, src->bi_opf, gfp, bs, site);
	if (!clone)
		return nullptr;
	bio_set_flag(clone, BIO_CLONED);
	if (bdev == src->bi_bdev && bio_flagged(src, BIO_REMAPPED))
		bio_set_flag(clone, BIO_REMAPPED);
	clone->bi_iter = src->bi_iter;
	clone->bi_io_vec = src->bi_io_vec;
	clone->sim_vecs_valid = (unsigned short)vecs_valid(src);
	return clone;
}

void bio_free(struct bio *bio)
{
	struct bio_set *bs = bio->bi_pool;
	BioSetImpl *impl = impl_of(bs, "bio_put");
	detail::bio_uninit(bio);
	delete[] bio->sim_heap_vecs;
	sim::mem::untrack(bio);
	bio->~bio();
	bio->sim_magic = detail::kBioFreed;
	void *raw = reinterpret_cast<char *>(bio) - impl->front_pad;
	std::lock_guard<std::mutex> g(impl->lock);
	impl->outstanding--;
	if (impl->reserve.size() < impl->min_nr) {
		impl->reserve.push_back(raw);
		impl->cv.notify_all();
	} else {
		std::free(raw);
	}
}

bool no_advance_iter(const struct bio *bio)
{
	unsigned int op = bio->bi_opf & REQ_OP_MASK;
	return op == REQ_OP_DISCARD || op == REQ_OP_WRITE_ZEROES || op == 5 /* secure erase */;
}

void bvec_advance(const struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
	if (bytes > iter->bi_size)
		sim::bug("request %p: advance of %u bytes past its end (%u left)", (const void *)bio, bytes,
			 iter->bi_size);
	iter->bi_size -= bytes;
	bytes += iter->bi_bvec_done;
	unsigned int idx = iter->bi_idx;
	unsigned int valid = vecs_valid(bio);
	while (bytes && idx < valid && bytes >= bio->bi_io_vec[idx].bv_len) {
		bytes -= bio->bi_io_vec[idx].bv_len;
		idx++;
	}
	iter->bi_idx = idx;
	iter->bi_bvec_done = bytes;
}

void advance(struct bio *bio, unsigned int bytes)
{
	if (!bytes)
		return;
	bio->bi_iter.bi_sector += bytes >> SECTOR_SHIFT;
	if (no_advance_iter(bio)) {
		if (bytes > bio->bi_iter.bi_size)
			sim::bug("request %p: advance past its end", (void *)bio);
		bio->bi_iter.bi_size -= bytes;
	} else {
		bvec_advance(bio, &bio->bi_iter, bytes);
	}
}

void chain_endio(struct bio *bio);

// The child's error becomes the parent's unless the parent already has one;
// the child is freed and the parent is what completes next.
struct bio *chain_put(struct bio *bio)
{
	struct bio *parent = static_cast<struct bio *>(bio->bi_private);
	detail::check_bio(parent, "bio_chain completion (parent)");
	if (bio->bi_status && !parent->bi_status)
		parent->bi_status = bio->bi_status;
	bio_put(bio);
	return parent;
}

void chain_endio(struct bio *bio) { bio_endio(chain_put(bio)); }

unsigned int page_order(struct page *page)
{
	return reinterpret_cast<sim::mem::Page *>(page)->order;
}

} // namespace

// ---- internals shared with the rest of the block model ---------------------

namespace sim::block::detail {

void blkg_get(Blkg *blkg) { blkg->refcnt.fetch_add(1); }

void blkg_put(Blkg *blkg)
{
	long left = blkg->refcnt.fetch_sub(1) - 1;
	if (left < 0)
		sim::bug("blkg %p: reference count went below zero", (void *)blkg);
	if (left == 0)
		delete blkg;
}

Blkg *root_blkg_of(struct block_device *bdev)
{
	if (!bdev->bd_disk || !bdev->bd_disk->queue)
		sim::bug("block device %p has no queue", (void *)bdev);
	return bdev->bd_disk->queue->root_blkg;
}

void bio_uninit(struct bio *bio)
{
	if (bio->bi_blkg) {
		blkg_put(bio->bi_blkg);
		bio->bi_blkg = nullptr;
	}
}

void check_bio(const struct bio *bio, const char *what)
{
	if (!bio)
		sim::bug("%s: null request", what);
	if (bio->sim_magic == kBioFreed)
		sim::bug("%s: request %p used after it was freed", what, (const void *)bio);
	if (bio->sim_magic != kBioMagic)
		sim::bug("%s: %p is not a request", what, (const void *)bio);
}

unsigned int bio_sectors(const struct bio *bio) { return bio->bi_iter.bi_size >> SECTOR_SHIFT; }

bool bio_has_data(const struct bio *bio) { return bio->bi_iter.bi_size && !no_advance_iter(bio); }

void bio_advance(struct bio *bio, unsigned int bytes) { advance(bio, bytes); }

struct bio *alloc_model_bio(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf)
{
	// The kernel's own requests: admitted like any other, but from the
	// shared pool with a sleeping mask, so they wait rather than fail.
	return alloc_from(bdev, nr_vecs, opf, GFP_NOIO, &fs_bio_set, __builtin_return_address(0));
}

} // namespace sim::block::detail

// ---- the contract ----------------------------------------------------------

struct bio_set fs_bio_set;

extern "C" {

sector_t bio_sector(const struct bio *bio) { return bio->bi_iter.bi_sector; }
void bio_set_sector(struct bio *bio, sector_t sector) { bio->bi_iter.bi_sector = sector; }
unsigned int bio_size(const struct bio *bio) { return bio->bi_iter.bi_size; }
void bio_set_size(struct bio *bio, unsigned int size) { bio->bi_iter.bi_size = size; }
blk_opf_t bio_opf(const struct bio *bio) { return bio->bi_opf; }
void bio_set_opf(struct bio *bio, blk_opf_t opf) { bio->bi_opf = opf; }
struct block_device *bio_bdev(const struct bio *bio) { return bio->bi_bdev; }
struct bio *bio_next(const struct bio *bio) { return bio->bi_next; }
void bio_set_next(struct bio *bio, struct bio *next) { bio->bi_next = next; }
bio_end_io_t bio_end_io(const struct bio *bio) { return bio->bi_end_io; }
void bio_set_end_io(struct bio *bio, bio_end_io_t fn) { bio->bi_end_io = fn; }
void *bio_private(const struct bio *bio) { return bio->bi_private; }
void bio_set_private(struct bio *bio, void *priv) { bio->bi_private = priv; }
blk_status_t bio_status(const struct bio *bio) { return bio->bi_status; }
void bio_set_status(struct bio *bio, blk_status_t status) { bio->bi_status = status; }
unsigned short bio_vcnt(const struct bio *bio) { return bio->bi_vcnt; }
struct bio_vec *bio_io_vec(struct bio *bio) { return bio->bi_io_vec; }

void bio_reset_iter_index(struct bio *bio)
{
	bio->bi_iter.bi_idx = 0;
	bio->bi_iter.bi_bvec_done = 0;
}

// The kernel changes these bits with plain stores, and a chained parent's
// flags are read by a piece's completion while its submitter still works
// on the parent. Atomic bit operations give the model the same outcome
// without a data race of its own.
bool zsn_bio_flagged(const struct bio *bio, unsigned int bit)
{
	return (__atomic_load_n(&bio->bi_flags, __ATOMIC_RELAXED) & (1U << bit)) != 0;
}
void zsn_bio_set_flag(struct bio *bio, unsigned int bit) { __atomic_fetch_or(&bio->bi_flags, 1U << bit, __ATOMIC_RELAXED); }
void zsn_bio_clear_flag(struct bio *bio, unsigned int bit)
{
	__atomic_fetch_and(&bio->bi_flags, ~(1U << bit), __ATOMIC_RELAXED);
}

void zsn_bio_inc_remaining(struct bio *bio)
{
	bio_set_flag(bio, BIO_CHAIN);
	bio->__bi_remaining.fetch_add(1);
}

void bio_associate_root_blkg(struct bio *bio, struct block_device *bdev)
{
	Blkg *root = detail::root_blkg_of(bdev);
	detail::blkg_get(root);
	if (bio->bi_blkg)
		detail::blkg_put(bio->bi_blkg);
	bio->bi_blkg = root;
}

// As bio_set_dev: a new device means the partition offset must be applied
// again on submission, then the association moves to the new queue.
void bio_set_dev_root_blkg(struct bio *bio, struct block_device *bdev)
{
	bio_clear_flag(bio, BIO_REMAPPED);
	bio->bi_bdev = bdev;
	bio_associate_root_blkg(bio, bdev);
}

void bio_get_iter(const struct bio *bio, struct bvec_iter *iter) { *iter = bio->bi_iter; }

// One single-page segment per call, as bio_for_each_segment yields them. For
// a higher-order page the segment keeps the head page with an offset past
// its first 4 KiB (the model has no struct page per tail page).
bool bio_iter_segment(struct bio *bio, struct bvec_iter *iter, struct bio_vec *out)
{
	if (!iter->bi_size || no_advance_iter(bio))
		return false;
	unsigned int valid = vecs_valid(bio);
	if (iter->bi_idx >= valid)
		sim::bug("bio_iter_segment: request %p has %u bytes left but only %u segments", (void *)bio,
			 iter->bi_size, valid);
	const struct bio_vec *bv = &bio->bi_io_vec[iter->bi_idx];
	unsigned int off = bv->bv_offset + iter->bi_bvec_done;
	unsigned int len = std::min(bv->bv_len - iter->bi_bvec_done, iter->bi_size);
	len = std::min<unsigned int>(len, PAGE_SIZE - (off % PAGE_SIZE));
	out->bv_page = bv->bv_page;
	out->bv_offset = off;
	out->bv_len = len;
	bvec_advance(bio, iter, len);
	return true;
}

struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp,
			     struct bio_set *bs)
{
	return alloc_from(bdev, nr_vecs, opf, gfp, bs, __builtin_return_address(0));
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off)
{
	detail::check_bio(bio, "bio_add_page");
	if (bio_flagged(bio, BIO_CLONED))
		sim::bug("bio_add_page: request %p is a clone; its segments are its source's", (void *)bio);
	if (bio->bi_iter.bi_size > U32_MAX_ZSN - len)
		return 0;
	if ((unsigned long)off + len > (PAGE_SIZE << page_order(page)))
		sim::bug("bio_add_page: %u bytes at offset %u run past the page", len, off);
	if (bio->bi_vcnt > 0) {
		struct bio_vec *last = &bio->bi_io_vec[bio->bi_vcnt - 1];
		if (last->bv_page == page && last->bv_offset + last->bv_len == off) {
			last->bv_len += len;
			bio->bi_iter.bi_size += len;
			return (int)len;
		}
	}
	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;
	struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt++];
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = off;
	bio->bi_iter.bi_size += len;
	return (int)len;
}

struct bio *bio_alloc_clone(struct block_device *bdev, struct bio *bio_src, gfp_t gfp, struct bio_set *bs)
{
	detail::check_bio(bio_src, "bio_alloc_clone");
	return clone_from(bdev, bio_src, gfp, bs, __builtin_return_address(0));
}

void bio_put(struct bio *bio)
{
	detail::check_bio(bio, "bio_put");
	if (!bio->bi_pool)
		sim::bug("bio_put: request %p has no pool", (void *)bio);
	bio_free(bio);
}

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
	detail::check_bio(bio, "bio_split");
	if (sectors <= 0)
		sim::bug("kernel BUG in bio_split: sectors %d <= 0", sectors);
	if ((unsigned int)sectors >= detail::bio_sectors(bio))
		sim::bug("kernel BUG in bio_split: sectors %d >= the request's %u", sectors, detail::bio_sectors(bio));
	struct bio *split = clone_from(bio->bi_bdev, bio, gfp, bs, __builtin_return_address(0));
	if (!split)
		return nullptr;
	split->bi_iter.bi_size = (unsigned int)sectors << SECTOR_SHIFT;
	advance(bio, split->bi_iter.bi_size);
	return split;
}

void bio_chain(struct bio *bio, struct bio *parent)
{
	detail::check_bio(bio, "bio_chain");
	detail::check_bio(parent, "bio_chain (parent)");
	if (bio->bi_private || bio->bi_end_io)
		sim::bug("kernel BUG in bio_chain: the child already has bi_private or bi_end_io");
	bio->bi_private = parent;
	bio->bi_parent = parent;
	bio->bi_end_io = chain_endio;
	bio_inc_remaining(parent);
}

void bio_endio(struct bio *bio)
{
	for (;;) {
		detail::check_bio(bio, "bio_endio");
		if (bio_flagged(bio, BIO_CHAIN)) {
			int left = bio->__bi_remaining.fetch_sub(1) - 1;
			if (left < 0)
				sim::bug("kernel BUG in bio_endio: request %p completed more often than its remaining count",
					 (void *)bio);
			if (left > 0)
				return;
			bio_clear_flag(bio, BIO_CHAIN);
		}
		// A chained child completes into its parent in this loop, not by
		// recursion, so long chains do not grow the stack.
		if (bio->bi_end_io == chain_endio) {
			bio = chain_put(bio);
			continue;
		}
		detail::bio_uninit(bio);
		if (bio->bi_end_io)
			bio->bi_end_io(bio);
		return;
	}
}

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags)
{
	sim::might_sleep("bioset_init");
	const void *site = __builtin_return_address(0);
	BioSetStorage *st = storage_of(bs);
	{
		std::lock_guard<std::mutex> g(sets_lock);
		if (st->magic == kBioSetMagic && is_live(st->impl))
			sim::bug("bioset_init: bio_set %p is already initialised", (void *)bs);
	}
	if (!sim::mem::admit(sim::mem::Kind::other, site, "bio_set"))
		return -ENOMEM;
	BioSetImpl *impl = make_set(pool_size, front_pad, (flags & BIOSET_NEED_BVECS) != 0);
	impl->counted = true;
	if (flags & BIOSET_NEED_RESCUER)
		start_rescuer(impl);
	sim::mem::track(sim::mem::Kind::other, impl, pool_size * (front_pad + sizeof(struct bio)), site, "bio_set");
	std::lock_guard<std::mutex> g(sets_lock);
	if (!live_sets)
		live_sets = new std::set<BioSetImpl *>;
	live_sets->insert(impl);
	st->impl = impl;
	st->magic = kBioSetMagic;
	return 0;
}

void bioset_exit(struct bio_set *bs)
{
	BioSetStorage *st = storage_of(bs);
	BioSetImpl *impl;
	{
		std::lock_guard<std::mutex> g(sets_lock);
		if (st->magic != kBioSetMagic || !is_live(st->impl))
			return;   // never initialised (zeroed): nothing to do
		impl = st->impl;
		{
			std::lock_guard<std::mutex> g2(impl->lock);
			if (impl->outstanding)
				sim::bug("bioset_exit: %zu requests of bio_set %p are still allocated", impl->outstanding,
					 (void *)bs);
		}
		live_sets->erase(impl);
		st->magic = 0;
		st->impl = nullptr;
	}
	if (impl->counted)
		sim::mem::untrack(impl);
	destroy_set(impl);
}

} // extern "C"
