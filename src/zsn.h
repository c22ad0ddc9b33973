// Names shared by every unit of the driver core.
#ifndef ZSN_ZSN_H
#define ZSN_ZSN_H

#include <zsnplat/platform.h>

// The driver's name: the first %s of every log line and the prefix of the
// snapshot devices (zsn1, zsn2, ...).
#define DRIVER_NAME "zsn"

#include "zsn_version.h"

#define ZSN_VERSION_MAJOR_NR 5
#define ZSN_VERSION_MINOR_NR 14
#define ZSN_VERSION_MAINT_NR 427
#define ZSN_VERSION_BUILD_NR 439

#define COW_MAJOR 120          // control character device
#define COW_MINORS 256
#define COW_CHRDEV_NAME "zsndriver"
#define CLONE_MAJOR 121        // snapshot block devices

#define ZSN_MAX_SESSIONS_NR 16

#endif
