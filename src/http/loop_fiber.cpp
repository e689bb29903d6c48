#include "http/loop_fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/parking.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#if defined(BOOST_USE_UCONTEXT)
// Debian's Boost.Context library is built for the assembly switch and so
// lacks the one definition the ucontext switch needs: which context runs on
// this thread, starting with the thread's own.
namespace boost::context::detail {
fiber_activation_record*& fiber_activation_record::current() noexcept {
  struct Main {
    fiber_activation_record* record = new fiber_activation_record();
    ~Main() { delete record; }
  };
  thread_local Main main;
  thread_local fiber_activation_record* running = main.record;
  return running;
}
}  // namespace boost::context::detail
#endif

namespace stowly::http {

namespace {

namespace ctx = boost::context;

// As deep as a worker's: the same pipeline and handlers run on it.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackBytes = 4 << 20;
#else
constexpr std::size_t kStackBytes = 512 << 10;
#endif
// Enough for every task a busy loop has parked at once; more are unmapped.
constexpr std::size_t kKeptStacks = 64;

// Stacks with a guard page below them (an overflow faults instead of
// writing over something else), kept for later tasks: a fresh one costs
// three system calls and the page faults of its first use.
class StackPool {
 public:
  // Never destroyed: a task's stack may be given back while the process exits.
  static StackPool& instance() {
    static auto* pool = new StackPool;
    return *pool;
  }

  ctx::stack_context allocate() {
    void* base = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        base = free_.back();
        free_.pop_back();
      }
    }
    if (!base) {
      base = ::mmap(nullptr, kStackBytes + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      if (::mprotect(base, page_, PROT_NONE) != 0) {
        ::munmap(base, kStackBytes + page_);
        throw std::bad_alloc();
      }
    }
    ctx::stack_context sc;
    sc.size = kStackBytes;
    sc.sp = static_cast<char*>(base) + page_ + kStackBytes;
    return sc;
  }

  void deallocate(ctx::stack_context& sc) noexcept {
    char* base = static_cast<char*>(sc.sp) - kStackBytes - page_;
#if defined(__SANITIZE_ADDRESS__)
    // A task unwound by an exception may leave its frames marked.
    ASAN_UNPOISON_MEMORY_REGION(base + page_, kStackBytes);
#endif
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kKeptStacks) {
        free_.push_back(base);
        return;
      }
    }
    ::munmap(base, kStackBytes + page_);
  }

 private:
  StackPool() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {}
  const std::size_t page_;
  std::mutex mu_;
  std::vector<void*> free_;
};

struct PooledStack {
  ctx::stack_context allocate() { return StackPool::instance().allocate(); }
  void deallocate(ctx::stack_context& sc) noexcept { StackPool::instance().deallocate(sc); }
};

class Task final : public parking::Parker {
 public:
  Task(std::shared_ptr<LoopGate> gate, std::function<void()> task, std::function<void()> then)
      : gate_(std::move(gate)), task_(std::move(task)), then_(std::move(then)) {
    fiber_ = ctx::fiber(std::allocator_arg, PooledStack{}, [this](ctx::fiber&& back) {
      back_ = std::move(back);
      try {
        task_();
      } catch (const std::exception& e) {
        // The task answers its own failures; this is a last resort.
        logLine(std::string("循环任务异常: ") + e.what());
      }
      task_ = nullptr;
      return std::move(back_);
    });
  }

  // Runs the task until it parks or ends; true when it ended.
  bool step() {
    parking::setCurrent(this);
    fiber_ = std::move(fiber_).resume();
    parking::setCurrent(nullptr);
    return !fiber_;
  }

  // Resumes a parked task on its loop; then() follows once it has ended.
  static void resume(Task* t) {
    if (!t->step()) return;
    auto then = std::move(t->then_);
    delete t;
    if (then) then();
  }

  void park(const std::function<void(parking::Wake)>& start) override {
    // A wake whose resumption is dropped unrun (the loop was torn down
    // with it queued) takes the task with it, unwinding its stack there.
    struct Holder {
      explicit Holder(Task* t) : task(t) {}
      Holder(const Holder&) = delete;
      Holder& operator=(const Holder&) = delete;
      Task* task;
      // Out of line: inlined, it shows the compiler a delete of the running
      // task that cannot happen while the caller holds a wake.
      [[gnu::noinline]] ~Holder() { delete task; }
    };
    auto held = std::make_shared<Holder>(this);
    try {
      start([gate = gate_, held] {
        // The loop is gone: the task can run nowhere, and its connection
        // belonged to that loop. It is left as it is.
        if (!gate->post([held] { resume(std::exchange(held->task, nullptr)); })) held->task = nullptr;
      });
    } catch (...) {
      held->task = nullptr;
      throw;
    }
    if (held.use_count() == 1) {
      // Nothing kept the wake: the task would never resume.
      held->task = nullptr;
      throw std::logic_error("a parked task's wake was dropped");
    }
    held.reset();
    parking::setCurrent(nullptr);
    back_ = std::move(back_).resume();
    parking::setCurrent(this);
  }

 private:
  std::shared_ptr<LoopGate> gate_;
  std::function<void()> task_;
  std::function<void()> then_;
  ctx::fiber fiber_;
  ctx::fiber back_;
};

}  // namespace

bool LoopGate::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!loop_) return false;
  boost::asio::post(*loop_, std::move(fn));
  return true;
}

void LoopGate::close() {
  std::lock_guard lock(mu_);
  loop_ = nullptr;
}

bool runOnFiber(const std::shared_ptr<LoopGate>& gate, std::function<void()> task, std::function<void()> then) {
  auto* t = new Task(gate, std::move(task), std::move(then));
  if (!t->step()) return false;
  delete t;
  return true;
}

}  // namespace stowly::http
