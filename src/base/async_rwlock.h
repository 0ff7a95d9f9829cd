// AsyncRwLock<T>: a value behind a fair read-write lock. Requests are served in arrival
// order: readers share the lock, but a reader that arrives after a waiting writer waits
// behind it, so a stream of readers cannot starve writers; the writer gets in once the
// readers that came before it have left.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "base/async_queue.h"

namespace zephyn {

template <class T>
class AsyncRwLock;

// Shared, read-only access until destroyed. Movable.
template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      l_ = std::exchange(o.l_, nullptr);
    }
    return *this;
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { unlock(); }

  const T& operator*() const { return l_->value_; }
  const T* operator->() const { return &l_->value_; }

  void unlock() {
    if (l_) std::exchange(l_, nullptr)->q_.release(AsyncRwLock<T>::kRead);
  }

 private:
  friend class AsyncRwLock<T>;
  explicit ReadGuard(AsyncRwLock<T>* l) : l_(l) {}
  AsyncRwLock<T>* l_;
};

// Exclusive access until destroyed. Movable.
template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      l_ = std::exchange(o.l_, nullptr);
    }
    return *this;
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { unlock(); }

  T& operator*() const { return l_->value_; }
  T* operator->() const { return &l_->value_; }

  void unlock() {
    if (l_) std::exchange(l_, nullptr)->q_.release(AsyncRwLock<T>::kWrite);
  }

 private:
  friend class AsyncRwLock<T>;
  explicit WriteGuard(AsyncRwLock<T>* l) : l_(l) {}
  AsyncRwLock<T>* l_;
};

template <class T>
class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}
  template <class... A>
  explicit AsyncRwLock(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Awaitable<ReadGuard<T>> read() {
    if (!q_.try_acquire(kRead)) co_await q_.acquire(kRead);
    co_return ReadGuard<T>(this);
  }

  Awaitable<WriteGuard<T>> write() {
    if (!q_.try_acquire(kWrite)) co_await q_.acquire(kWrite);
    co_return WriteGuard<T>(this);
  }

  std::optional<ReadGuard<T>> try_read() {
    if (!q_.try_acquire(kRead)) return std::nullopt;
    return ReadGuard<T>(this);
  }

  std::optional<WriteGuard<T>> try_write() {
    if (!q_.try_acquire(kWrite)) return std::nullopt;
    return WriteGuard<T>(this);
  }

  // For threads outside the runtime only: block the calling thread.
  ReadGuard<T> read_blocking() {
    if (!q_.try_acquire(kRead)) q_.acquire_blocking(kRead);
    return ReadGuard<T>(this);
  }
  WriteGuard<T> write_blocking() {
    if (!q_.try_acquire(kWrite)) q_.acquire_blocking(kWrite);
    return WriteGuard<T>(this);
  }

  std::size_t waiting() const { return q_.waiting(); }

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;

  class Queue final : public detail::AdmissionQueue {
    bool can_admit(int kind) const override {
      return kind == kRead ? !writer_ : !writer_ && readers_ == 0;
    }
    void admit(int kind) override {
      if (kind == kRead) {
        ++readers_;
      } else {
        writer_ = true;
      }
    }
    void on_release(int kind) override {
      if (kind == kRead) {
        --readers_;
      } else {
        writer_ = false;
      }
    }
    std::size_t readers_ = 0;
    bool writer_ = false;
  };

  Queue q_;
  T value_{};
};

}  // namespace zephyn
