// A mutex that clang's thread-safety analysis knows (-Wthread-safety, on in the clang build):
// fields marked TOVRIN_GUARDED_BY(mu_) may be touched only with mu_ held, and the compiler
// says where they are not. Elsewhere the marks expand to nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TOVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVRIN_THREAD_ANNOTATION(x)
#endif

#define TOVRIN_CAPABILITY(x) TOVRIN_THREAD_ANNOTATION(capability(x))
#define TOVRIN_SCOPED_CAPABILITY TOVRIN_THREAD_ANNOTATION(scoped_lockable)
#define TOVRIN_GUARDED_BY(x) TOVRIN_THREAD_ANNOTATION(guarded_by(x))
#define TOVRIN_PT_GUARDED_BY(x) TOVRIN_THREAD_ANNOTATION(pt_guarded_by(x))
#define TOVRIN_REQUIRES(...) TOVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TOVRIN_EXCLUDES(...) TOVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TOVRIN_ACQUIRE(...) TOVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TOVRIN_RELEASE(...) TOVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TOVRIN_NO_THREAD_SAFETY_ANALYSIS TOVRIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tovrin::base {

class TOVRIN_CAPABILITY("mutex") Mutex {
 public:
  void lock() TOVRIN_ACQUIRE() { mu_.lock(); }
  void unlock() TOVRIN_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds the mutex for its scope. It can also be given to a condition variable
// (std::condition_variable_any), which lets go of the mutex while it waits.
class TOVRIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TOVRIN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TOVRIN_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For the condition variable only.
  void lock() TOVRIN_ACQUIRE() { mu_.lock(); }
  void unlock() TOVRIN_RELEASE() { mu_.unlock(); }

 private:
  Mutex& mu_;
};

}  // namespace tovrin::base
