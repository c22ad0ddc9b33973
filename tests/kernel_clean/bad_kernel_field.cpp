// expect: incomplete type
// Reaching into an opaque kernel structure instead of using an accessor.
#include <zsnplat/platform.h>
sector_t f(struct bio *bio) { return bio->bi_iter.bi_sector; }
