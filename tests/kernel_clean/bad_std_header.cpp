// expect: vector: No such file
#include <vector>
int f(void) { return 0; }
