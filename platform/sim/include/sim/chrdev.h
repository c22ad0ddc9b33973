// Character devices of the model: the registration table behind
// zsn_register_chrdev, and a descriptor API that stands in for open(2),
// read(2), ioctl(2) ... on a device node, for tests and the agent.
#ifndef SIM_CHRDEV_H
#define SIM_CHRDEV_H

#include <cstddef>
#include <zsnplat/types.h>

struct file;

namespace sim::chrdev {

struct Handle;

constexpr unsigned int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2;

// Opens minor `minor` of `major` as the kernel's chrdev_open would: -ENXIO
// when no region holds it, else the table's open result. Returns null on
// failure with the error in *error (if given).
Handle *open(unsigned int major, unsigned int minor, int *error = nullptr, unsigned int flags = O_RDWR);
// Drops the handle; the last reference calls release. Returns its result.
int close(Handle *h);
ssize_t read(Handle *h, void *ubuf, size_t len);      // -EINVAL without a read op
ssize_t write(Handle *h, const void *ubuf, size_t len);
unsigned int poll(Handle *h);                          // default mask without a poll op
int mmap(Handle *h, void *vma = nullptr);              // -ENODEV without an mmap op
long ioctl(Handle *h, unsigned int cmd, unsigned long arg); // -ENOTTY without an ioctl op
struct file *file_of(Handle *h);

// Takes every minor of `major` under `name`, so a driver's registration of
// that major fails with -EBUSY. Returns zsn_register_chrdev's result.
int occupy(unsigned int major, const char *name = "sim-occupied");
void release(unsigned int major);
bool registered(unsigned int major);
size_t regions();        // registered regions
size_t open_handles();   // handles not yet closed

} // namespace sim::chrdev

#endif
