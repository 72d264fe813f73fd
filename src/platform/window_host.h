#pragma once
// The window host: the application's event loop, its windows (one web view
// each), the menu bar, the page-to-shell command bridge, events to pages and
// the per-application folders. The logic in src/ talks only to this
// interface; src/platform/gtk/ implements it with GTK 3 and WebKitGTK, and
// tests/support/ has an in-memory fake.
//
// Threads: every operation may be called from any thread. Messages (show,
// hide, navigate, eval_script, set_title, menu edits, ...) are queued to the
// event loop and not waited for; queries wait for the loop's answer and fail
// once the loop has stopped. Hooks and handlers run on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url.h"
#include "util/result.h"

namespace glimwade::platform {

using Json = nlohmann::json;
// Command answers keep the order in which a record writes its keys; value
// trees (Json) keep theirs sorted.
using AnswerJson = nlohmann::ordered_json;

// Physical pixels (logical units times the scale factor).
struct Position {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};

struct Monitor {
  std::string name;
  Position position;   // of the whole monitor, physical
  Size size;           // of the whole monitor, physical
  Position work_position;  // work area (without panels), physical
  Size work_size;
  double scale_factor = 1.0;
};

enum class PageLoadEvent { Started, Finished };
// What became of a page's request for a new window: Allow loads the address
// in the window (a navigation of the page); NavigatesLater, the shell
// navigates the window there itself once the hook has returned (a user's
// click holds for that load); Deny, it loads nowhere here (refused, or
// handed to the system).
enum class NewWindowResponse { Allow, Deny, NavigatesLater };

// The app-page origin: the host serves the embedded pages as
// "glimwade-app://localhost/<path>". An http(s) address whose host is
// kAppPageHost counts as an app page too (the other form such hosts use).
inline constexpr const char* kAppPageScheme = "glimwade-app";
inline constexpr const char* kAppPageOrigin = "glimwade-app://localhost";
// The label of the main window, the one that shows the setup and engine pages.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kAppPageHost = "glimwade.localhost";
// The global object of the host's page API in every page (top frame):
// window.glimwadeHost.invoke(command, args) -> Promise of the answer,
// .listen(event, handler) -> Promise of an unlisten function,
// .closeWindow() -> Promise.
inline constexpr const char* kPageApiObject = "glimwadeHost";

// Where a window's web view starts: an embedded app page ("index.html",
// "settings.html", optionally with a query) or an external address.
struct WindowUrl {
  bool app = true;
  std::string value;  // app page path, or the full address
  static WindowUrl App(std::string path) { return {true, std::move(path)}; }
  static WindowUrl External(std::string url) { return {false, std::move(url)}; }
};

struct WindowSpec {
  std::string label;
  WindowUrl url;
  std::string title;
  Size inner_size{800, 600};            // logical units
  std::optional<Size> min_inner_size;   // logical units
  std::optional<Position> position;     // logical units; none = centred
  std::string initialization_script;    // runs at document start, this window only
  bool menu_bar = true;                 // the application's menu bar above the page
  // Navigations that pages start (not the shell's own navigate()).
  std::function<bool(const std::string& url)> on_navigation;
  std::function<NewWindowResponse(const std::string& url)> on_new_window;
  std::function<void(const std::string& label, const std::string& url, PageLoadEvent)> on_page_load;
};

enum class WindowEventKind { Moved, Resized, CloseRequested, Destroyed, Focused, Unfocused, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  // For CloseRequested: keeps the window from closing.
  std::function<void()> prevent_close;
};

// ---- Menus -------------------------------------------------------------

enum class PredefinedItem {
  About, Separator, Services, Hide, HideOthers, ShowAll, Cut, Copy, Paste,
  Fullscreen, Minimize, Maximize, CloseWindow, Quit
};

struct AboutMetadata {
  std::string name;
  std::string version;
  std::string copyright;
  std::string website;
  std::string website_label;
  std::vector<std::string> authors;
  std::string comments;
  std::string credits;    // lines joined by "\n"
  std::string icon_path;  // empty: the application's icon
};

struct MenuNode {
  enum class Kind { Item, Predefined, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;           // empty for items that need none
  std::string text;         // shown literally (no mnemonics)
  bool enabled = true;
  std::string accelerator;  // e.g. "CmdOrCtrl+Shift+O"; empty for none
  PredefinedItem predefined = PredefinedItem::Separator;
  std::optional<AboutMetadata> about;
  std::vector<MenuNode> children;  // for submenus
  // Role markers of top-level submenus.
  bool is_help_menu = false;
  bool is_window_menu = false;

  static MenuNode Item(std::string id, std::string text, bool enabled = true,
                       std::string accelerator = "") {
    MenuNode n;
    n.kind = Kind::Item;
    n.id = std::move(id);
    n.text = std::move(text);
    n.enabled = enabled;
    n.accelerator = std::move(accelerator);
    return n;
  }
  static MenuNode Separator() {
    MenuNode n;
    n.kind = Kind::Separator;
    return n;
  }
  static MenuNode Predefined(PredefinedItem p, std::string text = "") {
    MenuNode n;
    n.kind = Kind::Predefined;
    n.predefined = p;
    n.text = std::move(text);
    return n;
  }
  static MenuNode Submenu(std::string id, std::string text, std::vector<MenuNode> children = {}) {
    MenuNode n;
    n.kind = Kind::Submenu;
    n.id = std::move(id);
    n.text = std::move(text);
    n.children = std::move(children);
    return n;
  }
};

// The menu bar. Top-level submenus without an id are reachable as "#0",
// "#1", ... by their place in the bar. Edits run on the main thread; from
// another thread they are queued (and the call answers once queued).
class MenuHost {
 public:
  virtual ~MenuHost() = default;
  virtual Status set_menu_bar(const std::vector<MenuNode>& menus) = 0;
  virtual Status append(const std::string& submenu_id, const MenuNode& node) = 0;
  virtual Status insert(const std::string& submenu_id, size_t index, const MenuNode& node) = 0;
  // Removes the item with this id from wherever it is.
  virtual Status remove(const std::string& item_id) = 0;
  // Removes every item of a submenu.
  virtual Status clear(const std::string& submenu_id) = 0;
  virtual Status set_text(const std::string& item_id, const std::string& text) = 0;
  virtual Status set_enabled(const std::string& item_id, bool enabled) = 0;
  virtual bool find_item(const std::string& item_id) = 0;
  virtual Result<std::vector<MenuNode>> items(const std::string& submenu_id) = 0;
  // The top-level submenus with their items.
  virtual Result<std::vector<MenuNode>> menu_bar() = 0;
  // Runs fn on the main thread (at once when called there), so that a
  // decision and the edit it leads to see the same state.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // One handler, called on the main thread with the clicked item's id.
  virtual void on_menu_event(std::function<void(const std::string& id)> handler) = 0;
};

// ---- Command bridge ----------------------------------------------------

// One page call. `respond` takes exactly one answer, from any thread; an
// answer for a page that has navigated away meanwhile is dropped.
struct Invocation {
  std::string command;
  Json args = Json::object();
  std::string window_label;
  std::string page_url;  // the calling page's committed address
  // The load of the calling page (WindowHost::committed_page): a call is
  // judged against the page that sent it, never the view's live address.
  uint64_t page_generation = 0;
  std::function<void(Result<AnswerJson>)> respond;
  // Where the host gives it: takes a successful answer as its value's text
  // (answer_value_text), written once by a command that keeps it for the
  // calls after. Shares `respond`'s one answer; without it the text is
  // parsed and goes to `respond`.
  std::function<void(std::shared_ptr<const std::string>)> respond_text;
};

// An answer's value as the page receives it.
inline std::string answer_value_text(const AnswerJson& value) {
  return value.dump(-1, ' ', false, AnswerJson::error_handler_t::replace);
}

using CommandHandler = std::function<void(Invocation)>;
// Decides, before any handler or host command runs, whether a page that is
// not an app page may call at all; answers through `done` exactly once, at
// once or later from another thread.
using CallerCheck = std::function<void(const Invocation& call, std::function<void(Status)> done)>;

// The page a window has committed to (not one only requested), and the
// number of its load: every committed load counts one up.
struct CommittedPage {
  std::string url;
  uint64_t generation = 0;
};

// ---- The host ----------------------------------------------------------

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Identity and folders.
  virtual std::string identifier() const = 0;
  virtual std::string app_version() const = 0;
  virtual std::optional<std::string> resource_dir() const = 0;
  virtual std::optional<std::string> app_data_dir() const = 0;
  virtual std::optional<std::string> app_config_dir() const = 0;
  virtual std::optional<std::string> app_log_dir() const = 0;
  virtual std::optional<std::string> home_dir() const = 0;

  // Lifecycle. exit() runs the exit hook on the main thread, then ends the
  // process with the code; restart() does the same and starts the
  // application again.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  // Windows.
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual void on_window_event(std::function<void(const std::string& label, const WindowEvent&)> hook) = 0;

  // Window messages.
  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status set_focus(const std::string& label) = 0;
  virtual Status maximize(const std::string& label) = 0;
  virtual Status set_title(const std::string& label, const std::string& title) = 0;
  virtual Status set_fullscreen(const std::string& label, bool fullscreen) = 0;
  virtual Status request_user_attention(const std::string& label) = 0;
  virtual Status close(const std::string& label) = 0;
  virtual Status navigate(const std::string& label, const std::string& url) = 0;
  virtual Status eval_script(const std::string& label, const std::string& script) = 0;
  // Evaluates only while the window still shows the load `generation`.
  virtual Status eval_script_on_page(const std::string& label, uint64_t generation, const std::string& script) = 0;
  // The application's badge (finished jobs); none removes it.
  virtual Status set_badge_count(std::optional<int64_t> count) = 0;

  // Window queries.
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<bool> is_minimized(const std::string& label) = 0;
  virtual Result<bool> is_fullscreen(const std::string& label) = 0;
  virtual Result<bool> is_maximized(const std::string& label) = 0;
  virtual Result<bool> is_focused(const std::string& label) = 0;
  virtual Result<double> scale_factor(const std::string& label) = 0;
  virtual Result<Position> outer_position(const std::string& label) = 0;
  virtual Result<Size> inner_size(const std::string& label) = 0;
  // The committed page's address (same-document changes included).
  virtual Result<std::string> webview_url(const std::string& label) = 0;
  virtual Result<CommittedPage> committed_page(const std::string& label) = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  // Events. emit_event reaches the shell's own listeners and every page that
  // listens to the event; events that pages emit never reach the shell.
  virtual void emit_event(const std::string& event, const Json& payload) = 0;
  virtual uint64_t listen_event(const std::string& event, std::function<void(const Json& payload)> handler) = 0;

  // Text onto the desktop clipboard.
  virtual Status set_clipboard_text(const std::string& text) = 0;

  // Pages' command calls, after the permission check.
  virtual void register_command_handler(CommandHandler handler) = 0;
  // Calls from pages that are not app pages pass this check first.
  virtual void register_caller_check(CallerCheck check) = 0;

  // The links a launch carries (platform::launch_args_to_urls), parsed once,
  // on the main thread: the first launch's right after setup, a later
  // launch's before the second-instance hook. A launch without links does
  // not call it.
  virtual void on_launch_links(std::function<void(const std::vector<Url>& links)> hook) = 0;

  // A second launch of the application: its arguments (without the program)
  // and its working folder, on the main thread; the second process ends.
  virtual void on_second_instance(
      std::function<void(const std::vector<std::string>& args, const std::string& cwd)> hook) = 0;

  virtual MenuHost& menu() = 0;

  // One shared instance per type, for the life of the process.
  template <typename T>
  bool manage_state(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <typename T>
  std::shared_ptr<T> state() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The instance of T, made (default-constructed) at its first use.
  template <typename T>
  std::shared_ptr<T> state_or_make() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace glimwade::platform
