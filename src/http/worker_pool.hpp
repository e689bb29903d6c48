// Threads that run handlers, whose work blocks (database statements, disk
// writes, request bodies arriving slowly). Threads are made when every one is
// busy, up to a bound, and end after a while without work, so an idle
// service keeps few of them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

namespace stowly::http {

class WorkerPool {
 public:
  WorkerPool(std::size_t maxThreads, std::size_t stackBytes,
             std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  ~WorkerPool();  // waits for every queued and running task
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a pool thread; it waits in line when all are busy.
  void submit(std::function<void()> task);

  // Sends sig to one of the pool's threads, if it is still running.
  bool signalThread(pthread_t thread, int sig);

  std::size_t threads() const;
  // Threads running a task now; read without the pool's lock.
  std::size_t busy() const { return busy_.load(std::memory_order_relaxed); }
  std::size_t queued() const;
  std::size_t maxThreads() const { return maxThreads_; }

 private:
  void spawnLocked();
  static void* threadMain(void* self);
  void loop();

  const std::size_t maxThreads_;
  const std::size_t stackBytes_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable allGone_;
  std::deque<std::function<void()>> tasks_;
  std::set<pthread_t> running_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::atomic<std::size_t> busy_{0};
  bool stopping_ = false;
};

}  // namespace stowly::http
