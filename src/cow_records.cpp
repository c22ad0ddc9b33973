// Change records and their retrieval by the agent.
#include "cow.h"
#include "cow_records.h"

int handle_ioctlUnblockChangeRecords(void)
{
	atomic_inc(&record_list_unblock);
	wake_up_interruptible(&record_list_wait_queue);
	return 0;
}
