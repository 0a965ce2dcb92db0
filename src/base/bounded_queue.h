// A queue with room for a fixed number of items, shared between threads.
// Senders either give up when it is full (TryPush) or wait for room (Push);
// receivers wait for an item. Close() wakes everyone: pushes then fail, pops
// drain what is left and then report the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>

#include "base/mutex.h"

namespace tovrin::base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Never waits: false when the queue is full or closed.
  bool TryPush(T item) {
    {
      MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room: false when closed or stopped first.
  bool Push(T item, std::stop_token stop = {}) {
    {
      MutexLock lock(mu_);
      if (!cv_.wait(lock, stop,
                    [&]() TOVRIN_REQUIRES(mu_) { return closed_ || items_.size() < capacity_; })) {
        return false;
      }
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for an item: nothing when the queue is closed and empty, or stopped first.
  std::optional<T> Pop(std::stop_token stop = {}) {
    MutexLock lock(mu_);
    if (!cv_.wait(lock, stop, [&]() TOVRIN_REQUIRES(mu_) { return closed_ || !items_.empty(); }))
      return std::nullopt;
    return takeLocked();
  }

  // Like Pop, but also gives up after the timeout.
  std::optional<T> PopFor(std::chrono::nanoseconds timeout, std::stop_token stop = {}) {
    MutexLock lock(mu_);
    if (!cv_.wait_for(lock, stop, timeout,
                      [&]() TOVRIN_REQUIRES(mu_) { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return takeLocked();
  }

  std::optional<T> TryPop() {
    MutexLock lock(mu_);
    return takeLocked();
  }

  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() TOVRIN_REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_ TOVRIN_GUARDED_BY(mu_);
  bool closed_ TOVRIN_GUARDED_BY(mu_) = false;
};

}  // namespace tovrin::base
