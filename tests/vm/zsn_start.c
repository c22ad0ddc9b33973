/*
 * Starts a session on a device by number through the control device, as
 * an agent would, without the agent's own checks in front: the guest suite
 * uses it where the driver's refusal is what is being proved. A session
 * that does start is stopped again at once.
 *
 * usage: zsn_start MAJOR MINOR BACKING_FILE
 * exit: 0 started (and stopped), 1 refused, 2 usage or no control device
 */
#include "zsndriver.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: %s MAJOR MINOR BACKING_FILE\n", argv[0]);
		return 2;
	}
	int fd = open("/dev/zsndriver", O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "cannot open /dev/zsndriver: %s\n", strerror(errno));
		return 2;
	}
	static snap_shot_request ssr;
	ssr.major = atoi(argv[1]);
	ssr.minor = atoi(argv[2]);
	ssr.mode = ZSN_MODE_USER_SPACE_FILE | ZSN_MODE_CHANGE_TRACKING;
	snprintf(ssr.device_name, sizeof(ssr.device_name), "%s:%s", argv[1], argv[2]);
	snprintf(ssr.backing_file, sizeof(ssr.backing_file), "%s", argv[3]);
	if (ioctl(fd, ZSN_IOCTL_START_ZS2, &ssr) != 0) {
		printf("refused: %s\n", strerror(errno));
		close(fd);
		return 1;
	}
	printf("started zsn%d\n", ssr.id);
	if (ioctl(fd, ZSN_IOCTL_STOP_ZS, &ssr) != 0)
		printf("stop of zsn%d failed: %s\n", ssr.id, strerror(errno));
	close(fd);
	return 0;
}
