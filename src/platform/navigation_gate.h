#pragma once
// What a window does with a navigation of its content before (and besides)
// the window's own navigation rule: which navigations the rule judges when
// WebKit asks, and which load first and are judged once WebKit says whether
// they are the window's page or a frame's.
//
// WebKit asks about every navigation, the page's and its frames', and only
// tells which it was when the response arrives. So:
// - a user's click (no redirect) from the page itself, a back/forward or a
//   reload, a redirect of a load the shell asked for, and any address WebKit
//   cannot load (mailto:, ...) are judged by the window's rule at once (a
//   click may hand the address to the system);
// - everything else loads, and is judged when its response arrives: a frame
//   keeps what it loads, in place, whatever its address; the window's page
//   is replaced only when the rule allows the address and, without a user's
//   click, only when the page itself started the navigation. A frame of
//   another origin may not move the window's page on its own.
//
// Who started a navigation is read from the address WebKit sends as its
// referrer (the document that asked). Any document can choose to send none
// (a referrer policy, rel="noreferrer"), a frame of another origin included:
// without a user's click, a request that sends none is another origin's.
// So a page that sends no referrer itself moves its window, and has windows
// opened, only on a user's click. The shell's own pages are the exception:
// their scheme sends no referrer and their content policy admits no frame of
// another origin, so there a request without one is the page's.
#include <cstddef>
#include <deque>
#include <string>

namespace glimwade::platform {

// The origin of an address as text: scheme://host[:port], the app pages'
// scheme with its host, "null" for opaque addresses and failures.
std::string origin_text(const std::string& url);

// Two texts that name the same address once parsed.
bool same_address(const std::string& a, const std::string& b);

// What WebKit tells about a navigation when it asks.
struct NavigationFacts {
  std::string url;
  std::string referrer;  // the address sent as Referer; "" when none is sent
  std::string page_url;  // the address of the window's committed page ("" before the first)
  bool user_gesture = false;
  bool redirect = false;
  bool history = false;  // back/forward or reload
  // A redirect while the window's own load (one the shell asked for) is
  // under way: judged as that load is, at once.
  bool in_shell_load = false;
};

// Whether a request made without a user's click may have come from a
// document of another origin than the window's page: its referrer names
// another origin, or it sends none.
bool asked_by_other_origin(const std::string& referrer, const std::string& page_url);

enum class NavigationStep {
  JudgeNow,       // run the window's rule now; its answer is the decision
  LoadThenJudge,  // let it load; judge when the response says where it goes
};

struct NavigationPlan {
  NavigationStep step = NavigationStep::JudgeNow;
  // Whether the rule may hand the address to the system (a user's click).
  bool opens_allowed = false;
};

NavigationPlan plan_navigation(const NavigationFacts& facts);

// A navigation let through to be judged at its response.
struct PendingNavigation {
  std::string url;
  bool allowed_by_rule = false;  // the window's rule, asked without opening anything
  bool user_gesture = false;     // a user's click, not a redirect
  std::string initiator;         // origin of the referrer; "" when none was sent (not the page)
};

enum class ResponseVerdict {
  Load,           // the window's page is replaced
  Refuse,         // the response is dropped; the page stays
  RefuseAndOpen,  // dropped, and the rule runs again with opens allowed (a user's click elsewhere)
};

// The verdict for a response of the window's page (frames always load).
ResponseVerdict judge_page_response(const PendingNavigation& pending, const std::string& page_url);

// The navigations of one window waiting for their responses, newest last.
// Bounded: loads that never answer (failed, stopped) fall off the front.
class PendingNavigations {
 public:
  static constexpr size_t kLimit = 64;
  void add(PendingNavigation p);
  // The newest entry for this address, removed; none when there is none.
  bool take(const std::string& url, PendingNavigation* out);
  size_t size() const { return list_.size(); }

 private:
  std::deque<PendingNavigation> list_;
};

}  // namespace glimwade::platform
