/*
 * An agent that takes its time: starts a session on DEVICE through the
 * control device, waits DELAY seconds before it lends its worker (while
 * another agent may start a session on the same device), waits for the
 * worker to start, keeps the session HOLD seconds more and stops it.
 * Prints one line per stage with the seconds since the start returned;
 * exits 0 when every stage went through.
 *
 * usage: start_race DEVICE BACKING_BASE DELAY HOLD
 */
#include "zsndriver.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#define STAGING_BYTES (1u << 20)

static int ctl = -1;
static struct timespec t0;

static double since_start(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)(t.tv_sec - t0.tv_sec) + (double)(t.tv_nsec - t0.tv_nsec) / 1e9;
}

static void die(const char *what)
{
	printf("start_race: %s: %s\n", what, strerror(errno));
	fflush(stdout);
	exit(1);
}

static void *worker(void *arg)
{
	long rc = ioctl(ctl, ZSN_IOCTL_RUN_IO_THREAD, arg);
	return (void *)rc;
}

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: start_race DEVICE BACKING_BASE DELAY HOLD\n");
		return 2;
	}
	const char *dev = argv[1];
	unsigned delay = (unsigned)atoi(argv[3]), hold = (unsigned)atoi(argv[4]);
	struct stat st;
	if (stat(dev, &st) != 0 || !S_ISBLK(st.st_mode))
		die("the device");
	ctl = open("/dev/zsndriver", O_RDWR | O_CLOEXEC);
	if (ctl < 0)
		die("open /dev/zsndriver");

	/* Large records live on the heap, as the ABI's sizes suggest. */
	snap_shot_request *ssr = calloc(1, sizeof(*ssr));
	if (!ssr)
		die("calloc");
	ssr->major = (int32_t)major(st.st_rdev);
	ssr->minor = (int32_t)minor(st.st_rdev);
	ssr->mode = ZSN_MODE_USER_SPACE_FILE;
	const char *base = strrchr(dev, '/');
	snprintf(ssr->device_name, sizeof(ssr->device_name), "%s", base ? base + 1 : dev);
	snprintf(ssr->device_path, sizeof(ssr->device_path), "%s", dev);
	snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", argv[2]);
	if (ioctl(ctl, ZSN_IOCTL_START_ZS2, ssr) != 0 || ssr->id <= 0)
		die("the start");
	clock_gettime(CLOCK_MONOTONIC, &t0);
	const int id = ssr->id;
	printf("started zsn%d\n", id);
	fflush(stdout);

	char backing[ZSN_PATH_LEN + 32];
	snprintf(backing, sizeof(backing), "%s.cow_zsn%d", argv[2], id);
	int fd = open(backing, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		die("the backing file");
	void *staging = mmap(NULL, STAGING_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (staging == MAP_FAILED)
		die("mmap");

	sleep(delay);
	qx_thread_info ti;
	memset(&ti, 0, sizeof(ti));
	ti.id = 1;
	ti.session_id = id;
	ti.file_fd = fd;
	ti.buffer_size = (int32_t)STAGING_BYTES;
	ti.user_addr = (uint64_t)(uintptr_t)staging;
	pthread_t thread;
	if (pthread_create(&thread, NULL, worker, &ti) != 0)
		die("pthread_create");
	printf("lent the worker at %.1f s\n", since_start());
	fflush(stdout);

	snap_shot_request *wait = calloc(1, sizeof(*wait));
	if (!wait)
		die("calloc");
	wait->id = id;
	if (ioctl(ctl, ZSN_IOCTL_THREAD_WAIT_TIMEOUT, wait) != 0)
		die("the wait for the worker");
	printf("worker started at %.1f s\n", since_start());
	fflush(stdout);

	sleep(hold);
	memset(ssr, 0, sizeof(*ssr));
	ssr->id = id;
	if (ioctl(ctl, ZSN_IOCTL_STOP_ZS, ssr) != 0)
		die("the stop");
	void *rc = NULL;
	pthread_join(thread, &rc);
	if (rc != NULL) {
		errno = 0;
		die("the worker's command");
	}
	close(fd);
	unlink(backing);
	printf("stopped zsn%d at %.1f s\n", id, since_start());
	return 0;
}
