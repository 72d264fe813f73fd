// The page-call core on its own: which calls it admits (shape, size, the
// permission table, the caller check, the cap on waiting calls, the load
// that sent them), where their answers go, and the page listeners.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/page_calls.h"
#include "platform/relay_call.h"
#include "store/permissions.h"
#include "capture.h"
#include "fake_host.h"

namespace glimwade::test {
namespace {

using platform::AnswerJson;
using platform::CallOrigin;
using platform::Invocation;
using platform::Json;

// The two page addresses the tests call from. kSetup is an app page, which skips the caller check.
// kEngine is a loopback page, which must pass the caller check first.
const std::string kSetup = "glimwade-app://localhost/index.html";
const std::string kEngine = "http://127.0.0.1:4310/";

// What one reply saw: its text, and whether it was let go unsent.
struct ReplySeen {
  // Every text handed to send, in order; the tests expect at most one per call.
  std::vector<std::string> texts;
  // Set by the destructor when the reply is destroyed without ever sending. The tests read it to
  // see that a call was released unanswered.
  bool dropped = false;
};

// The PageReply given to receive. Its record is shared, so the test can still read what happened
// after PageCalls has let the reply go.
class RecordingReply final : public platform::PageReply {
 public:
  explicit RecordingReply(std::shared_ptr<ReplySeen> seen) : seen_(std::move(seen)) {}
  ~RecordingReply() override {
    // A reply that sent something and was then destroyed stays not dropped, so dropped means
    // "never answered" only.
    if (seen_->texts.empty()) seen_->dropped = true;
  }
  void send(const std::string& text) override { seen_->texts.push_back(text); }

 private:
  std::shared_ptr<ReplySeen> seen_;
};

class PageCallsTest : public ::testing::Test {
 protected:
  PageCallsTest() {
    platform::PageCallTransport t;
    // post runs the function at once on the calling thread. This makes every effect of receive and
    // respond visible as soon as those calls return, which the EXPECTs placed right after them
    // rely on.
    t.post = [](std::function<void()> fn) { fn(); };
    // Reports the load number the test keeps in windows for a label, and nullopt for an unknown
    // label. Tests raise the number before calling page_committed to stand in for a new load of
    // the window.
    t.current_page = [this](const std::string& w) -> std::optional<uint64_t> {
      auto it = windows.find(w);
      if (it == windows.end()) return std::nullopt;
      return it->second;
    };
    // Only plugin:window|close succeeds here, answering "closed". Any other window command gets
    // the not-found text.
    t.window_command = [](const std::string&, const std::string& cmd) -> Result<Json> {
      if (cmd == "plugin:window|close") return Json("closed");
      return Err(platform::command_not_found_text(cmd));
    };
    // The deleter does nothing because app_permissions() hands back a reference this fixture does
    // not own.
    calls = std::make_unique<platform::PageCalls>(
        std::shared_ptr<const platform::CallPermissions>(&test::app_permissions(), [](auto*) {}), std::move(t));
    // Every call is kept, unanswered, for the test to answer.
    calls->set_command_handler([this](Invocation inv) { held.push_back(std::move(inv)); });
  }

  // Sends raw relay text with a fresh RecordingReply and returns its record. Use it to test
  // malformed calls.
  std::shared_ptr<ReplySeen> send(const CallOrigin& origin, const std::string& text) {
    auto seen = std::make_shared<ReplySeen>();
    calls->receive(origin, text, std::make_unique<RecordingReply>(seen));
    return seen;
  }
  // Builds the relay text from the origin's own page URL, so the page a call claims matches its
  // origin. Only direct use of send can make them differ.
  std::shared_ptr<ReplySeen> call(const CallOrigin& origin, const std::string& cmd, const std::string& args = "{}") {
    return send(origin, platform::write_relay_call(cmd, origin.page_url, args));
  }
  static std::string error_text(const std::string& e) {
    // The exact text PageCalls sends for a failed call with message e. This lets the expectations
    // compare whole answer texts.
    return platform::PageCalls::answer_text(Err(e));
  }

  // Both windows start at load 1. The CallOrigins below carry the same number, so a 0 from main is
  // a call made by an earlier load.
  std::map<std::string, uint64_t> windows = {{"main", 1}, {"settings", 1}};
  std::unique_ptr<platform::PageCalls> calls;
  // Invocations kept by the command handler. Calling respond on one answers that call.
  std::vector<Invocation> held;
};

TEST_F(PageCallsTest, AdmitsOnlyWhatTheRulesAllow) {
  // 300 opening brackets followed by 300 closing ones. Wrapped in {"a":...}, the arguments nest
  // 301 levels deep, and that is refused as an invalid call, just like broken JSON.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    const char* name;
    CallOrigin origin;
    std::string text;
    std::string answer;  // empty: not answered (admitted, or dropped)
    bool runs = false;    // reaches the handler
  };
  // The call written by hand below states 1048577 characters of arguments, one over the 1048576
  // cap. It is refused on that stated count, even though the arguments actually written are only
  // {}.
  const std::string too_large = "the call to status is too large (1048577 characters; at most 1048576)";
  // Only the last three cases reach the handler. Every other case either gets an error answer or,
  // for the earlier load, no answer at all.
  const std::vector<Case> cases = {
      {"not the relay's shape", {"main", kSetup, 1}, "status", error_text("invalid call")},
      {"larger than the cap", {"main", kSetup, 1}, "\"status\"\n\"" + kSetup + "\"\n1048577\n{}",
       error_text(too_large)},
      {"arguments not JSON", {"main", kSetup, 1}, platform::write_relay_call("status", kSetup, "{"),
       error_text("invalid call")},
      {"arguments nested too deeply", {"main", kSetup, 1},
       platform::write_relay_call("status", kSetup, "{\"a\":" + deep + "}"), error_text("invalid call")},
      {"a frame of another origin", {"main", kSetup, 1},
       platform::write_relay_call("status", kEngine, "{}"), error_text("Command status not allowed by ACL")},
      {"no committed page", {"main", "", 1}, platform::write_relay_call("status", "", "{}"),
       error_text("Command status not allowed by ACL")},
      {"a command of the setup page only, from the engine's page", {"main", kEngine, 1},
       platform::write_relay_call("get_privacy", kEngine, "{}"), error_text("Command get_privacy not allowed by ACL")},
      {"a command of the main window, from Settings", {"settings", kSetup, 1},
       platform::write_relay_call("start_engine", kSetup, "{}"), error_text("Command start_engine not allowed by ACL")},
      {"a window command outside the table", {"main", kSetup, 1},
       platform::write_relay_call("plugin:window|hide", kSetup, "{}"),
       error_text("Command plugin:window|hide not allowed by ACL")},
      // Its page has gone: nobody is left to answer.
      {"an earlier load of the window", {"main", kSetup, 0}, platform::write_relay_call("status", kSetup, "{}"), ""},
      {"a window outside the table", {"other", kSetup, 1}, platform::write_relay_call("status", kSetup, "{}"),
       error_text("Command status not allowed by ACL")},
      {"the setup page", {"main", kSetup, 1}, platform::write_relay_call("status", kSetup, "{\"a\":[1]}"), "", true},
      {"the engine's page", {"main", kEngine, 1}, platform::write_relay_call("status", kEngine, "{}"), "", true},
      {"Settings", {"settings", kSetup, 1}, platform::write_relay_call("install_update", kSetup, "{}"), "", true},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so runs counts only that case's call.
    held.clear();
    auto seen = send(c.origin, c.text);
    EXPECT_EQ(held.size(), c.runs ? 1u : 0u) << c.name;
    if (c.answer.empty())
      EXPECT_TRUE(seen->texts.empty()) << c.name;
    else
      EXPECT_EQ(seen->texts, std::vector<std::string>{c.answer}) << c.name;
  }
}

TEST_F(PageCallsTest, PagesThatAreNotAppPagesPassTheCallerCheckFirst) {
  std::vector<std::string> checked;
  // The check receives each call from a page that is not an app page, along with a callback. An
  // empty Status admits the call; an error Status becomes the call's answer.
  calls->set_caller_check([&](const Invocation& inv, std::function<void(Status)> done) {
    checked.push_back(inv.page_url);
    done(inv.command == "status" ? Status{} : Status(Err("this page may not call " + inv.command)));
  });
  auto refused = call({"main", kEngine, 1}, "person_key");
  // The refusal message becomes the answer, and the call never reaches the handler.
  EXPECT_EQ(refused->texts, std::vector<std::string>{error_text("this page may not call person_key")});
  EXPECT_TRUE(held.empty());
  call({"main", kEngine, 1}, "status");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].page_url, kEngine);
  // An admitted call carries the page URL and load number of its origin.
  EXPECT_EQ(held[0].page_generation, 1u);
  call({"main", kSetup, 1}, "status");  // app pages are not checked
  EXPECT_EQ(held.size(), 2u);
  // kEngine appears only twice: the setup page's call never reached the check.
  EXPECT_EQ(checked, (std::vector<std::string>{kEngine, kEngine}));
}

TEST_F(PageCallsTest, AWindowHasABoundedNumberOfCallsWaiting) {
  Timings t = timings();
  // The cap is lowered to 2 waiting calls for the scope of shortened.
  t.page_calls_in_flight = 2;
  ScopedTimings shortened(t);
  call({"main", kSetup, 1}, "status");
  call({"main", kSetup, 1}, "status");
  // Main already has 2 calls waiting, so this third one is refused at once with the busy answer.
  auto busy = call({"main", kSetup, 1}, "status");
  EXPECT_EQ(busy->texts,
            std::vector<std::string>{error_text("busy: too many calls of this page are still waiting for their answer")});
  // Another window has its own count; an answer frees a place.
  call({"settings", kSetup, 1}, "status");
  EXPECT_EQ(held.size(), 3u);
  // Main drops from 2 waiting calls to 1. The next call is admitted, and waiting("main") is back
  // at 2.
  held[0].respond(AnswerJson(1));
  call({"main", kSetup, 1}, "status");
  EXPECT_EQ(held.size(), 4u);
  EXPECT_EQ(calls->waiting("main"), 2u);
}

TEST_F(PageCallsTest, AnAnswerReachesOnlyTheLoadThatMadeTheCall) {
  // The first page leaves a call waiting and the window moves on to another
  // page of the same origin, which makes a call of its own.
  auto first = call({"main", kSetup, 1}, "pick_folder");
  // The load number is raised before page_committed, so current_page already reports the new load.
  // Committing drops the first page's reply unanswered.
  windows["main"] = 2;
  calls->page_committed("main", 2);
  EXPECT_TRUE(first->dropped);
  auto second = call({"main", kSetup, 2}, "pick_folder");
  ASSERT_EQ(held.size(), 2u);
  // Same window and same origin, but this answer belongs to load 1, so the load-2 reply receives
  // nothing.
  held[0].respond(AnswerJson(nullptr));
  EXPECT_TRUE(second->texts.empty()) << "the second page took the first page's answer";
  held[1].respond(AnswerJson("/home/me/site"));
  EXPECT_EQ(second->texts, std::vector<std::string>{"{\"ok\":true,\"value\":\"/home/me/site\"}"});
  // The first call's answer freed its place all the same.
  EXPECT_EQ(calls->waiting("main"), 0u);
}

TEST_F(PageCallsTest, AnAnswerNeverReachesAWindowMadeAgainUnderTheSameLabel) {
  // The window map is left unchanged. The new window's call therefore has the very same origin,
  // {settings, kSetup, 1}, as the old one.
  auto old = call({"settings", kSetup, 1}, "status");
  // Forgetting the window drops the replies of its waiting calls.
  calls->window_gone("settings");
  EXPECT_TRUE(old->dropped);
  auto again = call({"settings", kSetup, 1}, "status");  // the new window's first load
  // The old window's answer must not land on the new call, even though the origins are identical.
  held[0].respond(AnswerJson("old"));
  EXPECT_TRUE(again->texts.empty());
  held[1].respond(AnswerJson("new"));
  EXPECT_EQ(again->texts, std::vector<std::string>{"{\"ok\":true,\"value\":\"new\"}"});
}

TEST_F(PageCallsTest, ACallWhosePageWentDuringTheCallerCheckDoesNotRun) {
  std::function<void(Status)> later;
  // The check does not finish on its own; the test keeps done and calls it later.
  calls->set_caller_check([&](const Invocation&, std::function<void(Status)> done) { later = std::move(done); });
  auto seen = call({"main", kEngine, 1}, "status");
  windows["main"] = 2;
  calls->page_committed("main", 2);
  // Success arrives after the page has changed. The call still neither runs nor is answered, and
  // its reply is released unsent.
  later(Status{});
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(seen->dropped);
}

TEST_F(PageCallsTest, OneAnswerPerCallAndTheTextAsWritten) {
  auto seen = call({"main", kSetup, 1}, "status");
  ASSERT_EQ(held.size(), 1u);
  // The text is placed as the value exactly as written, so keys keep their written order, b before
  // a.
  held[0].respond_text(std::make_shared<const std::string>("{\"b\":1,\"a\":2}"));
  // A second answer to the same call is ignored.
  held[0].respond(AnswerJson("again"));
  EXPECT_EQ(seen->texts, std::vector<std::string>{"{\"ok\":true,\"value\":{\"b\":1,\"a\":2}}"});
}

TEST_F(PageCallsTest, PageListenersGetTheirEventsUntilThePageChanges) {
  // A listen call is answered with its handler number. That number becomes the id in the event
  // texts.
  auto listen = call({"main", kEngine, 1}, "plugin:event|listen", R"({"event":"deep-link://new-url","handler":7})");
  EXPECT_EQ(listen->texts, std::vector<std::string>{"{\"ok\":true,\"value\":7}"});
  // An event name containing a space is refused with an arguments error naming the event argument.
  auto bad = call({"main", kEngine, 1}, "plugin:event|listen", R"({"event":"a b","handler":8})");
  EXPECT_EQ(bad->texts, std::vector<std::string>{
                            error_text("invalid args `event` for command `listen`: expected an event name")});
  // One (window label, text) pair for each listener of the event. Each text holds the event name,
  // the handler id and the payload.
  auto texts = calls->event_texts("deep-link://new-url", Json{"x"});
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].first, "main");
  EXPECT_EQ(Json::parse(texts[0].second), (Json{{"event", "deep-link://new-url"}, {"id", 7}, {"payload", {"x"}}}));
  EXPECT_TRUE(calls->event_texts("other", Json()).empty());
  windows["main"] = 2;
  calls->page_committed("main", 2);
  // The new load of main has no listeners; those of the earlier load are gone.
  EXPECT_TRUE(calls->event_texts("deep-link://new-url", Json()).empty());
  // Unlisten, and the host's own window commands.
  call({"main", kEngine, 2}, "plugin:event|listen", R"({"event":"deep-link://new-url","handler":1})");
  // unlisten is keyed by the handler number given at listen.
  call({"main", kEngine, 2}, "plugin:event|unlisten", R"({"eventId":1})");
  EXPECT_TRUE(calls->event_texts("deep-link://new-url", Json()).empty());
  auto close = call({"settings", kSetup, 1}, "plugin:window|close");
  EXPECT_EQ(close->texts, std::vector<std::string>{"{\"ok\":true,\"value\":\"closed\"}"});
  // The event and window commands were answered without ever reaching the command handler.
  EXPECT_TRUE(held.empty());
}

}  // namespace
}  // namespace glimwade::test
