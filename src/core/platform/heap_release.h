#pragma once

#include <cstddef>

namespace varnelo {

// Gives back to the system the pages the C library's heap holds free (glibc keeps freed memory in
// its arenas; only malloc_trim returns what is not at a heap's top). For the end of a large
// transient, such as a merge of a whole cloud document. Runs on the global pool, one at a time: a
// call while one runs does nothing. Nothing where the C library is not glibc.
void releaseFreedHeapMemory();

// As releaseFreedHeapMemory, but only when the process's resident memory has grown by `bytes` since
// the last release ended, or the heap's bytes in use have fallen by as much: for points reached again
// and again (the end of every refresh, of every cloud reconcile), where a release after no new work
// would give nothing back.
void releaseFreedHeapMemoryIfGrown(std::size_t bytes = std::size_t{16} * 1024 * 1024);

// As releaseFreedHeapMemory, but only when the heap's bytes in use have fallen by `bytes` since the
// last release ended: for the end of one run while others go on, whose growth is their own work (a
// release then would give little back and their pages would fault in again).
void releaseFreedHeapMemoryIfShrunk(std::size_t bytes = std::size_t{16} * 1024 * 1024);

// Sorts the small blocks freed to the main heap's fast lists into its free lists, on the calling
// thread. Blocks another thread allocated and this one freed wait there, and the next large
// allocation from the main heap sorts them all, mostly on the UI thread: a thread that lets go of
// many such blocks calls it afterwards. Nothing where the C library is not glibc.
void consolidateFreedHeapBlocks();

// Whether a release runs or is asked for (a benchmark waits for it before it measures an idle loop).
bool isReleasingFreedHeapMemory();

} // namespace varnelo
