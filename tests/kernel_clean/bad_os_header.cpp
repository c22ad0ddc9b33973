// expect: stdio.h: No such file
#include <stdio.h>
int f(void) { return 0; }
