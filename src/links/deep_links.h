#pragma once
// Deep links of the application's scheme, opened files and web addresses,
// the links that wait for the engine page, and second launches.
//
// A launch's links arrive from the window host already parsed
// (WindowHost::on_launch_links) and become an action in the engine's page:
// add a web address, take a team join code, open a pack, or finish a
// sign-in. No link is parsed again on its way. Add, join and
// pack links that arrive before the engine's own page has loaded wait in
// PendingLinks, one per kind (a newer link replaces the waiting one).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"
#include "platform/window_host.h"
#include "util/sync.h"

namespace glimwade {

inline constexpr size_t kWebLinkMaxBytes = 2048;

// The one rule for web addresses from links and saved pages: an absolute
// http or https URL with a non-empty host, answered as its serialization.
// A text (an address read from a file) is trimmed of Unicode white space and
// may be at most 2048 bytes before it is parsed; a link already parsed may
// be at most 2048 bytes serialized.
std::optional<std::string> normalize_web_link(std::string_view text);
std::optional<std::string> normalize_web_link(const platform::Url& url);

bool is_valid_join_code(std::string_view code);
bool is_valid_pack_part(std::string_view part);

// What a link of the application's scheme asks for.
struct SchemeLink {
  enum class Kind { Join, Pack, SignIn } kind;
  std::string value;  // the join code, or the pack id "owner/slug"
};
// A link of the "glimwade" scheme, read from the URL's serialization.
std::optional<SchemeLink> parse_scheme_link(const platform::Url& url);

// Page scripts. Every value is written into them by the JSON encoder.
// `address` is a normalized address (normalize_web_link's answer), taken as
// it is; one whose serialization grew past 2048 bytes opens the add flow
// without it.
std::string shell_open_add_script(const std::optional<std::string>& address);
std::string join_link_script(const std::string& code);
// The body of the pack-link post: {"id":"owner/slug"}.
std::string pack_link_body(const std::string& id);

struct AddRequest {
  std::optional<std::string> address;
};

// Three one-slot queues, each under its own lock; a new link replaces the
// waiting one, taking a slot empties it.
class PendingLinks {
 public:
  PoisonMutex<std::optional<AddRequest>> add;
  PoisonMutex<std::optional<std::string>> join;
  PoisonMutex<std::optional<std::string>> pack;

  // Store a link; false when the slot's lock is poisoned (the link is dropped).
  bool put_add(AddRequest request);
  bool put_join(std::string code);
  bool put_pack(std::string id);
  // Take a slot's content; none when empty or poisoned (a poisoned slot keeps it).
  std::optional<AddRequest> take_add();
  std::optional<std::string> take_join();
  std::optional<std::string> take_pack();
};

// The process-wide queues.
PendingLinks& pending_links();

// The hook of WindowHost::on_launch_links: each link in turn; main thread.
void handle_deep_links(platform::WindowHost& host, const std::vector<platform::Url>& links);

// Hands the waiting links to the main window's page, in the order add,
// join, pack, when that page is the running engine's own page; otherwise
// they keep waiting. Called by the main window's page-load handler.
void deliver_pending_links(platform::WindowHost& host);

// Posts the pack id to the running engine, or queues it when none runs.
void deliver_pack_link(platform::WindowHost& host, const std::string& id);
// Blocking: POST /api/packs/open-link; a failure prints "glimwade pack link: {}".
void post_pack_link(uint16_t port, const std::string& body);

// The single-instance callback: brings the main window forward. The
// arguments and working folder are not looked at here (the host has already
// handed their links to handle_deep_links, parsed by
// platform::launch_args_to_urls).
void handle_second_instance(platform::WindowHost& host, const std::vector<std::string>& args,
                            const std::string& cwd);

}  // namespace glimwade
