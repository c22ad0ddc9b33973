/* Module metadata; the kernel home turns these into modinfo. Plain macros
 * only: the kernel home's C files include this beside the kernel headers. */
#ifndef ZSN_ZSN_VERSION_H
#define ZSN_ZSN_VERSION_H

#define ZSN_MODULE_NAME "zsndriver"
#define ZSN_MODULE_DESCRIPTION "Linux Zestin Driver"
#define ZSN_MODULE_VERSION "5.14.427 build 439"
#define ZSN_MODULE_KERNEL "5.14.0-503.34.1.el9_5.x86_64"

#endif
