/*
 * Issues every command of the control device with arguments the driver
 * must survive: an address with nothing mapped behind it, and records
 * full of random bytes (random sizes, ids, device numbers and embedded
 * pointers). Prints one line per call and exits non-zero when a call did
 * not come back, or when a command answered an unmapped record otherwise
 * than the driver does (the copy's failure path); whether the kernel
 * complained is judged from its log.
 *
 * Every call runs in a child process: a fetch of change records with a
 * random size may legitimately wait for records, so a call still waiting
 * after a while is released the way the agent releases it (the unblock
 * command) and, failing that, killed. A call that survives SIGKILL is
 * stuck in the kernel, which is a failure.
 *
 * usage: ioctl_fuzz [-n NODE] [-r ROUNDS] [-s SEED]
 */
#include "zsndriver.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct command {
	const char *name;
	unsigned long cmd;
	size_t record; /* bytes the command may read or write, at most */
	long unmapped; /* its answer to an unmapped record: a count, or -errno */
};

/*
 * Destructive commands come last, so that the commands before them meet
 * a driver that still has its work running. Sizes cover what each command
 * really moves (the version-1 list moves 16 entries, the version command
 * 32 bytes).
 */
static const struct command commands[] = {
	{"GET_VERSION", ZSN_IOCTL_GET_VERSION, sizeof(version_info), -EPERM},
	{"GET_ZS_LIST_COUNT", ZSN_IOCTL_GET_ZS_LIST_COUNT, sizeof(int32_t), -EPERM},
	{"GET_ZS_LIST", ZSN_IOCTL_GET_ZS_LIST, sizeof(session_list) * ZSN_SESSION_LIST_V1_ENTRIES, -EPERM},
	{"GET_ZS_LIST2", ZSN_IOCTL_GET_ZS_LIST2, sizeof(session_list_request), -EPERM},
	{"GET_ZS_DEV", ZSN_IOCTL_GET_ZS_DEV, sizeof(snap_shot_request), -EPERM},
	{"GET_DEV_PATH", ZSN_IOCTL_GET_DEV_PATH, sizeof(get_string), -EPERM},
	{"GET_BACKING_FILE", ZSN_IOCTL_GET_BACKING_FILE, sizeof(get_string), -EPERM},
	{"GET_SESSION_ERROR", ZSN_IOCTL_GET_SESSION_ERROR, sizeof(get_string), -EPERM},
	{"LIST_LOCKS", ZSN_IOCTL_LIST_LOCKS, sizeof(int32_t), 0},
	{"SET_COW_FILE", ZSN_IOCTL_SET_COW_FILE, sizeof(set_cow_file), 1},
	{"START_ZS", ZSN_IOCTL_START_ZS, sizeof(snap_shot_request), -255},
	{"START_ZS2", ZSN_IOCTL_START_ZS2, sizeof(snap_shot_request), -EPERM},
	{"THREAD_WAIT_TIMEOUT", ZSN_IOCTL_THREAD_WAIT_TIMEOUT, sizeof(snap_shot_request), -EPERM},
	{"NO_THREAD_SHUTDOWN", ZSN_IOCTL_NO_THREAD_SHUTDOWN, sizeof(snap_shot_request), -EPERM},
	{"RUN_IO_THREAD", ZSN_IOCTL_RUN_IO_THREAD, sizeof(qx_thread_info), 1},
	{"GET_CHANGED_RECORDS", ZSN_IOCTL_GET_CHANGED_RECORDS, sizeof(change_recrod_request), -EPERM},
	{"GET_CHANGED_RECORDS_V2", ZSN_IOCTL_GET_CHANGED_RECORDS_V2, sizeof(change_recrod_request_v2), -EPERM},
	{"UNBLOCK_CHANGE_RECORDS", ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, sizeof(int32_t), 0},
	{"SET_DEFAULT_REQUEST_FN", ZSN_IOCTL_SET_DEFAULT_REQUEST_FN, sizeof(uint64_t), -ENOMEM},
	{"SET_GET_TASK_IOPRIO_FN", ZSN_IOCTL_SET_GET_TASK_IOPRIO_FN, sizeof(uint64_t), -ENOMEM},
	{"GET_KEPT_TABLES", ZSN_IOCTL_GET_KEPT_TABLES, sizeof(kept_tables), -EPERM},
	{"STOP_ZS", ZSN_IOCTL_STOP_ZS, sizeof(snap_shot_request), -EPERM},
	{"ERROR_CTS", ZSN_IOCTL_ERROR_CTS, sizeof(int32_t), 0},
	/* Not commands: the dispatcher compares the whole value. */
	{"VERSION_WRONG_SIZE", ZSN_IOC(ZSN_IOC_WRITE, 32, 32), sizeof(version_info), -EPERM},
	{"VERSION_WRONG_DIR", ZSN_IOC(ZSN_IOC_READ, 8, 32), sizeof(version_info), -EPERM},
	{"UNUSED_NR_43", ZSN_IOW(43, 8), 4096, -EPERM},
	{"UNUSED_NR_0", ZSN_IOW(0, 0), 4096, -EPERM},
	{"UNLOAD", ZSN_IOCTL_UNLOAD, sizeof(int32_t), 0},
};

/* Random records get this much room, so an overlong copy stays inside. */
#define BUFFER_BYTES (64u * 1024u)
#define WAIT_STEP_MS 3000

static unsigned long long rng_state;

static unsigned long long rng(void)
{
	/* xorshift64*: the seed is printed, so a failure can be replayed. */
	rng_state ^= rng_state >> 12;
	rng_state ^= rng_state << 25;
	rng_state ^= rng_state >> 27;
	return rng_state * 2685821657736338717ULL;
}

static void fill_random(unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i += 8) {
		unsigned long long v = rng();
		size_t k = n - i < 8 ? n - i : 8;
		memcpy(p + i, &v, k);
	}
}

/* A page that was mapped and then unmapped: nothing is there. */
static void *unmapped_address(void)
{
	void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		perror("mmap");
		exit(2);
	}
	munmap(p, 4096);
	return p;
}

/* Waits up to ms for the child; 1 when it was reaped. */
static int reap_within(pid_t pid, int ms, int *status)
{
	for (int waited = 0; waited <= ms; waited += 10) {
		pid_t r = waitpid(pid, status, WNOHANG);
		if (r == pid)
			return 1;
		if (r < 0 && errno != EINTR)
			return 1;
		usleep(10000);
	}
	return 0;
}

/*
 * Runs one call in a child. Returns 0 when the call came back (by itself,
 * after an unblock, or by being killed out of an interruptible wait), 1
 * when it is stuck, or when it came back by itself with another answer
 * than `want` (when given).
 */
static int one_call(int fd, const struct command *c, const char *kind, void *arg, const long *want)
{
	int pipefd[2];
	if (pipe(pipefd) != 0) {
		perror("pipe");
		exit(2);
	}
	fflush(stdout);
	pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		exit(2);
	}
	if (pid == 0) {
		close(pipefd[0]);
		long r = ioctl(fd, c->cmd, arg);
		int e = r < 0 ? errno : 0;
		char line[128];
		int n = snprintf(line, sizeof(line), "%ld %d", r, e);
		if (write(pipefd[1], line, (size_t)n) < 0)
			_exit(3);
		_exit(0);
	}
	close(pipefd[1]);
	int status = 0;
	const char *how = "returned";
	if (!reap_within(pid, WAIT_STEP_MS, &status)) {
		ioctl(fd, ZSN_IOCTL_UNBLOCK_CHANGE_RECORDS, NULL);
		how = "returned after unblock";
		if (!reap_within(pid, WAIT_STEP_MS, &status)) {
			kill(pid, SIGKILL);
			how = "killed while waiting";
			if (!reap_within(pid, 4 * WAIT_STEP_MS, &status)) {
				printf("%-24s %-8s STUCK: the call survives SIGKILL\n", c->name, kind);
				close(pipefd[0]);
				return 1;
			}
		}
	}
	char buf[128] = {0};
	ssize_t n = read(pipefd[0], buf, sizeof(buf) - 1);
	close(pipefd[0]);
	if (n > 0) {
		long r = 0;
		int e = 0;
		sscanf(buf, "%ld %d", &r, &e);
		printf("%-24s %-8s %s: %ld%s%s\n", c->name, kind, how, r, e ? " errno " : "", e ? strerror(e) : "");
		long got = r < 0 ? -(long)e : r;
		if (want && strcmp(how, "returned") == 0 && got != *want) {
			printf("%-24s %-8s WRONG: the driver's answer is %ld\n", c->name, kind, *want);
			return 1;
		}
	} else {
		printf("%-24s %-8s %s (status %d)\n", c->name, kind, how, status);
	}
	return 0;
}

int main(int argc, char **argv)
{
	const char *node = "/dev/zsndriver";
	int rounds = 4;
	unsigned long long seed = (unsigned long long)time(NULL) ^ ((unsigned long long)getpid() << 32);
	int opt;
	while ((opt = getopt(argc, argv, "n:r:s:")) != -1) {
		if (opt == 'n')
			node = optarg;
		else if (opt == 'r')
			rounds = atoi(optarg);
		else if (opt == 's')
			seed = strtoull(optarg, NULL, 0);
		else {
			fprintf(stderr, "usage: %s [-n NODE] [-r ROUNDS] [-s SEED]\n", argv[0]);
			return 2;
		}
	}
	rng_state = seed ? seed : 1;
	int fd = open(node, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "cannot open %s: %s\n", node, strerror(errno));
		return 2;
	}
	unsigned char *buf = mmap(NULL, BUFFER_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (buf == MAP_FAILED) {
		perror("mmap");
		return 2;
	}
	void *hole = unmapped_address();
	printf("seed 0x%llx, %d random rounds, unmapped address %p\n", seed, rounds, hole);

	int stuck = 0;
	const size_t n = sizeof(commands) / sizeof(commands[0]);
	for (size_t i = 0; i < n; i++) {
		const struct command *c = &commands[i];
		stuck += one_call(fd, c, "unmapped", hole, &c->unmapped);
		for (int r = 0; r < rounds; r++) {
			fill_random(buf, BUFFER_BYTES);
			stuck += one_call(fd, c, "random", buf, NULL);
		}
		/* The record ends right at an unmapped page: no read past it. */
		if (c->record && c->record < BUFFER_BYTES) {
			size_t span = (c->record + 4095) & ~(size_t)4095;
			unsigned char *edge = mmap(NULL, span + 4096, PROT_READ | PROT_WRITE,
						   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (edge != MAP_FAILED) {
				munmap(edge + span, 4096);
				unsigned char *rec = edge + span - c->record;
				fill_random(rec, c->record);
				stuck += one_call(fd, c, "at-edge", rec, NULL);
				munmap(edge, span);
			}
		}
	}
	close(fd);
	if (stuck) {
		printf("%d calls did not come back or gave the wrong answer\n", stuck);
		return 1;
	}
	printf("every call came back\n");
	return 0;
}
