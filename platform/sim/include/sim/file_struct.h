// The model's struct file and struct inode, shared by character devices
// (chrdev.cpp) and backing files (files*.cpp). Each side keeps its own
// state behind its own pointer: f_op_chr for a character device's table,
// impl for a backing file's object.
#ifndef SIM_FILE_STRUCT_H
#define SIM_FILE_STRUCT_H

#include <atomic>
#include <zsnplat/types.h>

struct inode {
	unsigned long i_ino = 0;
	zsn_dev_t i_rdev = 0;
	void *impl = nullptr;
};

struct file {
	const void *f_op_chr = nullptr;      // const struct zsn_file_handlers *
	void *private_data = nullptr;
	unsigned f_flags = 0;
	std::atomic<long> refs{1};
	loff_t f_pos = 0;
	struct inode *f_inode = nullptr;
	void *impl = nullptr;                // backing-file object

	// Block layer and backing files (blockdev.cpp, files.cpp).
	const char *sim_type = "";           // "bdev", "host", or the maker's own
	// Set by the file's maker; fput calls it when the last reference goes.
	void (*sim_release)(struct file *file) = nullptr;
	struct block_device *bdev = nullptr; // a "bdev" file's device
	unsigned int bdev_mode = 0;          // blk_mode_t of the open
	void *bdev_holder = nullptr;
};

#endif
