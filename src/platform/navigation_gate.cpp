#include "platform/navigation_gate.h"

#include "platform/url.h"
#include "platform/window_host.h"

namespace glimwade::platform {
namespace {

// Addresses WebKit loads itself, in a frame as in the page.
bool loadable(const std::string& url) {
  auto u = parse_url(url);
  if (!u) return false;
  const std::string& s = u->scheme;
  return s == "http" || s == "https" || s == kAppPageScheme || s == "about" || s == "data" || s == "blob";
}

}  // namespace

std::string origin_text(const std::string& url) {
  auto u = parse_url(url);
  if (!u) return "null";
  if (u->scheme == kAppPageScheme) return std::string(kAppPageScheme) + "://" + u->host;
  return u->origin();
}

bool same_address(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto ua = parse_url(a), ub = parse_url(b);
  return ua && ub && ua->href() == ub->href();
}

namespace {

// The page's own origin named by a referrer's origin; opaque origins name none.
bool page_origin_is(const std::string& initiator, const std::string& page_url) {
  return !initiator.empty() && initiator != "null" && initiator == origin_text(page_url);
}

}  // namespace

// The shell's own pages (the app-page scheme) send no referrer at all, and
// their content policy admits no frame of another origin: there a request
// without one is the page's own.
bool page_sends_no_referrer(const std::string& page_url) {
  auto url = parse_url(page_url);
  return url && url->scheme == kAppPageScheme;
}

bool asked_by_other_origin(const std::string& referrer, const std::string& page_url) {
  if (referrer.empty()) return !page_sends_no_referrer(page_url);
  return !page_origin_is(origin_text(referrer), page_url);
}

NavigationPlan plan_navigation(const NavigationFacts& f) {
  const bool click = f.user_gesture && !f.redirect;
  if (f.history || (f.redirect && f.in_shell_load) || !loadable(f.url)) return {NavigationStep::JudgeNow, click};
  // A click is the user's whatever the referrer; only one inside a frame of
  // another origin waits to learn whether it moves the page or the frame.
  const bool in_other_frame = !f.referrer.empty() && asked_by_other_origin(f.referrer, f.page_url);
  if (click && !in_other_frame) return {NavigationStep::JudgeNow, true};
  return {NavigationStep::LoadThenJudge, false};
}

ResponseVerdict judge_page_response(const PendingNavigation& p, const std::string& page_url) {
  if (!p.allowed_by_rule) return p.user_gesture ? ResponseVerdict::RefuseAndOpen : ResponseVerdict::Refuse;
  if (p.user_gesture || page_url.empty()) return ResponseVerdict::Load;
  if (p.initiator.empty() && page_sends_no_referrer(page_url))
    return origin_text(p.url) == origin_text(page_url) ? ResponseVerdict::Load : ResponseVerdict::Refuse;
  return page_origin_is(p.initiator, page_url) ? ResponseVerdict::Load : ResponseVerdict::Refuse;
}

void PendingNavigations::add(PendingNavigation p) {
  list_.push_back(std::move(p));
  while (list_.size() > kLimit) list_.pop_front();
}

bool PendingNavigations::take(const std::string& url, PendingNavigation* out) {
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    if (same_address(it->url, url)) {
      *out = std::move(*it);
      list_.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

}  // namespace glimwade::platform
