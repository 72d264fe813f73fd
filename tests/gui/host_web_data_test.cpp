// The GTK host while the removal of earlier runs' web data has not ended
// (the test holds the removal's end): app pages load at once, web addresses
// wait for the end, and each window's latest address is the one that loads.
#include <algorithm>

#include "host_test_util.h"

namespace glimwade::test {
namespace {

const std::map<std::string, std::string> kPages = {
    {"/t/first.html", "<!doctype html><body>first</body>"},
    {"/t/second.html", "<!doctype html><body>second</body>"},
};

// The removal's end as the host hands it over, kept until the test ends it.
class HeldRemoval {
 public:
  void hold(std::function<void()> end) {
    std::lock_guard<std::mutex> l(m_);
    end_ = std::move(end);
    cv_.notify_all();
  }
  // Waits until the host has handed the end over, then ends the removal.
  bool end() {
    std::function<void()> end;
    {
      std::unique_lock<std::mutex> l(m_);
      if (!cv_.wait_for(l, 15s, [&] { return bool(end_); })) return false;
      end.swap(end_);
    }
    end();
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> end_;
};

HeldRemoval& removal() {
  static HeldRemoval held;
  return held;
}

class HostWebData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_watchdog(150);
    HostRunner::instance().start(test_store(kPages), [](gtk::HostConfig& cfg) {
      cfg.hold_web_data_clear = [](std::function<void()> end) { removal().hold(std::move(end)); };
    });
  }
  static void TearDownTestSuite() { HostRunner::instance().stop(); }
  void TearDown() override {
    for (const char* label : {"main", "other"})
      if (host().has_window(label)) {
        host().close(label);
        EXPECT_TRUE(eventually([&] { return !host().has_window(label); }));
      }
  }
  platform::WindowHost& host() { return HostRunner::instance().host(); }

  Recorder rec;
};

bool asked(HttpServer& server, const std::string& path) {
  const auto paths = server.requested();
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// The main window keeps its setup page while its web address waits; a
// second window's web address, replaced by an app page before the end,
// never loads. Once the removal has ended, only the main window's does.
TEST_F(HostWebData, AppPagesLoadAtOnceAndWebAddressesOnceTheRemovalHasEnded) {
  HttpServer server({{"/waits.html", "<!doctype html><body>waits</body>"},
                     {"/replaced.html", "<!doctype html><body>replaced</body>"}});
  const std::string second = std::string(platform::kAppPageOrigin) + "/t/second.html";

  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("t/first.html"), rec)).ok());
  ASSERT_TRUE(rec.wait_load("main", "t/first.html")) << "the app page waited for the removal";
  ASSERT_TRUE(host().navigate("main", server.url("/waits.html")).ok());

  ASSERT_TRUE(host().create_window(spec_for("other", platform::WindowUrl::App("t/first.html"), rec)).ok());
  ASSERT_TRUE(rec.wait_load("other", "t/first.html")) << "the app page waited for the removal";
  ASSERT_TRUE(host().navigate("other", server.url("/replaced.html")).ok());
  ASSERT_TRUE(host().navigate("other", second).ok());
  ASSERT_TRUE(rec.wait_load("other", "t/second.html")) << "the app page waited for the removal";
  // Both web addresses were asked for before the second window's app page
  // loaded; neither has reached the server.
  EXPECT_EQ(server.requested(), std::vector<std::string>{}) << "a web address loaded before the removal ended";
  EXPECT_EQ(host().webview_url("main").value(), std::string(platform::kAppPageOrigin) + "/t/first.html");

  ASSERT_TRUE(removal().end()) << "the host never handed the removal's end over";
  EXPECT_TRUE(rec.wait_load("main", "/waits.html")) << "the waiting web address did not load after the end";
  EXPECT_TRUE(asked(server, "/waits.html"));
  EXPECT_FALSE(asked(server, "/replaced.html")) << "an address an app page replaced loaded after all";
  EXPECT_EQ(host().webview_url("other").value(), second);
}

}  // namespace
}  // namespace glimwade::test
