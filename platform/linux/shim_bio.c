// SPDX-License-Identifier: GPL-2.0
/* Requests: field accessors, flags, cgroup association and the segment walk
 * of the platform contract over the kernel's struct bio. */
#include <linux/bio.h>
#include <linux/blk-cgroup.h>
#include <linux/blkdev.h>
#include <linux/build_bug.h>
#include <linux/sched.h>

#include "shim.h"

/* The core declares both with the kernel's layout and copies them whole. */
static_assert(sizeof(struct bvec_iter) == 20);
static_assert(sizeof(struct bio_vec) == 16);

sector_t bio_sector(const struct bio *bio)
{
	return bio->bi_iter.bi_sector;
}

void bio_set_sector(struct bio *bio, sector_t sector)
{
	bio->bi_iter.bi_sector = sector;
}

unsigned int bio_size(const struct bio *bio)
{
	return bio->bi_iter.bi_size;
}

void bio_set_size(struct bio *bio, unsigned int size)
{
	bio->bi_iter.bi_size = size;
}

blk_opf_t bio_opf(const struct bio *bio)
{
	return bio->bi_opf;
}

void bio_set_opf(struct bio *bio, blk_opf_t opf)
{
	bio->bi_opf = opf;
}

struct block_device *bio_bdev(const struct bio *bio)
{
	return bio->bi_bdev;
}

struct bio *bio_next(const struct bio *bio)
{
	return bio->bi_next;
}

void bio_set_next(struct bio *bio, struct bio *next)
{
	bio->bi_next = next;
}

bio_end_io_t *bio_end_io(const struct bio *bio)
{
	return bio->bi_end_io;
}

void bio_set_end_io(struct bio *bio, bio_end_io_t *fn)
{
	bio->bi_end_io = fn;
}

void *bio_private(const struct bio *bio)
{
	return bio->bi_private;
}

void bio_set_private(struct bio *bio, void *priv)
{
	bio->bi_private = priv;
}

blk_status_t bio_status(const struct bio *bio)
{
	return bio->bi_status;
}

void bio_set_status(struct bio *bio, blk_status_t status)
{
	bio->bi_status = status;
}

unsigned short bio_vcnt(const struct bio *bio)
{
	return bio->bi_vcnt;
}

struct bio_vec *bio_io_vec(struct bio *bio)
{
	return bio->bi_io_vec;
}

void bio_reset_iter_index(struct bio *bio)
{
	bio->bi_iter.bi_idx = 0;
	bio->bi_iter.bi_bvec_done = 0;
}

/* Plain read-modify-write, as the kernel's own bio_set_flag does. */
bool zsn_bio_flagged(const struct bio *bio, unsigned int bit)
{
	return (bio->bi_flags & (1U << bit)) != 0;
}

void zsn_bio_set_flag(struct bio *bio, unsigned int bit)
{
	bio_set_flag(bio, bit);
}

void zsn_bio_clear_flag(struct bio *bio, unsigned int bit)
{
	bio_clear_flag(bio, bit);
}

void zsn_bio_inc_remaining(struct bio *bio)
{
	bio_inc_remaining(bio);
}

/*
 * bio_associate_blkg_from_css() takes the root group of bi_bdev's queue, so
 * the device the caller names stands in for bi_bdev while it runs. The
 * request is the caller's alone here: nothing else looks at bi_bdev.
 */
void bio_associate_root_blkg(struct bio *bio, struct block_device *bdev)
{
	struct block_device *cur = bio->bi_bdev;

	bio->bi_bdev = bdev;
	bio_associate_blkg_from_css(bio, blkcg_root_css);
	bio->bi_bdev = cur;
}

/* bio_set_dev() with the root group instead of the submitting task's. */
void bio_set_dev_root_blkg(struct bio *bio, struct block_device *bdev)
{
	bio_clear_flag(bio, BIO_REMAPPED);
	if (bio->bi_bdev != bdev)
		bio_clear_flag(bio, BIO_BPS_THROTTLED);
	bio->bi_bdev = bdev;
	bio_associate_blkg_from_css(bio, blkcg_root_css);
}

void bio_get_iter(const struct bio *bio, struct bvec_iter *iter)
{
	*iter = bio->bi_iter;
}

/*
 * One step of bio_for_each_segment. Discards and zeroing writes carry a size
 * but no pages (bi_io_vec may be null): they end the walk at once.
 */
bool bio_iter_segment(struct bio *bio, struct bvec_iter *iter, struct bio_vec *out)
{
	if (!iter->bi_size || bio_no_advance_iter(bio))
		return false;
	*out = bio_iter_iovec(bio, *iter);
	bio_advance_iter_single(bio, iter, out->bv_len);
	return true;
}

struct bio *current_bio_list_head(void)
{
	struct bio_list *lists = current->bio_list;

	return lists ? lists[0].head : NULL;
}
