// The real application and what one click of the user allows: the stand-in
// engine's gestures page (GLIMWADE_FAKE_HOSTILE=gestures) holds a frame of
// an outside page and a link to a page of the engine. One click in the
// outside frame whose handler asks for 20 windows hands one address to the
// browser; a click there that asks to lock the pointer is refused; and the
// page the user clicked to, asking for its own address again later with no
// click, gets no save dialog: its attachment is cancelled. Nor does an
// address a click handed to the browser (a link, or window.open), asked for
// again by the page in a hidden frame with no click.
#include "app_test_util.h"
#include "x11_windows.h"

namespace glimwade::test::app {
namespace {

constexpr const char* kSaveTitle = "Save File";

Json results(uint16_t port) {
  auto r = local_http_get(port, "/hostile/results");
  if (!r || r->status != 200) return Json::object();
  auto j = Json::parse(r->body, nullptr, false);
  return j.is_object() ? j : Json::object();
}

bool reported(const Json& res, const char* kind) { return res.contains("reports") && res["reports"].contains(kind); }

bool is_opens_block(const uint8_t* px) { return near_colour(px, 0xe6, 0x00, 0x7e); }
bool is_lock_block(const uint8_t* px) { return near_colour(px, 0x7a, 0x00, 0xff); }
bool is_again_block(const uint8_t* px) { return near_colour(px, 0x00, 0xa6, 0x51); }
bool is_spent_link_block(const uint8_t* px) { return near_colour(px, 0xff, 0x8c, 0x00); }
bool is_spent_open_block(const uint8_t* px) { return near_colour(px, 0x00, 0xb5, 0xc8); }

// Clicks the middle of a block of the page once it has stayed in place.
bool click_block(XDisplay& x, Window win, bool (*match)(const uint8_t*), const std::string& shot) {
  auto block = wait_steady_region(x, win, match, 30s, 2000, shot);
  if (!block) return false;
  Rect w = x.rect(win);
  x.click(w.x + block->x + block->w / 2, w.y + block->y + block->h / 2);
  return true;
}

class AppSecurityGestures : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.store_choices();
    run_.set_env("GLIMWADE_FAKE_HOSTILE", "gestures");
    browser_log_ = install_recording_browser(run_);
    app_.emplace(run_.launch());
    started_ = start_engine_from_setup_page(x_, run_, *app_);
    ASSERT_TRUE(started_);
    port_ = started_->engine.port;
    ASSERT_TRUE(eventually([&] { return reported(results(port_), "frame.loaded"); }, 30s))
        << results(port_).dump(1) << "\n" << run_.app_stderr();
  }
  void TearDown() override {
    if (app_ && started_) run_.end_with_sigterm(*app_);
  }

  AppRun run_;
  std::string browser_log_;
  std::optional<AppProcess> app_;
  XDisplay x_;
  std::optional<Started> started_;
  uint16_t port_ = 0;
};

TEST_F(AppSecurityGestures, OneClickInAnOutsideFrameOpensOneAddressAndLocksNoPointer) {
  const Window win = started_->window;
  // Twenty windows asked for in one click handler: one reaches the browser.
  ASSERT_TRUE(click_block(x_, win, is_opens_block, "gestures-page.png")) << "the frame's block was not shown";
  ASSERT_TRUE(eventually([&] { return reported(results(port_), "opens.clicked"); }, 20s)) << run_.app_stderr();
  ASSERT_TRUE(eventually([&] { return !lines_of(browser_log_).empty(); }, 20s))
      << "the click opened nothing\n" << run_.app_stderr();
  // Time for the other nineteen, were they handed over.
  std::this_thread::sleep_for(2s);
  const Json res = results(port_);
  const std::string first =
      "http://127.0.0.2:" + std::to_string(res.value("outsidePort", 0)) + "/opened?n=0";
  EXPECT_EQ(lines_of(browser_log_), std::vector<std::string>{first});

  // Pointer lock asked for on a click in the outside frame: refused.
  ASSERT_TRUE(click_block(x_, win, is_lock_block, "gestures-after-opens.png")) << "the lock block was not shown";
  Json after;
  ASSERT_TRUE(eventually(
      [&] {
        after = results(port_);
        return reported(after, "lock.refused") || reported(after, "lock.changed");
      },
      20s))
      << after.dump(1) << "\n" << run_.app_stderr();
  EXPECT_FALSE(reported(after, "lock.changed")) << "the outside frame locked the pointer\n" << after.dump(1);
  EXPECT_TRUE(reported(after, "lock.refused")) << after.dump(1);
  EXPECT_EQ(lines_of(browser_log_).size(), 1u);
  EXPECT_TRUE(app_->running()) << run_.app_stderr();
}

TEST_F(AppSecurityGestures, ThePageAClickLedToGetsNoDownloadLaterWithoutAClick) {
  const Window win = started_->window;
  ASSERT_TRUE(click_block(x_, win, is_again_block, "gestures-page.png")) << "the link was not shown";
  Json res;
  ASSERT_TRUE(eventually(
      [&] {
        res = results(port_);
        return res.contains("aborted") && res["aborted"].contains("unasked-again.txt");
      },
      30s))
      << "the attachment asked for without a click was not cancelled\n"
      << res.dump(1) << "\nsave dialog shown: " << (find_x_window(kSaveTitle) != 0) << "\n"
      << run_.app_stderr();
  EXPECT_TRUE(reported(res, "again.shown")) << res.dump(1);
  EXPECT_EQ(find_x_window(kSaveTitle), 0u) << "a download nobody clicked for showed a save dialog";
  EXPECT_TRUE(lines_of(browser_log_).empty());
  EXPECT_TRUE(app_->running()) << run_.app_stderr();
}

// The click's navigation never loads here: the browser gets its address,
// and the click is spent on that.
TEST_F(AppSecurityGestures, AClickHandedToTheBrowserAllowsNoDownloadOfItsAddressLater) {
  const Window win = started_->window;
  struct Case {
    const char* via;  // the page's route to the browser: a link, or window.open in a click handler
    bool (*block)(const uint8_t*);
  };
  const Case cases[] = {{"link", is_spent_link_block}, {"open", is_spent_open_block}};
  std::vector<std::string> handed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.via);
    const std::string shot = std::string("gestures-spent-") + c.via + ".png";
    ASSERT_TRUE(click_block(x_, win, c.block, shot)) << "the block was not shown";
    const std::string file = std::string("spent-") + c.via + ".txt";
    Json res;
    ASSERT_TRUE(eventually(
        [&] {
          res = results(port_);
          return res.contains("aborted") && res["aborted"].contains(file);
        },
        30s))
        << "the attachment asked for again without a click was not cancelled\n"
        << res.dump(1) << "\nsave dialog shown: " << (find_x_window(kSaveTitle) != 0) << "\n"
        << run_.app_stderr();
    EXPECT_TRUE(reported(res, (std::string("spent.") + c.via + ".asked").c_str())) << res.dump(1);
    EXPECT_EQ(find_x_window(kSaveTitle), 0u) << "a download nobody clicked for showed a save dialog";
    handed.push_back("http://127.0.0.2:" + std::to_string(res.value("outsidePort", 0)) + "/spent/" + c.via);
    EXPECT_TRUE(eventually([&] { return lines_of(browser_log_).size() >= handed.size(); }, 20s))
        << "the click handed nothing to the browser\n" << run_.app_stderr();
    EXPECT_EQ(lines_of(browser_log_), handed);
  }
  EXPECT_TRUE(app_->running()) << run_.app_stderr();
}

}  // namespace
}  // namespace glimwade::test::app
