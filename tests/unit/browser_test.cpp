// The screenshot browser without child processes: the status record and its
// JSON form, reading a check's answer and output, the install's failure
// message, line splitting, and the decisions of prepare_browser,
// install_chromium and cancel_browser_download (no script is ever run: the
// fake host names no resource folder, so a run fails at once).
#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "browser/commands.h"
#include "browser/preparation.h"
#include "browser/runs.h"
#include "engine/browser_status.h"
#include "capture.h"
#include "engine/app_state.h"
#include "fake_host.h"
#include "test_env.h"

using namespace glimwade;
using glimwade::test::FakeHost;
using glimwade::test::ScopedTimings;
using glimwade::test::TempDir;

namespace {

using Json = platform::Json;

BrowserStatus status_of(BrowserPhase phase, std::optional<std::string> version = std::nullopt,
                        std::optional<std::string> error = std::nullopt,
                        std::optional<std::string> progress = std::nullopt) {
  return BrowserStatus{phase, std::move(version), std::move(error), std::move(progress)};
}

// ---- status record ----------------------------------------------------------------

TEST(BrowserStatusJson, AlwaysFourKeysInOrderAbsentTextsNull) {
  struct Case {
    BrowserStatus status;
    std::string json;
  } cases[] = {
      {BrowserStatus{}, R"({"phase":"idle","version":null,"error":null,"progress":null})"},
      {status_of(BrowserPhase::Checking), R"({"phase":"checking","version":null,"error":null,"progress":null})"},
      {status_of(BrowserPhase::Downloading, std::nullopt, std::nullopt, "50%"),
       R"({"phase":"downloading","version":null,"error":null,"progress":"50%"})"},
      {status_of(BrowserPhase::Ready, "131.0"), R"({"phase":"ready","version":"131.0","error":null,"progress":null})"},
      {status_of(BrowserPhase::Failed, std::nullopt, ""), R"({"phase":"failed","version":null,"error":"","progress":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_browser_status_json(c.status).dump(), c.json);
}

// A poisoned lock changes reading, storing and emitting differently, and this test checks each of
// the three in turn.
TEST(BrowserStatusShared, PoisonedLockReadsIdleStoresNothingButStillEmits) {
  FakeHost host;
  BrowserShared shared;
  // This stores Ready with version "1" and emits one event; the progress line that follows is
  // written into that stored status.
  set_browser_status(shared, status_of(BrowserPhase::Ready, "1"), host);
  record_browser_progress(shared, "line");
  EXPECT_EQ(browser_status_snapshot(shared).progress, "line");

  // After poisoning, a snapshot reads as the default idle status instead of the stored Ready.
  shared.current.poison();
  EXPECT_EQ(write_browser_status_json(browser_status_snapshot(shared))["phase"], "idle");
  // Under the poisoned lock, the Failed status is still emitted but not stored, and the progress
  // line is dropped.
  set_browser_status(shared, status_of(BrowserPhase::Failed, std::nullopt, "x"), host);
  record_browser_progress(shared, "dropped");
  auto events = host.emitted();
  // There are two events, one from each set_browser_status call, so record_browser_progress
  // emitted nothing in either call here.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "browser-status");
  EXPECT_EQ(events[1].second["phase"], "failed");
  {
    // lock() still gives access here, which shows the values stored before the poison: Ready with
    // progress "line".
    auto g = shared.current.lock();
    EXPECT_EQ(g->phase, BrowserPhase::Ready) << "nothing is stored under a poisoned lock";
    EXPECT_EQ(g->progress, "line");
  }
}

// Only a boolean true under "ok" counts, not the string "true". The version is taken only when it
// is a string, so 131 gives none. A string "error" is the reason even when "ok" is not true, and
// an empty one stays empty. Any other shape gets the fixed "could not start" text.
TEST(BrowserCheckReading, AvailableOnlyForAnObjectWithOkTrue) {
  struct Case {
    const char* value;
    bool available;
    std::optional<std::string> version;
    std::string reason;
  } cases[] = {
      {R"({"ok":true,"version":"131.0"})", true, "131.0", ""},
      {R"({"ok":true})", true, std::nullopt, ""},
      {R"({"ok":true,"version":131})", true, std::nullopt, ""},
      {R"({"ok":false,"error":"not installed"})", false, std::nullopt, "not installed"},
      {R"({"ok":false,"error":""})", false, std::nullopt, ""},
      {R"({"ok":false,"error":5})", false, std::nullopt, "The browser could not start"},
      {R"({"ok":"true","version":"1"})", false, std::nullopt, "The browser could not start"},
      {R"({"ok":"true","error":"text wins"})", false, std::nullopt, "text wins"},
      {R"({"version":"1"})", false, std::nullopt, "The browser could not start"},
      {R"([{"ok":true}])", false, std::nullopt, "The browser could not start"},
      {R"("ok")", false, std::nullopt, "The browser could not start"},
  };
  for (const auto& c : cases) {
    auto r = read_browser_check_result(Json::parse(c.value));
    EXPECT_EQ(r.available, c.available) << c.value;
    EXPECT_EQ(r.version, c.version) << c.value;
    // The reason is checked only for unavailable results, since an available one carries none.
    if (!c.available) {
      EXPECT_EQ(r.reason, c.reason) << c.value;
    }
  }
}

// ---- the check's output ------------------------------------------------------------

TEST(BrowserCheckOutput, TheLastBraceLineIsParsedOnce) {
  // Lines may end in CRLF, and trailing empty lines are passed over. Leading spaces, tabs and
  // U+00A0 before the brace are trimmed. Only the last line starting with "{" is parsed, and text
  // after its JSON fails. "[1,2]" is never a candidate. A failure carries stderr, trimmed, with
  // bad bytes replaced by U+FFFD.
  struct Case {
    std::string out, err;
    std::string value;  // compact JSON, or the error text
    bool ok;
  } cases[] = {
      {"looking\nstill looking\n{\"ok\":true,\"version\":\"1\"}\n", "", R"({"ok":true,"version":"1"})", true},
      {"{\"ok\":false,\"error\":\"e\"}\r\ndone\r\n\n", "", R"({"error":"e","ok":false})", true},
      {" \t\xC2\xA0{\"ok\":true}", "", R"({"ok":true})", true},
      {"{\"a\":1}\n{\"b\":2}\n", "", R"({"b":2})", true},
      // The last "{" line is broken: an earlier valid one is not used.
      {"{\"ok\":true}\n{\"ok\": tru\n", "  why \n", "Chromium check failed: why", false},
      {"{\"ok\":true} trailing\n", "", "Chromium check failed: ", false},
      {"no json here\n[1,2]\n", "\n\tError: no module\n\n", "Chromium check failed: Error: no module", false},
      {"", "", "Chromium check failed: ", false},
      {"x\n", "bad \xFF byte", "Chromium check failed: bad \xEF\xBF\xBD byte", false},
  };
  for (const auto& c : cases) {
    auto r = read_browser_check_output(c.out, c.err);
    // ASSERT stops a case whose ok state is wrong before the next line reads the other side of the
    // result.
    ASSERT_EQ(r.ok(), c.ok) << c.out << (r.ok() ? r->dump() : r.error());
    EXPECT_EQ(c.ok ? r->dump() : r.error(), c.value) << c.out;
  }
}

// The input is 500 two-byte "é" with surrounding spaces. After trimming, the text is cut to 400
// characters, which is 800 bytes, so the cut counts characters rather than bytes.
TEST(BrowserCheckOutput, StandardErrorIsCutAt400Characters) {
  std::string err;
  for (int i = 0; i < 500; ++i) err += "\xC3\xA9";  // é, two bytes each
  auto r = read_browser_check_output("", "  " + err + "  ");
  ASSERT_FALSE(r.ok());
  std::string expected = "Chromium check failed: ";
  for (int i = 0; i < 400; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(r.error(), expected);
}

// ---- the install's failure message ----------------------------------------------------

platform::ExitStatus exited(int code) { return platform::ExitStatus{code, std::nullopt}; }

// The summary rules apply in order: disk space (ENOSPC), then network codes, then the first
// "server returned code" followed by digits, then a dropped connection (ECONNRESET, "socket hang
// up", "server closed connection"), and otherwise "did not finish". In the first case, the second
// "Error:" line is the detail, not "Error: Download failure, code=1".
TEST(BrowserInstallFailure, SummaryRulesInOrderAndTheDetailLine) {
  const std::string space = "There is not enough free disk space for the browser (about 100 MB). Free some space, then try again.";
  const std::string reach = "GlimWade could not reach the download server. Check the internet connection, then try again.";
  const std::string dropped = "The connection dropped during the download. Try again.";
  const std::string unfinished = "The browser download did not finish. Try again.";
  struct Case {
    std::vector<std::string> lines;
    std::string summary;
    std::string detail;
  } cases[] = {
      {{"Error: Download failure, code=1", "Error: getaddrinfo ENOTFOUND host.invalid"}, reach,
       "Error: getaddrinfo ENOTFOUND host.invalid"},
      // Disk space comes before the network, the network before a server code.
      {{"Error: ECONNREFUSED then ENOSPC"}, space, "Error: ECONNREFUSED then ENOSPC"},
      {{"server returned code 503", "EAI_AGAIN"}, reach, "server returned code 503"},
      {{"x ENETUNREACH"}, reach, "x ENETUNREACH"},
      {{"ETIMEDOUT"}, reach, "ETIMEDOUT"},
      {{"EHOSTUNREACH"}, reach, "EHOSTUNREACH"},
      {{"Error: Download failure, server returned code 503"},
       "The download server answered with error 503. Try again later.", "Error: Download failure, server returned code 503"},
      {{"  at first", "server returned code 404 and server returned code 500"},
       "The download server answered with error 404. Try again later.", "server returned code 404 and server returned code 500"},
      // A letter after the words: no server code, so the next rules decide.
      {{"server returned code x", "socket hang up"}, dropped, "server returned code x"},
      {{"server returned code x"}, unfinished, "server returned code x"},
      {{"Error: read ECONNRESET", "    at TLSWrap.onStreamRead (node:internal)"}, dropped, "Error: read ECONNRESET"},
      {{"server closed connection"}, dropped, "server closed connection"},
      // No "Error:" line: the first line that is neither empty nor a stack line.
      {{"", "   ", "  at x (y)", "  something odd  ", "later"}, unfinished, "something odd"},
      {{"", "at only"}, unfinished, ""},
      {{}, unfinished, ""},
      {{"Error: Download failure", "Error: Download failure again"}, unfinished, "Error: Download failure"},
  };
  for (const auto& c : cases) {
    // The message is the summary, a newline and the exit-status sentence. The trimmed detail
    // follows after one space, and only when it is not empty.
    std::string expected = c.summary + "\nThe Chromium download failed (exit status: 1).";
    if (!c.detail.empty()) expected += " " + c.detail;
    EXPECT_EQ(browser_install_failure(exited(1), c.lines), expected) << ::testing::PrintToString(c.lines);
  }
}

// With no lines only the summary and signal text remain. Signal 9 is written as "signal: 9
// (SIGKILL)".
TEST(BrowserInstallFailure, ExitTextAndTheDetailCutAt300Characters) {
  EXPECT_EQ(browser_install_failure(platform::ExitStatus{std::nullopt, 9}, {}),
            "The browser download did not finish. Try again.\nThe Chromium download failed (signal: 9 (SIGKILL)).");
  std::string long_line = "Error: ";
  for (int i = 0; i < 400; ++i) long_line += "\xE2\x82\xAC";  // €, three bytes each
  std::string message = browser_install_failure(exited(2), {long_line});
  // The detail starts after "). ", which closes the exit-status text.
  std::string detail = message.substr(message.find("). ") + 3);
  // "Error: " is 7 characters, so 300 characters keep 293 euro signs of three bytes each: 7 + 879
  // bytes.
  EXPECT_EQ(detail, long_line.substr(0, 7 + 293 * 3)) << "300 characters, not bytes";
}

// ---- lines ------------------------------------------------------------------------------

TEST(BrowserLines, SplitAcrossReadsWithCrlfAndBadBytesReplaced) {
  // "\r" and "\n" arriving in separate feeds still end a single line. 0xFF and 0xFE each become
  // U+FFFD, and the empty line is kept. A euro sign split as E2 82 | AC across feeds is rebuilt
  // rather than replaced. finish() delivers the last line, which has no newline.
  std::vector<std::string> lines;
  LineSplitter split([&](std::string l) { lines.push_back(std::move(l)); });
  split.feed("one\r");
  split.feed("\ntw");
  split.feed("o \xFF\xFE!\n\nthree\r\n\xE2\x82");
  split.feed("\xAC end");
  split.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two \xEF\xBF\xBD\xEF\xBF\xBD!", "", "three", "\xE2\x82\xAC end"}));
}

// ---- preparation decisions (no script runs) ---------------------------------------------

class BrowserDecisions : public ::testing::Test {
 protected:
  // This host gets the test's AppState in SetUp, so the browser functions find state->browser
  // through it.
  FakeHost host;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  // This counts thread starts, because the starter set in SetUp never runs the preparation body.
  std::atomic<int> started{0};

  void SetUp() override {
    host.manage_state(state);
    // Threads are counted, not run.
    set_browser_thread_starter([this](std::function<void()>) { ++started; });
  }
  // TearDown restores the default starter and reopens the child registry, which the first test
  // closes with stop_all before each case.
  void TearDown() override {
    set_browser_thread_starter(nullptr);
    child_groups().reopen();
  }
  // put writes the status straight into the shared record; now() reads it back.
  void put(BrowserStatus s) { store_browser_status(*state->browser, std::move(s)); }
  BrowserStatus now() { return browser_status_snapshot(*state->browser); }
};

// Idle and Failed start one thread and answer Checking with the old error and progress cleared.
// Checking, Downloading and Ready start nothing and return the status unchanged. The registry is
// closed before every call and is open again afterwards in each case.
TEST_F(BrowserDecisions, PrepareStartsOnlyFromIdleOrFailedAndAlwaysReopensTheRegistry) {
  struct Case {
    BrowserStatus before;
    bool starts;
  } cases[] = {
      {BrowserStatus{}, true},
      {status_of(BrowserPhase::Failed, std::nullopt, "old error", "old line"), true},
      {status_of(BrowserPhase::Checking), false},
      {status_of(BrowserPhase::Downloading, std::nullopt, std::nullopt, "40%"), false},
      {status_of(BrowserPhase::Ready, "131"), false},
  };
  for (const auto& c : cases) {
    put(c.before);
    child_groups().stop_all();
    started = 0;
    const size_t events_before = host.emitted().size();
    BrowserStatus answer = prepare_browser(host);
    EXPECT_FALSE(child_groups().closed());
    EXPECT_EQ(started.load(), c.starts ? 1 : 0);
    EXPECT_EQ(host.emitted().size(), events_before) << "prepare_browser itself emits nothing";
    if (c.starts) {
      EXPECT_EQ(write_browser_status_json(answer).dump(),
                R"({"phase":"checking","version":null,"error":null,"progress":null})");
    } else {
      EXPECT_EQ(write_browser_status_json(answer), write_browser_status_json(c.before));
    }
  }
}

// A host with no AppState answers Idle. A poisoned status lock also reads as Idle, and neither
// starts a thread.
TEST_F(BrowserDecisions, WithoutAppStateOrWithAPoisonedStatusNothingStarts) {
  FakeHost bare;
  EXPECT_EQ(prepare_browser(bare).phase, BrowserPhase::Idle);
  state->browser->current.poison();
  EXPECT_EQ(prepare_browser(host).phase, BrowserPhase::Idle);
  EXPECT_EQ(started.load(), 0);
}

// The starter throws EAGAIN, so the error begins with the fixed prefix and the error's text. One
// Failed event is emitted, and the running count drops back to 0. Because the status is not left
// at Checking, the next prepare starts again.
TEST_F(BrowserDecisions, AThreadThatCannotStartEndsFailedNotCheckingForGood) {
  set_browser_thread_starter([](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  });
  BrowserStatus answer = prepare_browser(host);
  EXPECT_EQ(answer.phase, BrowserPhase::Failed);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->rfind("cannot start the browser preparation: Resource temporarily unavailable", 0), 0u)
      << *answer.error;
  auto events = host.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["phase"], "failed");
  EXPECT_EQ(running_browser_preparations(), 0);
  // The next prepare may start again.
  set_browser_thread_starter([this](std::function<void()>) { ++started; });
  EXPECT_EQ(prepare_browser(host).phase, BrowserPhase::Checking);
}

// install_chromium: which outcome of a running preparation ends its wait.
// An install of its own fails at once here ("no resource dir"), which shows
// that it was run.
TEST_F(BrowserDecisions, InstallWaitsForThePreparationAndDecidesByItsEnd) {
  Timings t;
  // The 20-second wait is far longer than the test, so only a status change ends it, never the
  // deadline.
  t.browser_install_wait = Ms(20'000);
  ScopedTimings timings(t);
  const std::string ran = "no resource dir";
  struct Case {
    BrowserStatus end;
    std::optional<std::string> error;  // none: success
  } cases[] = {
      {status_of(BrowserPhase::Ready, "1"), std::nullopt},
      {BrowserStatus{}, std::string(kBrowserDownloadCanceled)},
      {status_of(BrowserPhase::Failed, std::nullopt, "x"), ran},
  };
  for (const auto& c : cases) {
    // Each case starts from Downloading, so install_chromium waits on the preparation instead of
    // installing at once.
    put(status_of(BrowserPhase::Downloading));
    std::thread preparation([&] {
      std::this_thread::sleep_for(Ms(100));
      // This is a change that wakes the waiter while the phase is still Downloading, so it must go
      // on waiting.
      put(status_of(BrowserPhase::Downloading, std::nullopt, std::nullopt, "still busy"));  // wakes, still busy
      std::this_thread::sleep_for(Ms(100));
      put(c.end);
    });
    Status r = browser::install_chromium(host);
    preparation.join();
    if (c.error) {
      ASSERT_FALSE(r.ok());
      // rfind(x, 0) == 0 is a prefix check. The error only has to start with the expected text.
      EXPECT_EQ(r.error().rfind(*c.error, 0), 0u) << r.error();
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
}

// The wait is cut to 150 ms. Ready, Failed, Idle and Checking each end in the install's own run,
// which fails with "no resource dir" and leaves the stored phase as it was.
TEST_F(BrowserDecisions, InstallRunsAtOnceWhenNothingRunsAndAfterTheDeadline) {
  Timings t;
  t.browser_install_wait = Ms(150);
  ScopedTimings timings(t);
  for (BrowserStatus s : {status_of(BrowserPhase::Ready, "1"), status_of(BrowserPhase::Failed, std::nullopt, "e"),
                          BrowserStatus{}, status_of(BrowserPhase::Checking)}) {
    put(s);
    Status r = browser::install_chromium(host);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("no resource dir", 0), 0u) << r.error();
    EXPECT_EQ(now().phase, s.phase) << "its own install leaves the status alone";
  }
  // A poisoned status while waiting counts as idle: canceled.
  put(status_of(BrowserPhase::Downloading));
  std::thread poisoner([&] {
    std::this_thread::sleep_for(Ms(50));
    state->browser->current.poison();
    // The notification wakes the waiting install, which then reads the poisoned status as idle and
    // answers canceled.
    state->browser->changed.notify_all();
  });
  Status r = browser::install_chromium(host);
  poisoner.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kBrowserDownloadCanceled);
}

// With the install slot cleared there is nothing to cancel, so the call answers false.
TEST(BrowserCancel, NothingToCancelAnswersFalse) {
  clear_browser_install_slot();
  EXPECT_FALSE(browser::cancel_browser_download());
}

// The check fails with "no resource dir". It stores Failed with that same text, clears the earlier
// "50%" progress, and its last emitted event carries the same error.
TEST_F(BrowserDecisions, CheckChromiumStoresItsFailureAndEmits) {
  put(status_of(BrowserPhase::Downloading, std::nullopt, std::nullopt, "50%"));
  auto check = browser::check_chromium(host);
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().rfind("no resource dir", 0), 0u);
  EXPECT_EQ(now().phase, BrowserPhase::Failed);
  EXPECT_EQ(now().error, check.error());
  EXPECT_FALSE(now().progress);
  auto events = host.emitted();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "browser-status");
  EXPECT_EQ(events.back().second["error"], check.error());
}

}  // namespace
