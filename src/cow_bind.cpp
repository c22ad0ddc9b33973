// Binding of the kernel functions the agent names by address: the block
// layer's multi-queue entry point and the task I/O-priority routine. An
// address is taken only when the kernel's own rendering names the expected
// function and points at its first byte; anything else would have the
// driver jump into the middle of some other code.
#include "cow.h"
#include "cow_bind.h"

#define FN_NAME_LEN 256

// True when `rendered` ("name+0xoff/0xsize ...") names the first byte of
// exactly `name`.
static bool names_function_start(const char *rendered, const char *name)
{
	size_t len = strlen(name);
	static const char start[] = "+0x0/";

	if (strncmp(rendered, name, len) != 0)
		return false;
	return strncmp(rendered + len, start, sizeof(start) - 1) == 0;
}

// Reads the address from the agent and checks it. 0 with *addr set, or the
// command's error code.
static int read_fn_address(unsigned long arg, const char *expected, u64 *addr, const char *copy_msg,
			   const char *zero_msg, const char *wrong_msg)
{
	char fn_name[FN_NAME_LEN];

	if (copy_from_user(addr, (const void *)arg, sizeof(*addr))) {
		printk(copy_msg, DRIVER_NAME);
		return -ENOMEM;
	}
	if (*addr == 0) {
		printk(zero_msg, DRIVER_NAME);
		return -EINVAL;
	}
	scnprintf(fn_name, sizeof(fn_name), "%pS", (void *)(unsigned long)*addr);
	if (!names_function_start(fn_name, expected)) {
		printk(wrong_msg, DRIVER_NAME, fn_name, expected);
		return -EINVAL;
	}
	return 0;
}

int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg)
{
	u64 default_rf_addr = 0;
	int ret = read_fn_address(arg, "blk_mq_submit_bio", &default_rf_addr,
				  KERN_ERR "%s: ERROR: could not copy default_request_fn_addr from user space.\n",
				  KERN_ERR "%s: ERROR: invalid default request function address\n",
				  KERN_ERR "%s: ERROR: invalid default request fn (%s) instead of (%s)\n");
	if (ret)
		return ret;
	// Request paths on other processors load it once per use.
	WRITE_ONCE(default_request_fn, (submit_bio_fn)(unsigned long)default_rf_addr);
	printk(KERN_INFO "%s: INFO: setting default request function\n", DRIVER_NAME);
	return 0;
}

int handle_ioctlSetGetTaskIoprioFn(unsigned long arg)
{
	u64 get_task_ioprio_addr = 0;
	int ret = read_fn_address(arg, "__get_task_ioprio", &get_task_ioprio_addr,
				  KERN_ERR "%s: ERROR: could not copy get_task_ioprio_addr from user space.\n",
				  KERN_ERR "%s: ERROR: invalid __get_task_ioprio function address\n",
				  KERN_ERR "%s: ERROR: invalid get_task_ioprio fn (%s) instead of (%s)\n");
	if (ret)
		return ret;
	WRITE_ONCE(get_task_ioprio_ptr, (get_task_ioprio_fn)(unsigned long)get_task_ioprio_addr);
	printk(KERN_INFO "%s: INFO: setting get_task_ioprio function\n", DRIVER_NAME);
	return 0;
}
