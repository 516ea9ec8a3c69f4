#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace varnelo {

// Where data crosses between threads through Qt (a pool starting a job, a finished job telling the
// UI thread), whose locks ThreadSanitizer cannot see: Qt is not built with it, so the thread-
// sanitized tests ignore what Qt's own code does and our hand-offs say what comes first. What one
// thread did before handOff(token) happens before what another does after takeOver(token) on the
// same token. Nothing outside the thread-sanitized build.
inline void handOff([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(token));
#endif
}

inline void takeOver([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(token));
#endif
}

} // namespace varnelo
