// Tasks that an event loop runs on fibers of their own: a task whose only
// waits park (see common/parking.hpp) runs on the loop's thread from start
// to end, and while it is parked the loop serves its other connections. A
// request that would otherwise take two thread hand-offs (to a worker, and
// the worker's wait for the database writer) costs two fiber switches.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>

namespace stowly::http {

// Whether wakes may still reach a loop: a task parked when its loop is torn
// down is never resumed there (the wake does nothing, the task's stack goes
// with the handlers the loop drops).
class LoopGate {
 public:
  explicit LoopGate(boost::asio::io_context& loop) : loop_(&loop) {}
  // Runs fn on the loop; false once the gate is closed.
  bool post(std::function<void()> fn);
  void close();

 private:
  std::mutex mu_;
  boost::asio::io_context* loop_;
};

// Runs task on a fiber of the calling thread, which must be gate's loop's.
// True when the task finished without parking. Otherwise the task resumes
// on the loop when it is woken, and then runs, on the loop's own stack once
// the task has finished.
bool runOnFiber(const std::shared_ptr<LoopGate>& gate, std::function<void()> task, std::function<void()> then);

}  // namespace stowly::http
