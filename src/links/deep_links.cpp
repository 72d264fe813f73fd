/*
 * Each launch link becomes one action in the engine's page. handle_one routes http and https links
 * through the web-address rule to the add flow, reads file links with read_link_file, and parses
 * everything else as a glimwade link (join, pack or sign-in). An add or join action runs its
 * script on the main window's page when engine_page_load answers; otherwise it waits in
 * pending_links until deliver_pending_links drains it. A pack id is posted to the engine on the
 * blocking pool, or queued while no engine port is known. A sign-in starts poll_signin.
 */
#include "links/deep_links.h"

#include <nlohmann/json.hpp>

#include "engine/app_state.h"
#include "engine/local_http.h"
#include "links/opener.h"
#include "engine/engine_page.h"
#include "platform/task_runtime.h"
#include "platform/url.h"
#include "engine/signin.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timings.h"

namespace glimwade {
namespace {

constexpr const char* kPackLinkPath = "/api/packs/open-link";

// A JSON string literal; invalid UTF-8 (which no caller passes) is replaced
// rather than thrown on.
std::string json_literal(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The three window messages of a link action; the show counter of the main
// window's own bring-forward is not touched.
void bring_main_forward(platform::WindowHost& host) {
  // Each of the three calls checks nothing of the others' results; without a main window nothing
  // is sent at all.
  if (!host.has_window(platform::kMainWindow)) return;
  (void)host.unminimize(platform::kMainWindow);
  (void)host.show(platform::kMainWindow);
  (void)host.set_focus(platform::kMainWindow);
}

// An absolute http or https URL with a non-empty host: its serialization.
std::optional<std::string> web_address(const platform::Url& url) {
  // The scheme test comes first, so a mailto or glimwade URL never reaches the host checks.
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  if (url.host_kind == platform::HostKind::None || url.host.empty()) return std::nullopt;
  return url.href();
}

// Without a main window the link is dropped here, not queued, because the check comes before any
// slot is touched.
void add_action(platform::WindowHost& host, std::optional<std::string> address) {
  if (!host.has_window(platform::kMainWindow)) return;
  bring_main_forward(host);
  // The script is tied to this particular load; when no engine page is loaded, the request takes
  // the add slot and replaces any older waiting one.
  if (auto load = engine_page_load(host)) {
    (void)host.eval_script_on_page(platform::kMainWindow, *load, shell_open_add_script(address));
  } else {
    pending_links().put_add(AddRequest{std::move(address)});
  }
}

void join_action(platform::WindowHost& host, const std::string& code) {
  if (!host.has_window(platform::kMainWindow)) return;
  bring_main_forward(host);
  if (auto load = engine_page_load(host)) {
    (void)host.eval_script_on_page(platform::kMainWindow, *load, join_link_script(code));
  } else {
    pending_links().put_join(code);
  }
}

// Unlike add and join, no slot is used: with no engine port known, nothing is posted and no
// account-changed event is sent. The returned task is not awaited.
void signin_action(platform::WindowHost& host) {
  bring_main_forward(host);
  if (auto port = engine_port(host)) (void)poll_signin(host, *port);
}

void handle_one(platform::WindowHost& host, const platform::Url& url) {
  if (url.scheme == "http" || url.scheme == "https") {
    if (auto address = normalize_web_link(url)) {
      add_action(host, std::move(address));
      return;
    }
  } else if (url.scheme == "file") {
    // file_url_to_path refuses a remote host and an encoded NUL, so a path
    // is never cut short at a NUL byte.
    if (auto path = platform::file_url_to_path(url)) {
      // Any file result other than Address or NoAddress also falls through to the scheme parser
      // and is ignored there.
      LinkFileResult file = read_link_file(*path);
      if (file.kind == LinkFileKind::Address) {
        add_action(host, std::move(file.address));
        return;
      }
      if (file.kind == LinkFileKind::NoAddress) {
        add_action(host, std::nullopt);
        return;
      }
    }
  }
  if (auto link = parse_scheme_link(url)) {
    switch (link->kind) {
      case SchemeLink::Kind::Join: join_action(host, link->value); return;
      case SchemeLink::Kind::Pack: deliver_pack_link(host, link->value); return;
      case SchemeLink::Kind::SignIn: signin_action(host); return;
    }
  }
  // Only the link's length is logged, so the address itself never reaches standard error.
  eprintln("glimwade link ignored: not a known link (" + std::to_string(url.href().size()) + " chars)");
}

}  // namespace

// ---- Validators and the web-address rule ------------------------------------------

// The size limit is on the text as given: its serialization may be longer.
std::optional<std::string> normalize_web_link(std::string_view text) {
  // UTF-8 is checked before trimming, because trim_unicode works on code points; the size limit
  // applies to the trimmed text.
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.size() > kWebLinkMaxBytes) return std::nullopt;
  auto url = platform::parse_url(trimmed);
  if (!url) return std::nullopt;
  return web_address(*url);
}

// A parsed link's text is its serialization, so the limit is on that.
std::optional<std::string> normalize_web_link(const platform::Url& url) {
  auto address = web_address(url);
  if (!address || address->size() > kWebLinkMaxBytes) return std::nullopt;
  return address;
}

// An empty code passes this test; parse_scheme_link is the one that requires 16 to 64 characters.
bool is_valid_join_code(std::string_view code) {
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_pack_part(std::string_view part) {
  // Between 2 and 39 characters, starting with a lowercase letter or digit, so "ab" and "a-1" pass
  // while "-a" and "Ab" fail.
  if (part.size() < 2 || part.size() > 39) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(part[0])) return false;
  for (char c : part)
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

std::optional<SchemeLink> parse_scheme_link(const platform::Url& url) {
  // The serialization's scheme is in lower case already.
  const std::string href = url.href();
  const std::string_view text = href;
  if (!starts_with(text, "glimwade://")) return std::nullopt;
  std::string_view rest = text.substr(11);
  if (text.size() <= 96 && starts_with(rest, "join/")) {
    std::string_view code = rest.substr(5);
    if (code.size() >= 16 && code.size() <= 64 && is_valid_join_code(code))
      return SchemeLink{SchemeLink::Kind::Join, std::string(code)};
  }
  if (text.size() <= 99 && starts_with(rest, "pack/add/")) {
    std::string_view id = rest.substr(9);
    size_t slash = id.find('/');
    if (slash != std::string_view::npos && is_valid_pack_part(id.substr(0, slash)) &&
        is_valid_pack_part(id.substr(slash + 1)))
      return SchemeLink{SchemeLink::Kind::Pack, std::string(id)};
  }
  // The match is exact, so a trailing slash, a query or a fragment rejects the link.
  if (text.size() <= 64 && rest == "signin/done") return SchemeLink{SchemeLink::Kind::SignIn, {}};
  return std::nullopt;
}

// ---- Page scripts -------------------------------------------------------------------

std::string shell_open_add_script(const std::optional<std::string>& address) {
  // Without an address the add flow opens empty.
  std::string arg = "{kind:'add'}";
  // Normalizing a normalized address again gives it back unchanged; only its
  // size can still fail the rule.
  if (address && address->size() <= kWebLinkMaxBytes) arg = "{kind:'add',url:" + json_literal(*address) + "}";
  const std::string retry = std::to_string(timings().page_hook_retry.count());
  // The hook is tried once and then retried 49 more times at the timing's interval (n runs from 1
  // to 49). After that the script gives up silently.
  return "(function(){var n=0;(function go(){var s=window.glimwade&&window.glimwade.shell;if(s){s.open(" + arg +
         ");return;}if(++n<50)setTimeout(go," + retry + ");})();})()";
}

std::string join_link_script(const std::string& code) {
  const std::string retry = std::to_string(timings().page_hook_retry.count());
  return "(function(){var n=0;(function go(){var t=window.GW&&window.GW.team;if(t&&t.takeJoin){t.takeJoin(" +
         json_literal(code) + ");return;}if(++n<50)setTimeout(go," + retry + ");})();})()";
}

std::string pack_link_body(const std::string& id) {
  // There is a single key, so the JSON object always has the form {"id":...}.
  nlohmann::ordered_json body;
  body["id"] = id;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Pending links ----------------------------------------------------------------------

namespace {
template <typename T>
bool put_slot(PoisonMutex<std::optional<T>>& slot, T value) {
  auto g = slot.lock();
  // A poisoned lock leaves the slot as it was; the caller's value is discarded.
  if (g.poisoned()) return false;
  *g = std::move(value);
  return true;
}
template <typename T>
std::optional<T> take_slot(PoisonMutex<std::optional<T>>& slot) {
  auto g = slot.lock();
  if (g.poisoned()) return std::nullopt;
  // The value is moved out and the slot reset, so each waiting link is handed out at most once.
  std::optional<T> out = std::move(*g);
  g->reset();
  return out;
}
}  // namespace

bool PendingLinks::put_add(AddRequest request) { return put_slot(add, std::move(request)); }
bool PendingLinks::put_join(std::string code) { return put_slot(join, std::move(code)); }
bool PendingLinks::put_pack(std::string id) { return put_slot(pack, std::move(id)); }
std::optional<AddRequest> PendingLinks::take_add() { return take_slot(add); }
std::optional<std::string> PendingLinks::take_join() { return take_slot(join); }
std::optional<std::string> PendingLinks::take_pack() { return take_slot(pack); }

PendingLinks& pending_links() {
  // A function-local static is built on first use; C++11 makes that initialization safe across
  // threads.
  static PendingLinks links;
  return links;
}

// ---- Handling and delivery ----------------------------------------------------------------

void handle_deep_links(platform::WindowHost& host, const std::vector<platform::Url>& links) {
  for (const auto& url : links) handle_one(host, url);
}

void deliver_pending_links(platform::WindowHost& host) {
  auto load = engine_page_load(host);
  // Without the engine page, all three slots stay filled for a later load.
  if (!load) return;
  PendingLinks& links = pending_links();
  const char* main = platform::kMainWindow;
  if (auto add = links.take_add()) (void)host.eval_script_on_page(main, *load, shell_open_add_script(add->address));
  if (auto code = links.take_join()) (void)host.eval_script_on_page(main, *load, join_link_script(*code));
  // With no engine port, deliver_pack_link puts the id straight back into the pack slot.
  if (auto id = links.take_pack()) deliver_pack_link(host, *id);
}

void deliver_pack_link(platform::WindowHost& host, const std::string& id) {
  bring_main_forward(host);
  if (auto port = engine_port(host)) {
    // The port and body are copied into the task, so it holds no reference to host or to this
    // frame. The caller does not wait for the post.
    uint16_t p = *port;
    std::string body = pack_link_body(id);
    (void)platform::TaskRuntime::instance().spawn_blocking([p, body] { post_pack_link(p, body); });
    return;
  }
  pending_links().put_pack(id);
}

void post_pack_link(uint16_t port, const std::string& body) {
  // This blocks until the post's time-outs, which is why deliver_pack_link runs it on the blocking
  // pool.
  auto reply = local_http_post(port, kPackLinkPath, body);
  if (!reply) eprintln("glimwade pack link: " + reply.error());
}

void handle_second_instance(platform::WindowHost& host, const std::vector<std::string>& args,
                            const std::string& cwd) {
  (void)args;
  (void)cwd;
  // Only the window is raised; any links from the second launch have already gone through
  // handle_deep_links.
  bring_main_forward(host);
}

}  // namespace glimwade
