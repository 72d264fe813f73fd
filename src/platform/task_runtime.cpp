#include "platform/task_runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "util/timings.h"

namespace glimwade::platform {

struct TaskRuntime::Impl {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;

  void worker() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      while (queue.empty()) {
        ++idle;
        bool woke = cv.wait_for(lock, timings().pool_idle_retire, [&] { return !queue.empty(); });
        --idle;
        if (!woke) {
          --threads;
          return;
        }
      }
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A packaged task keeps its own exception; anything else is dropped.
      }
      lock.lock();
    }
  }
};

TaskRuntime& TaskRuntime::instance() {
  // Never destroyed: pool threads may still run at process exit.
  static TaskRuntime* rt = new TaskRuntime();
  return *rt;
}

TaskRuntime::Impl* TaskRuntime::impl() {
  static Impl* i = new Impl();
  return i;
}

void TaskRuntime::execute(std::function<void()> work) {
  Impl* i = impl();
  std::unique_lock<std::mutex> lock(i->m);
  i->queue.push_back(std::move(work));
  if (i->idle >= i->queue.size()) {
    i->cv.notify_one();
    return;
  }
  ++i->threads;
  lock.unlock();
  std::thread([i] { i->worker(); }).detach();
}

size_t TaskRuntime::thread_count() {
  std::lock_guard<std::mutex> l(impl()->m);
  return impl()->threads;
}

size_t TaskRuntime::idle_count() {
  std::lock_guard<std::mutex> l(impl()->m);
  return impl()->idle;
}

}  // namespace glimwade::platform
