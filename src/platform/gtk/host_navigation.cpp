// The window host's navigation and response decisions: what a window's page
// has committed (its address and generation, page-load events), the
// navigation rule applied to each navigation, the verdict at the response
// for loads of the window's page, and requests for new windows.
#include "platform/gtk/host_state.h"

#include "platform/gtk/page_background.h"
#include "platform/open_external.h"
#include "platform/url.h"

namespace glimwade::gtk {
namespace {

// One press of the user's allows one open or one move: WebKit counts every
// request made while a click's handler runs as the user's, so the first
// spends the press and the rest count as no one's.
bool spend_gesture(Win& w, bool user_gesture) { return user_gesture && std::exchange(w.unspent_gesture, false); }

}  // namespace

void GtkHost::on_load_changed(const std::string& label, WebKitWebView* view, WebKitLoadEvent ev) {
  Win* w = find(label);
  if (!w || w->view != view) return;
  const char* uri_c = webkit_web_view_get_uri(view);
  std::string uri = uri_c ? uri_c : "";
  if (ev == WEBKIT_LOAD_COMMITTED) {
    w->in_shell_load = false;
    w->committed_url = uri;
    w->generation++;
    calls_->page_committed(label, w->generation);
    w->gesture_url.clear();  // the click's navigation has come, or another took its place
    w->other_origin_frames = false;
    const auto parsed = platform::parse_url(uri);
    set_page_background(view, parsed && platform::is_app_page(*parsed));
    return;
  }
  if (ev != WEBKIT_LOAD_STARTED && ev != WEBKIT_LOAD_FINISHED) return;
  if (ev == WEBKIT_LOAD_STARTED) w->refused_load = false;
  if (ev == WEBKIT_LOAD_FINISHED) {
    w->in_shell_load = false;
    // A load refused at its response never showed: the page did not change.
    if (std::exchange(w->refused_load, false)) return;
  }
  if (exiting_ || !w->spec.on_page_load) return;
  auto hook = w->spec.on_page_load;
  hook(label, uri, ev == WEBKIT_LOAD_STARTED ? platform::PageLoadEvent::Started : platform::PageLoadEvent::Finished);
}

// Same-document changes (history, fragment) keep the origin and follow
// here; an address of another origin is only requested until committed.
void GtkHost::on_uri_changed(const std::string& label, WebKitWebView* view) {
  Win* w = find(label);
  if (!w || w->view != view || w->committed_url.empty()) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && origin_text(uri) == origin_text(w->committed_url) && origin_text(uri) != "null") w->committed_url = uri;
}

std::string GtkHost::referrer_of(WebKitURIRequest* req) {
  SoupMessageHeaders* headers = req ? webkit_uri_request_get_http_headers(req) : nullptr;
  const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  return referrer ? referrer : "";
}

gboolean GtkHost::on_decide_policy(const std::string& label, WebKitWebView* view, WebKitPolicyDecision* dec,
                                   WebKitPolicyDecisionType type) {
  Win* w = find(label);
  if (!w || w->view != view) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(dec);
    forget_click_unless_download(*w, response);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      WebKitURIRequest* req = webkit_response_policy_decision_get_request(response);
      const char* frame_uri = req ? webkit_uri_request_get_uri(req) : nullptr;
      if (!frame_uri || origin_text(frame_uri) != origin_text(w->committed_url)) w->other_origin_frames = true;
    }
    return on_response_policy(*w, response);
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(dec);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string url = webkit_uri_request_get_uri(req);
  for (auto it = w->shell_navigations.begin(); it != w->shell_navigations.end(); ++it) {
    if (same_address(*it, url)) {
      w->shell_navigations.erase(w->shell_navigations.begin(), it + 1);
      w->in_shell_load = true;
      webkit_policy_decision_use(dec);
      return TRUE;
    }
  }
  if (!w->spec.on_navigation) return FALSE;
  auto rule = w->spec.on_navigation;
  const auto kind = webkit_navigation_action_get_navigation_type(action);
  platform::NavigationFacts facts;
  facts.url = url;
  facts.referrer = referrer_of(req);
  facts.page_url = w->committed_url;
  facts.user_gesture = spend_gesture(*w, webkit_navigation_action_is_user_gesture(action));
  facts.redirect = webkit_navigation_action_is_redirect(action);
  facts.history = kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || kind == WEBKIT_NAVIGATION_TYPE_RELOAD;
  facts.in_shell_load = w->in_shell_load;
  const bool click = facts.user_gesture && !facts.redirect;
  if (click) w->gesture_url = url;
  const auto plan = platform::plan_navigation(facts);
  if (plan.step == platform::NavigationStep::JudgeNow) {
    // A user's click (not a redirect, not a script on its own) is the only
    // thing that may hand an address to the system.
    platform::ExternalOpenGate gate(plan.opens_allowed);
    if (rule(url)) {
      webkit_policy_decision_use(dec);
    } else {
      forget_click(*w, url);
      webkit_policy_decision_ignore(dec);
    }
    return TRUE;
  }
  // WebKit tells only at the response whether this is the window's page
  // or a frame's: a frame loads whatever it loads, in place.
  platform::PendingNavigation pending;
  pending.url = url;
  {
    platform::ExternalOpenGate quiet(false);
    pending.allowed_by_rule = rule(url);
  }
  pending.user_gesture = click;
  if (!facts.referrer.empty()) pending.initiator = origin_text(facts.referrer);
  w->pending.add(std::move(pending));
  webkit_policy_decision_use(dec);
  return TRUE;
}

gboolean GtkHost::on_response_policy(Win& w, WebKitResponsePolicyDecision* dec) {
  WebKitURIRequest* req = webkit_response_policy_decision_get_request(dec);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  platform::PendingNavigation pending;
  if (!uri || !w.pending.take(uri, &pending)) return FALSE;
  if (!webkit_response_policy_decision_is_main_frame_main_resource(dec) || !refuses_page_load(w, pending))
    return FALSE;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(dec));
  return TRUE;
}

// The verdict on a load of the window's page; true when it is refused (a
// user's click elsewhere then goes to the window's rule, which may hand
// the address to the system).
bool GtkHost::refuses_page_load(Win& w, const platform::PendingNavigation& pending) {
  const auto verdict = platform::judge_page_response(pending, w.committed_url);
  if (verdict == platform::ResponseVerdict::Load) return false;
  forget_click(w, pending.url);
  if (verdict == platform::ResponseVerdict::RefuseAndOpen && w.spec.on_navigation) {
    auto rule = w.spec.on_navigation;
    platform::ExternalOpenGate gate(true);
    (void)rule(pending.url);
  }
  w.refused_load = true;
  return true;
}

// A load of the window's page that fails before its response was never
// judged: one that would have been refused leaves the page as it was
// (no error page in its place).
gboolean GtkHost::on_load_failed(const std::string& label, WebKitWebView* view, const gchar* uri, GError* error) {
  Win* w = find(label);
  // A click's navigation that failed leaves it nothing to allow; one that
  // turned into its download (stopped by the policy) keeps it for that.
  if (w && w->view == view &&
      !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    w->gesture_url.clear();
  platform::PendingNavigation pending;
  if (!w || w->view != view || !uri || !w->pending.take(uri, &pending)) return FALSE;
  return refuses_page_load(*w, pending) ? TRUE : FALSE;
}

void GtkHost::on_create(const std::string& label, WebKitWebView*, WebKitNavigationAction* action) {
  Win* w = find(label);
  if (!w) return;
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  std::string url = uri ? uri : "";
  if (url.empty() || !w->spec.on_new_window) return;
  auto hook = w->spec.on_new_window;
  const bool gesture = spend_gesture(*w, webkit_navigation_action_is_user_gesture(action));
  // A frame of another origin, or a document that sends no referrer, asks
  // for windows only on a user's click.
  if (!gesture && platform::asked_by_other_origin(referrer_of(req), w->committed_url)) return;
  if (gesture) w->gesture_url = url;
  platform::ExternalOpenGate gate(gesture);
  // No second web view is made: an allowed request loads in this window,
  // as a navigation of the page (judged by the navigation rule).
  const auto answer = hook(url);
  if (answer == platform::NewWindowResponse::Allow) webkit_web_view_load_uri(w->view, url.c_str());
  if (answer == platform::NewWindowResponse::Deny) forget_click(*w, url);
}

}  // namespace glimwade::gtk
