// Binding of the two kernel functions the driver cannot reach by linking.
#ifndef ZSN_COW_BIND_H
#define ZSN_COW_BIND_H

#include "zsn.h"

int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg);
int handle_ioctlSetGetTaskIoprioFn(unsigned long arg);

#endif
