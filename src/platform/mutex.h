// A mutex whose use clang's thread-safety analysis checks: values declared
// GUARDED_BY a Mutex may only be touched with it held, and functions declared
// REQUIRES(it) only called so. Under other compilers the annotations are nothing.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PEMBLE_TSA(x) __attribute__((x))
#else
#define PEMBLE_TSA(x)
#endif

#define CAPABILITY(x) PEMBLE_TSA(capability(x))
#define SCOPED_CAPABILITY PEMBLE_TSA(scoped_lockable)
#define GUARDED_BY(x) PEMBLE_TSA(guarded_by(x))
#define REQUIRES(...) PEMBLE_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PEMBLE_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PEMBLE_TSA(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PEMBLE_TSA(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) PEMBLE_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS PEMBLE_TSA(no_thread_safety_analysis)
// The lock order, stated where a Mutex is declared: clang checks it with
// -Wthread-safety-beta, and reports a circle in the stated order.
#define ACQUIRED_BEFORE(...) PEMBLE_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PEMBLE_TSA(acquired_after(__VA_ARGS__))

// std::mutex with the capability attribute. Statically initialised, as the
// program's locks are.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// A condition variable the analysis sees: wait() requires its Mutex held, as
// the caller's loop that tests the guarded condition does, so no wait needs an
// escape from the checks. The analysis checks that very Mutex: the wait adopts
// the one it is given, so it cannot let go of one lock while the analysis
// believes another held. The wait lets the mutex go and takes it back before
// it returns; to the analysis the caller holds it throughout.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.m_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held: the caller's MutexLock lets it go
  }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Holds a Mutex for its scope; unlock() lets go early (a reply queued after the
// lock, say), and the destructor then does nothing.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(&m) { m.lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() {
    if (m_) m_->unlock();
  }
  void unlock() RELEASE() {
    m_->unlock();
    m_ = nullptr;
  }

 private:
  Mutex* m_;
};
