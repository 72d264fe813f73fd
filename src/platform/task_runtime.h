#pragma once
// The task runtime: tasks and blocking work run on one pool of threads that
// grows on demand (a job may wait minutes for a download while others must
// still run) and whose idle threads retire. A task never waits for another
// task of the pool: should the system refuse a new thread, the work waited
// for would queue behind the task that waits for it.
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "util/result.h"

namespace glimwade::platform {

// Whether the calling thread is one of the pool's.
bool on_pool_thread();

template <typename T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_future<T> f) : f_(std::move(f)) {}
  // Waits for the result (rethrows an exception the work threw). Refused
  // on a pool thread: the work runs there itself instead.
  T join() const {
    if (on_pool_thread()) throw std::logic_error("a pool task waited for another pool task");
    return f_.get();
  }
  bool ready() const { return f_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  bool valid() const { return f_.valid(); }

 private:
  std::shared_future<T> f_;
};

class TaskRuntime {
 public:
  static TaskRuntime& instance();

  // Runs work on a pool thread (a new one when none is idle). When the
  // system refuses a new thread the work waits for a busy thread to become
  // free, or runs on the calling thread when the pool has none.
  void execute(std::function<void()> work);
  // Like execute, but a refused thread is an error and the work is dropped.
  Status try_execute(std::function<void()> work);

  // Test seam: starts a pool thread running `body` (answers an error when
  // the system refuses one). The default starts a detached std::thread.
  using ThreadStarter = std::function<Status(std::function<void()> body)>;
  static void set_thread_starter(ThreadStarter starter);

  template <typename F>
  auto spawn(F&& f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto p = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    Task<R> t(p->get_future().share());
    execute([p] { (*p)(); });
    return t;
  }
  // Blocking work: the same pool, which grows whenever no thread is idle.
  template <typename F>
  auto spawn_blocking(F&& f) -> Task<std::invoke_result_t<F>> {
    return spawn(std::forward<F>(f));
  }

  size_t thread_count();
  size_t idle_count();

 private:
  TaskRuntime() = default;
  // Queues the work; starts a thread when none is idle. A refused start
  // answers the error with the work still queued.
  Status enqueue(std::function<void()>& work, bool& queued_alone);
  struct Impl;
  Impl* impl();
};

}  // namespace glimwade::platform
