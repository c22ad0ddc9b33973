/*
 * The guest benchmark's small helper (static, so the initramfs needs
 * nothing more for it):
 *
 *   benchtool now                 monotonic clock, nanoseconds
 *   benchtool extents FILE        FILE's extents: "DEVICE_BYTE LENGTH" per line
 *   benchtool largest FILE CAP    the largest extent, cut to CAP bytes: "DEVICE_BYTE LENGTH"
 *   benchtool iolog FILE IOLOG    the 4 KiB device blocks the writes of a fio
 *                                 iolog (version 2) to FILE landed on, one a line
 *   benchtool journal JOURNAL     the 4 KiB device blocks named by the change
 *                                 ranges a zsnctl journal holds after its last
 *                                 snapshot-end entry, one a line
 *
 * Blocks are printed in no particular order and may repeat: sort -u them.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define MAX_EXTENTS 4096

struct extent {
	uint64_t logical, physical, length;
};

static void die(const char *what)
{
	fprintf(stderr, "benchtool: %s: %s\n", what, strerror(errno));
	exit(1);
}

static size_t file_extents(const char *path, struct extent *out)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		die(path);
	fsync(fd);
	size_t size = sizeof(struct fiemap) + MAX_EXTENTS * sizeof(struct fiemap_extent);
	struct fiemap *fm = calloc(1, size);
	if (!fm)
		die("calloc");
	fm->fm_start = 0;
	fm->fm_length = FIEMAP_MAX_OFFSET;
	fm->fm_flags = FIEMAP_FLAG_SYNC;
	fm->fm_extent_count = MAX_EXTENTS;
	if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0)
		die("FS_IOC_FIEMAP");
	for (uint32_t i = 0; i < fm->fm_mapped_extents; i++) {
		out[i].logical = fm->fm_extents[i].fe_logical;
		out[i].physical = fm->fm_extents[i].fe_physical;
		out[i].length = fm->fm_extents[i].fe_length;
	}
	size_t n = fm->fm_mapped_extents;
	free(fm);
	close(fd);
	return n;
}

static void print_blocks(uint64_t device_byte, uint64_t length)
{
	for (uint64_t b = device_byte / 4096; b < (device_byte + length + 4095) / 4096; b++)
		printf("%llu\n", (unsigned long long)b);
}

static int cmd_iolog(const char *path, const char *iolog)
{
	static struct extent ext[MAX_EXTENTS];
	size_t n = file_extents(path, ext);
	FILE *f = fopen(iolog, "r");
	if (!f)
		die(iolog);
	char line[512], name[256], op[32];
	unsigned long long off, len, ts;
	while (fgets(line, sizeof(line), f)) {
		/* Version 2: "FILE ACTION OFFSET LENGTH"; version 3 puts a time first. */
		if (sscanf(line, "%llu %255s %31s %llu %llu", &ts, name, op, &off, &len) != 5 &&
		    sscanf(line, "%255s %31s %llu %llu", name, op, &off, &len) != 4)
			continue;
		if (strcmp(op, "write") != 0)
			continue;
		/* Each piece of the write in whichever extent holds it. */
		while (len > 0) {
			size_t i;
			for (i = 0; i < n; i++)
				if (off >= ext[i].logical && off < ext[i].logical + ext[i].length)
					break;
			if (i == n) {
				fprintf(stderr, "benchtool: offset %llu of %s is in no extent\n", off, path);
				return 1;
			}
			uint64_t in = ext[i].logical + ext[i].length - off;
			uint64_t piece = len < in ? len : in;
			print_blocks(ext[i].physical + (off - ext[i].logical), piece);
			off += piece;
			len -= piece;
		}
	}
	fclose(f);
	return 0;
}

static uint32_t get32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

static uint64_t get64(const uint8_t *p)
{
	uint64_t v;
	memcpy(&v, p, 8);
	return v;
}

/* The journal: a 64-byte header, then entries of a 24-byte header (magic,
 * type, length, checksum, sequence) and a payload padded to 8 bytes; a
 * ranges entry (type 1) holds (start sector, sector count) pairs, a
 * snapshot-end entry (type 4) closes the records from before a snapshot. */
static int cmd_journal(const char *path)
{
	FILE *f = fopen(path, "rb");
	if (!f)
		die(path);
	if (fseek(f, 0, SEEK_END) != 0)
		die("fseek");
	long size = ftell(f);
	uint8_t *buf = malloc((size_t)size);
	if (!buf)
		die("malloc");
	rewind(f);
	if (fread(buf, 1, (size_t)size, f) != (size_t)size)
		die("fread");
	fclose(f);
	if (size < 64 || memcmp(buf, "ZSNJRNL1", 8) != 0) {
		fprintf(stderr, "benchtool: %s is not a journal\n", path);
		return 1;
	}
	long last_end = -1, pos = 64;
	for (int pass = 0; pass < 2; pass++) {
		pos = 64;
		while (pos + 24 <= size && get32(buf + pos) == 0x314A455AU) {
			uint16_t type = (uint16_t)(buf[pos + 4] | buf[pos + 5] << 8);
			uint32_t len = get32(buf + pos + 8);
			if (pos + 24 + (long)len > size)
				break;
			if (pass == 0 && type == 4)
				last_end = pos;
			if (pass == 1 && type == 1 && pos > last_end)
				for (uint32_t i = 0; i + 16 <= len; i += 16)
					print_blocks(get64(buf + pos + 24 + i) * 512, get64(buf + pos + 24 + i + 8) * 512);
			pos += 24 + (long)((len + 7) & ~7u);
		}
	}
	free(buf);
	return 0;
}

int main(int argc, char **argv)
{
	static struct extent ext[MAX_EXTENTS];
	if (argc == 2 && !strcmp(argv[1], "now")) {
		struct timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		printf("%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "extents")) {
		size_t n = file_extents(argv[2], ext);
		for (size_t i = 0; i < n; i++)
			printf("%llu %llu\n", (unsigned long long)ext[i].physical, (unsigned long long)ext[i].length);
		return 0;
	}
	if (argc == 4 && !strcmp(argv[1], "largest")) {
		size_t n = file_extents(argv[2], ext), best = 0;
		if (n == 0) {
			fprintf(stderr, "benchtool: %s has no extents\n", argv[2]);
			return 1;
		}
		for (size_t i = 1; i < n; i++)
			if (ext[i].length > ext[best].length)
				best = i;
		uint64_t cap = strtoull(argv[3], NULL, 0);
		printf("%llu %llu\n", (unsigned long long)ext[best].physical,
		       (unsigned long long)(ext[best].length < cap ? ext[best].length : cap));
		return 0;
	}
	if (argc == 4 && !strcmp(argv[1], "iolog"))
		return cmd_iolog(argv[2], argv[3]);
	if (argc == 3 && !strcmp(argv[1], "journal"))
		return cmd_journal(argv[2]);
	fprintf(stderr, "usage: benchtool now | extents FILE | largest FILE CAP | iolog FILE IOLOG | journal JOURNAL\n");
	return 2;
}
