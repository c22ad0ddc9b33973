// SPDX-License-Identifier: GPL-2.0
/* The module frame around the core. */
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/init.h>
#include <linux/module.h>
#include <linux/rcupdate.h>

#include "shim.h"
#include "zsn_version.h"

/* The core answers 0 or -1 and has logged why it failed; -1 would reach
 * insmod as -EPERM, so a failure is reported as -EIO. */
static int __init zsndriver_init(void)
{
	return zsn_init() ? -EIO : 0;
}

static void __exit zsndriver_exit(void)
{
	zsn_exit();
	/* A bounded wait for a Tasks RCU grace period may have left its
	 * callback, which is this module's code, pending. */
	rcu_barrier_tasks();
}

/* Taken with the module already live (an install of one of its tables
 * runs inside one of its own commands), so it cannot fail. */
void zsn_module_get(void)
{
	__module_get(THIS_MODULE);
}

void zsn_module_put(void)
{
	module_put(THIS_MODULE);
}

module_init(zsndriver_init);
module_exit(zsndriver_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION(ZSN_MODULE_DESCRIPTION);
MODULE_VERSION(ZSN_MODULE_VERSION);
MODULE_INFO(target_kernel, ZSN_MODULE_KERNEL);
/* The driver makes no node for its control device; the system does. An open
 * of 120:0 while no driver holds the major loads this module (the kernel
 * asks modprobe for "char-major-120-0"), and depmod lists the devname alias
 * in modules.devname, from which "kmod static-nodes" has systemd create
 * /dev/zsndriver at boot, root's alone. */
MODULE_ALIAS_CHARDEV(120, 0);
MODULE_ALIAS("devname:zsndriver");
