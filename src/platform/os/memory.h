// The heap's free memory, given back to the system. Safe from any thread.
#ifndef PV_PLATFORM_OS_MEMORY_H
#define PV_PLATFORM_OS_MEMORY_H

// After a large piece of work: the allocator otherwise keeps the pages it
// freed (all but those at the heap's very top) for a next use that may be
// long in coming.
void ReturnFreeMemory();

#endif  // PV_PLATFORM_OS_MEMORY_H
