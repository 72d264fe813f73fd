// The task runtime's pool: it grows while every thread is busy and its idle
// threads retire after timings().pool_idle_retire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/task_runtime.h"
#include "util/timings.h"

using namespace glimwade;
using glimwade::platform::Task;
using glimwade::platform::TaskRuntime;

namespace {

// Polls `done` for up to five seconds.
template <typename F>
bool eventually(F done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A gate that blocked tasks wait at until it opens. Tasks hold it through a
// shared pointer, and it opens when the test leaves, so a failed assertion
// never leaves a pool thread waiting on a destroyed gate.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> l(m_);
    ++waiting_;
    cv_.wait(l, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard<std::mutex> l(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

struct OpenOnExit {
  std::shared_ptr<Gate> gate;
  ~OpenOnExit() { gate->open(); }
};

// The shortened retirement stays for the whole binary: a pool thread that
// goes idle after a test has ended must not wait out the full default.
class TaskRuntimeTest : public ::testing::Test {
 public:
  void SetUp() override {
    Timings t = timings();
    t.pool_idle_retire = std::chrono::milliseconds(100);
    set_timings(t);
  }
};

}  // namespace

TEST_F(TaskRuntimeTest, BlockedTasksNeverKeepAnotherFromRunning) {
  auto& rt = TaskRuntime::instance();
  auto gate = std::make_shared<Gate>();
  OpenOnExit opener{gate};
  constexpr int kBlocked = 6;
  std::vector<Task<int>> blocked;
  for (int i = 0; i < kBlocked; ++i) blocked.push_back(rt.spawn_blocking([gate, i] {
    gate->wait();
    return i;
  }));
  // Every blocked task runs at once: the pool grew to hold them all.
  ASSERT_TRUE(eventually([&] { return gate->waiting() == kBlocked; })) << gate->waiting() << " of " << kBlocked;
  EXPECT_GE(rt.thread_count(), static_cast<size_t>(kBlocked));

  // Work started now still runs while all of them wait.
  auto quick = rt.spawn([] { return 42; });
  auto quick_blocking = rt.spawn_blocking([] { return std::string("done"); });
  ASSERT_TRUE(eventually([&] { return quick.ready() && quick_blocking.ready(); }));
  EXPECT_EQ(quick.join(), 42);
  EXPECT_EQ(quick_blocking.join(), "done");
  for (const auto& t : blocked) EXPECT_FALSE(t.ready());

  gate->open();
  for (int i = 0; i < kBlocked; ++i) EXPECT_EQ(blocked[static_cast<size_t>(i)].join(), i);
}

TEST_F(TaskRuntimeTest, IdleThreadsRetireAndThePoolStartsAgain) {
  auto& rt = TaskRuntime::instance();
  auto gate = std::make_shared<Gate>();
  OpenOnExit opener{gate};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(rt.spawn_blocking([gate] { gate->wait(); }));
  ASSERT_TRUE(eventually([&] { return gate->waiting() == 4; }));
  gate->open();
  for (const auto& t : tasks) t.join();

  // Nothing more to do: each thread retires once it has been idle long enough.
  EXPECT_TRUE(eventually([&] { return rt.thread_count() == 0; })) << rt.thread_count() << " threads left";
  EXPECT_EQ(rt.idle_count(), 0u);

  // An empty pool still takes work.
  EXPECT_EQ(rt.spawn([] { return 7; }).join(), 7);
}

TEST_F(TaskRuntimeTest, JoinRethrowsWhatTheTaskThrewAndThePoolGoesOn) {
  auto& rt = TaskRuntime::instance();
  auto failing = rt.spawn_blocking([]() -> int { throw std::runtime_error("task failed"); });
  EXPECT_THROW(
      {
        try {
          failing.join();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "task failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(rt.spawn([] { return 1; }).join(), 1);
}

TEST_F(TaskRuntimeTest, ATaskThatWaitsForAnotherPoolTaskIsRefused) {
  auto& rt = TaskRuntime::instance();
  auto outer = rt.spawn_blocking([&rt] { return rt.spawn([] { return 1; }).join(); });
  EXPECT_THROW(outer.join(), std::logic_error);
  // Outside the pool the same wait is the ordinary one.
  EXPECT_EQ(rt.spawn([] { return 2; }).join(), 2);
}
