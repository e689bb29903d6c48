/*
 * Runs queued tasks on detached threads made on demand. submit queues a task, then wakes a waiting
 * thread or spawns one below the bound; loop takes tasks in arrival order and ends its thread
 * after idleExit_ without work. One mutex guards the queue and the counts, but tasks run with it
 * released.
 */
#include "http/worker_pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <utility>

#include "common/log.hpp"

namespace stowly::http {

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t stackBytes, std::chrono::milliseconds idleExit)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), stackBytes_(stackBytes), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  // Detached threads cannot be joined, so their count stands in; loop looks at stopping_ only once
  // the queue is empty, so queued tasks still run.
  allGone_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  // A notified thread stays in idle_ until it has the lock again, so idle_ is compared with the
  // whole queue: with two idle, a third unclaimed task goes on to the spawn.
  if (idle_ >= tasks_.size()) {
    cv_.notify_one();
    return;
  }
  if (threads_ < maxThreads_) spawnLocked();
  // Otherwise the task waits for the next thread that finishes.
}

void WorkerPool::spawnLocked() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (pthread_create(&t, &attr, &WorkerPool::threadMain, this) == 0) {
    ++threads_;
  } else if (threads_ == 0) {
    // Nobody would ever run the queue: an old thread is better than none.
    logLine("工作线程创建失败");
  }
  pthread_attr_destroy(&attr);
}

void* WorkerPool::threadMain(void* self) {
  static_cast<WorkerPool*>(self)->loop();
  return nullptr;
}

bool WorkerPool::signalThread(pthread_t thread, int sig) {
  std::lock_guard lock(mu_);
  // Under the lock a listed thread cannot leave running_ and end, so its id is still valid for
  // pthread_kill.
  if (!running_.count(thread)) return false;
  return pthread_kill(thread, sig) == 0;
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  running_.insert(pthread_self());
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, idleExit_, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // nothing to do for a while: this thread ends
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    task();
    task = nullptr;  // destroyed outside the lock
    busy_.fetch_sub(1, std::memory_order_relaxed);
    lock.lock();
  }
  running_.erase(pthread_self());
  --threads_;
  if (threads_ == 0) allGone_.notify_all();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace stowly::http
