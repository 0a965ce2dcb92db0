// How the agent's allocator hands memory back. A session allocates a lot on threads that
// end with it (the encoder's frames and buffers, the stack's queues); glibc's defaults keep
// that memory once freed: large blocks move into the heaps after the first one is freed,
// and every thread that allocates gets a heap of its own.
#pragma once

namespace tovrin::base {

// Sets the allocator's policy for a long-running process: blocks of a megabyte or more
// always mapped on their own (so that freeing one returns it), and two heaps instead of
// one per thread. Call once, before other threads start.
void TuneAllocator();

// Returns the free memory of every heap to the system; takes a few milliseconds with
// large heaps, so call it off the agent's loop.
void ReturnFreeMemory();

}  // namespace tovrin::base
