/*
 * Compiles include/zsndriver.h as C: the header's static assertions
 * check every record size, field offset and command number.
 */
#include "zsndriver.h"

int main(void)
{
	return 0;
}
