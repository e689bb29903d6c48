// Waits that park a task instead of blocking its thread. A task that an event
// loop runs on a fiber of its own finds its parker here: a wait that knows
// how hands its completion a wake and parks, and the loop serves its other
// connections meanwhile. Everywhere else there is no parker, and the same
// waits block their thread as they always did.
#pragma once

#include <functional>

namespace stowly::parking {

// Resumes the parked task; called exactly once, from any thread.
using Wake = std::function<void()>;

class Parker {
 public:
  virtual ~Parker() = default;
  // Calls start with the task's wake, then parks the task until the wake
  // is called. start runs before the task parks, so the wake may come
  // first: the task resumes on its loop's thread, which it holds until it
  // parks, so an early wake only takes effect once it has.
  virtual void park(const std::function<void(Wake)>& start) = 0;
};

namespace detail {
inline thread_local Parker* current = nullptr;
}

// The parker of the task running on this thread, or null.
inline Parker* current() { return detail::current; }
inline void setCurrent(Parker* p) { detail::current = p; }

}  // namespace stowly::parking
