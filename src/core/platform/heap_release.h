#pragma once

namespace varnelo {

// Gives back to the system the pages the C library's heap holds free (glibc keeps freed memory in
// its arenas; only malloc_trim returns what is not at a heap's top). For the end of a large
// transient, such as a merge of a whole cloud document. Runs on the global pool, one at a time: a
// call while one runs does nothing. Nothing where the C library is not glibc.
void releaseFreedHeapMemory();

} // namespace varnelo
