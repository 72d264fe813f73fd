/*
 * Runs work on one lazily made, never-freed pool whose queue and whose counts of threads and idle
 * threads share one mutex. enqueue queues work and either wakes an idle worker or counts and
 * starts a new thread. Workers pop jobs, run them unlocked and retire after an idle spell. When no
 * thread can be had, execute runs queued work on the caller, and try_execute switches its entry
 * off.
 */
#include "platform/task_runtime.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/sys_error.h"
#include "util/timings.h"

namespace glimwade::platform {

namespace {
// Set only by worker threads; Task::join reads it through on_pool_thread.
thread_local bool t_pool_thread = false;
}  // namespace

bool on_pool_thread() { return t_pool_thread; }

struct TaskRuntime::Impl {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;

  void worker() {
    t_pool_thread = true;
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      while (queue.empty()) {
        ++idle;
        // A timeout with the queue still empty retires this thread; the count drops under the
        // lock, so enqueue stops relying on it at once.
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

namespace {

std::mutex g_starter_m;
TaskRuntime::ThreadStarter g_starter;

Status start_thread(std::function<void()> body) {
  TaskRuntime::ThreadStarter starter;
  {
    std::lock_guard<std::mutex> l(g_starter_m);
    starter = g_starter;
  }
  // The starter is copied under the lock and called outside it. A std::thread that cannot start
  // throws system_error, which becomes an error here.
  if (starter) return starter(std::move(body));
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return Err(os_error_text(e.code().value()));
  }
  return {};
}

}  // namespace

void TaskRuntime::set_thread_starter(ThreadStarter starter) {
  std::lock_guard<std::mutex> l(g_starter_m);
  g_starter = std::move(starter);
}

Status TaskRuntime::enqueue(std::function<void()>& work, bool& queued_alone) {
  Impl* i = impl();
  std::unique_lock<std::mutex> lock(i->m);
  i->queue.push_back(std::move(work));
  // Every queued job has an idle thread waiting, e.g. 2 idle and 2 queued, so waking one is
  // enough.
  if (i->idle >= i->queue.size()) {
    i->cv.notify_one();
    return {};
  }
  // Counted before the start so that concurrent enqueues see the coming thread.
  ++i->threads;
  lock.unlock();
  auto started = start_thread([i] { i->worker(); });
  if (started) return {};
  lock.lock();
  --i->threads;
  // Tells execute whether any thread is left to take the queued work later.
  queued_alone = i->threads == 0;
  return started;
}

void TaskRuntime::execute(std::function<void()> work) {
  bool alone = false;
  if (enqueue(work, alone) || !alone) return;
  // No thread at all to take it: run the queue's work here.
  Impl* i = impl();
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> l(i->m);
      // Stops once a thread exists again, leaving the rest of the queue to it.
      if (i->queue.empty() || i->threads > 0) return;
      job = std::move(i->queue.front());
      i->queue.pop_front();
    }
    try {
      job();
    } catch (...) {
    }
  }
}

Status TaskRuntime::try_execute(std::function<void()> work) {
  // A refused start leaves the entry queued; it is switched off so that no
  // later thread runs work whose caller was told it failed.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> guarded = [cancelled, work = std::move(work)] {
    // Whichever side sets the flag first wins: a worker runs the work, or the caller cancels it.
    if (!cancelled->exchange(true)) work();
  };
  bool alone = false;
  auto started = enqueue(guarded, alone);
  if (started) return {};
  if (cancelled->exchange(true)) return {};  // a thread took it meanwhile
  return Err("could not start a thread: " + started.error());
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
