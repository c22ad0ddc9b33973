/* The whole kernel contract as the core sees it. */
#ifndef ZSNPLAT_PLATFORM_H
#define ZSNPLAT_PLATFORM_H
#include "types.h"
#include "atomic.h"
#include "list.h"
#include "string.h"
#include "printk.h"
#include "sync.h"
#include "rcu.h"
#include "mem.h"
#include "block.h"
#include "file.h"
#include "task.h"
#include "uaccess.h"
#include "chrdev.h"
#include "rbtree.h"
#include "hash.h"
#include "module.h"
#endif
