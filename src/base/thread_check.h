// A check that code runs on the thread that owns the state it touches: active in debug and
// sanitizer builds, compiled out in release.
#pragma once

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVRIN_THREAD_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOVRIN_THREAD_CHECKS 1
#endif
#endif

namespace tovrin::base {

// Logs where the check failed and aborts.
[[noreturn]] void ThreadCheckFailed(const char* what, const char* file, int line);

}  // namespace tovrin::base

#ifdef TOVRIN_THREAD_CHECKS
#define TOVRIN_THREAD_CHECK(condition, what)                                       \
  do {                                                                             \
    if (!(condition)) ::tovrin::base::ThreadCheckFailed(what, __FILE__, __LINE__); \
  } while (false)
#else
#define TOVRIN_THREAD_CHECK(condition, what) \
  do {                                       \
  } while (false)
#endif
