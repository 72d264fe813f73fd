#pragma once
// Deep links of the application's scheme, opened files and web addresses,
// the links that wait for the engine page, and second launches.
//
// Links arrive as the event platform::kDeepLinkEvent (a JSON array of absolute
// URL texts) and become an action in the engine's page: add a web address,
// take a team join code, open a pack, or finish a sign-in. Add, join and
// pack links that arrive before the engine's own page has loaded wait in
// PendingLinks, one per kind (a newer link replaces the waiting one).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/launch_links.h"
#include "platform/window_host.h"
#include "util/sync.h"

namespace glimwade {

inline constexpr size_t kWebLinkMaxBytes = 2048;

// The one rule for web addresses from links and saved pages: trimmed of
// Unicode white space, at most 2048 bytes, an absolute http or https URL
// with a non-empty host; answers its serialization.
std::optional<std::string> normalize_web_link(std::string_view text);

bool is_valid_join_code(std::string_view code);
bool is_valid_pack_part(std::string_view part);

// What a link of the application's scheme asks for.
struct SchemeLink {
  enum class Kind { Join, Pack, SignIn } kind;
  std::string value;  // the join code, or the pack id "owner/slug"
};
// Parses a URL text (as serialized) as a link of the "glimwade" scheme.
std::optional<SchemeLink> parse_scheme_link(std::string_view url_text);

// Page scripts. Every value is written into them by the JSON encoder.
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

// The listener of kDeepLinkEvent; runs on the main thread.
void handle_deep_links(platform::WindowHost& host, const nlohmann::json& payload);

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
// turned them into a deep-link event with platform::launch_args_to_urls).
void handle_second_instance(platform::WindowHost& host, const std::vector<std::string>& args,
                            const std::string& cwd);

}  // namespace glimwade
