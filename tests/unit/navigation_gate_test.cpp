// When a window judges a navigation of its content, and what it does with the
// window's page when the response arrives: frames load in place; the page is
// moved by another origin's frame only on a user's click.
#include <gtest/gtest.h>

#include <string>

#include "platform/navigation_gate.h"

namespace glimwade::platform {
namespace {

// The window's page in most rows. Its origin is this text without the trailing slash, and
// appending a path, as in kEngine + "next", keeps that origin.
const std::string kEngine = "http://127.0.0.1:4100/";
// Same host as kEngine but another port, so origin_text gives it a different origin; it stands for
// a target reached from another origin's frame.
const std::string kAttack = "http://127.0.0.1:4999/top";
const std::string kOutside = "https://maps.example.org/embed?x=1";
// The app-scheme setup page. As the current page it makes a redirect of the shell's own load
// JudgeNow, and a hand-over from it to kEngine is refused.
const std::string kSetup = "glimwade-app://localhost/index.html";

struct PlanCase {
  const char* name;
  NavigationFacts facts;
  NavigationStep step;
  bool opens;
};

// A frame's click, a script's move, a frame load and a redirect are all deferred to LoadThenJudge,
// and none of them may open a window. Back or forward, a redirect of the shell's own load and a
// scripted mailto: are judged at once without opening.
TEST(NavigationGate, PlanTable) {
  // The seven facts in each row are, by the row labels, the target, the referrer, the window's
  // page, a user's click, a redirect, back or forward, and the shell's own load. Only clicks
  // judged at once allow new windows. A click with an empty referrer is judged at once like one on
  // the page. That differs from judge_page_response, where an empty initiator refuses without a
  // click.
  const PlanCase cases[] = {
      {"click on the page", {kOutside, kEngine, kEngine, true, false, false, false}, NavigationStep::JudgeNow, true},
      {"click on a page that sends no referrer", {kOutside, "", kEngine, true, false, false, false},
       NavigationStep::JudgeNow, true},
      {"click inside another origin's frame", {kOutside, "http://127.0.0.1:4999/frame", kEngine, true, false, false,
                                               false},
       NavigationStep::LoadThenJudge, false},
      {"script of the page", {kEngine + "x", kEngine, kEngine, false, false, false, false},
       NavigationStep::LoadThenJudge, false},
      {"frame load", {kOutside, kEngine, kEngine, false, false, false, false}, NavigationStep::LoadThenJudge, false},
      {"redirect after a click", {kOutside, kEngine, kEngine, true, true, false, false},
       NavigationStep::LoadThenJudge, false},
      {"redirect of the shell's own load", {kEngine + "login", "", kSetup, false, true, false, true},
       NavigationStep::JudgeNow, false},
      {"back or forward", {kEngine, "", kEngine, false, false, true, false}, NavigationStep::JudgeNow, false},
      {"mail address by a script", {"mailto:help@example.org", kEngine, kEngine, false, false, false, false},
       NavigationStep::JudgeNow, false},
      {"mail address by a click", {"mailto:help@example.org", kEngine, kEngine, true, false, false, false},
       NavigationStep::JudgeNow, true},
      {"unreadable address", {"::not a url", kEngine, kEngine, true, false, false, false}, NavigationStep::JudgeNow,
       true},
  };
  for (const auto& c : cases) {
    auto plan = plan_navigation(c.facts);
    // Streaming c.name into each expectation names the failing row, since one loop checks the
    // whole table.
    EXPECT_EQ(plan.step, c.step) << c.name;
    EXPECT_EQ(plan.opens_allowed, c.opens) << c.name;
  }
}

// By the row labels, the PendingNavigation values are the target, whether the rule allows it,
// whether a user clicked, and the initiator's origin, which the later test reads back as
// `initiator`.
struct ResponseCase {
  const char* name;
  PendingNavigation pending;
  std::string page;
  ResponseVerdict verdict;
};

// When the rule allows, the page moves only if the initiator's origin equals the page's, or if a
// user clicked. "null" never matches, even an opaque page. When the rule refuses, a click turns
// Refuse into RefuseAndOpen. An empty initiator counts as the page's own only on an app page, or
// when no page is shown yet.
TEST(NavigationGate, PageResponseTable) {
  // The origin_text form of kEngine: scheme, host and port with no slash, which is how initiators
  // are compared.
  const std::string engine_origin = "http://127.0.0.1:4100";
  const ResponseCase cases[] = {
      {"the page moves itself", {kEngine + "next", true, false, engine_origin}, kEngine, ResponseVerdict::Load},
      {"the page goes to a project's port", {"http://127.0.0.1:4200/", true, false, engine_origin}, kEngine,
       ResponseVerdict::Load},
      {"another origin's frame moves the page", {kAttack, true, false, "http://127.0.0.1:4999"}, kEngine,
       ResponseVerdict::Refuse},
      {"... even to the page's own origin", {kEngine + "logout", true, false, "http://127.0.0.1:4999"}, kEngine,
       ResponseVerdict::Refuse},
      {"... and on a user's click it may", {kAttack, true, true, "http://127.0.0.1:4999"}, kEngine,
       ResponseVerdict::Load},
      // A document that sends no referrer cannot be told from another
      // origin's frame: without a click it moves nothing, not even to the
      // page's own origin.
      {"no referrer, to the page's origin", {kEngine + "next", true, false, ""}, kEngine, ResponseVerdict::Refuse},
      {"no referrer, to a project's port", {"http://127.0.0.1:4200/", true, false, ""}, kEngine,
       ResponseVerdict::Refuse},
      {"no referrer, on a user's click", {kEngine + "next", true, true, ""}, kEngine, ResponseVerdict::Load},
      {"an opaque origin on an opaque page", {"data:text/html,x", true, false, "null"}, "data:text/html,y",
       ResponseVerdict::Refuse},
      {"the rule refuses; nobody clicked", {kOutside, false, false, engine_origin}, kEngine, ResponseVerdict::Refuse},
      {"the rule refuses a frame's click that moved the page", {kOutside, false, true, "http://127.0.0.1:4999"},
       kEngine, ResponseVerdict::RefuseAndOpen},
      {"nothing shown yet", {kEngine, true, false, ""}, "", ResponseVerdict::Load},
      {"the setup page hands over to the engine", {kEngine, true, false, ""}, kSetup, ResponseVerdict::Refuse},
      {"an app page moves within its own origin", {"glimwade-app://localhost/settings.html", true, false, ""}, kSetup,
       ResponseVerdict::Load},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_page_response(c.pending, c.page), c.verdict) << c.name;
}

// New windows asked for without a click (the window's page would show
// them) are the page's own only when its referrer names the page's origin.
TEST(NavigationGate, RequestsWithoutAClickCountAsAnotherOriginsUnlessTheReferrerNamesThePage) {
  // `other` is the expected answer of asked_by_other_origin, true when the request counts as
  // another origin's.
  struct Case {
    const char* name;
    std::string referrer, page;
    bool other;
  };
  const Case cases[] = {
      {"the page's own address", kEngine + "projects?x=1", kEngine, false},
      {"its origin alone (the default policy across origins)", "http://127.0.0.1:4100/", kEngine, false},
      {"another port", "http://127.0.0.1:4999/frame", kEngine, true},
      {"localhost for the same port", "http://localhost:4100/", kEngine, true},
      {"no referrer sent", "", kEngine, true},
      // The app-page scheme sends no referrer and admits no frame of another
      // origin: a request without one is the app page's own.
      {"no referrer sent on an app page", "", kSetup, false},
      {"an app page's own", "glimwade-app://localhost/settings.html", kSetup, false},
      {"an opaque referrer on an opaque page", "data:text/html,x", "about:blank", true},
  };
  for (const auto& c : cases) EXPECT_EQ(asked_by_other_origin(c.referrer, c.page), c.other) << c.name;
}

// Entries for one address come back newest first. The list holds at most kLimit entries and drops
// the oldest when full.
TEST(NavigationGate, PendingNavigationsMatchTheNewestAndStayBounded) {
  PendingNavigations list;
  list.add({"http://127.0.0.1:4100/a", true, false, "first"});
  list.add({"http://127.0.0.1:4100/a", true, false, "second"});
  PendingNavigation got;
  // The address as WebKit writes it back may differ in spelling only.
  ASSERT_TRUE(list.take("HTTP://127.0.0.1:4100/a", &got));
  EXPECT_EQ(got.initiator, "second");
  ASSERT_TRUE(list.take("http://127.0.0.1:4100/a", &got));
  EXPECT_EQ(got.initiator, "first");
  // Each take removes what it returns, so a third take of the same address finds nothing.
  EXPECT_FALSE(list.take("http://127.0.0.1:4100/a", &got));

  // The list is empty here, so adding kLimit + 10 distinct addresses pushes out exactly the first
  // ten, "0" to "9".
  for (size_t i = 0; i < PendingNavigations::kLimit + 10; ++i)
    list.add({"http://127.0.0.1:4100/" + std::to_string(i), true, false, ""});
  EXPECT_EQ(list.size(), PendingNavigations::kLimit);
  EXPECT_FALSE(list.take("http://127.0.0.1:4100/0", &got)) << "the oldest fall off";
  // The last address added is index kLimit + 9, and it survives the trimming.
  EXPECT_TRUE(list.take("http://127.0.0.1:4100/" + std::to_string(PendingNavigations::kLimit + 9), &got));
}

TEST(NavigationGate, OriginText) {
  EXPECT_EQ(origin_text("http://127.0.0.1:4100/x?y#z"), "http://127.0.0.1:4100");
  EXPECT_EQ(origin_text("glimwade-app://localhost/settings.html"), "glimwade-app://localhost");
  // An address without a host, like data:, and the empty string both give the opaque origin
  // "null".
  EXPECT_EQ(origin_text("data:text/html,hi"), "null");
  EXPECT_EQ(origin_text(""), "null");
}

}  // namespace
}  // namespace glimwade::platform
