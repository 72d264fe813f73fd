#pragma once
// An in-memory window host for headless tests. Every message is recorded;
// query answers are set per window; "the main thread" is the calling thread.
// Pages' calls go through the same page-call core as the GTK host's.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/page_calls.h"
#include "platform/window_host.h"
#include "store/permissions.h"

namespace glimwade::test {

using platform::Json;

struct FakeWindow {
  platform::WindowSpec spec;
  std::string url;  // current page address
  uint64_t generation = 1;  // counts up with every load_page
  bool visible = true, minimized = false, fullscreen = false, maximized = false, focused = false;
  double scale = 1.0;
  platform::Position outer{0, 0};
  platform::Size inner{800, 600};
  std::string title;
  std::vector<std::string> scripts;      // eval_script (and eval_script_on_page on its page), in order
  std::vector<std::string> navigations;  // navigate, in order
  int attention_requests = 0;
};

class FakeMenuHost : public platform::MenuHost {
 public:
  Status set_menu_bar(const std::vector<platform::MenuNode>& menus) override;
  Status append(const std::string& submenu_id, const platform::MenuNode& node) override;
  Status insert(const std::string& submenu_id, size_t index, const platform::MenuNode& node) override;
  Status remove(const std::string& item_id) override;
  Status clear(const std::string& submenu_id) override;
  Status set_text(const std::string& item_id, const std::string& text) override;
  Status set_enabled(const std::string& item_id, bool enabled) override;
  bool find_item(const std::string& item_id) override;
  Result<std::vector<platform::MenuNode>> items(const std::string& submenu_id) override;
  void on_menu_event(std::function<void(const std::string& id)> handler) override;
  Result<std::vector<platform::MenuNode>> menu_bar() override { return bar(); }
  // The calling thread stands for the main thread.
  void run_on_main(std::function<void()> fn) override { fn(); }

  // Test side.
  void click(const std::string& id);
  std::vector<platform::MenuNode> bar();
  platform::MenuNode* node(const std::string& id);  // call with mutex() held
  std::mutex& mutex() { return m_; }

 private:
  platform::MenuNode* find_locked(std::vector<platform::MenuNode>& list, const std::string& id,
                                  std::vector<platform::MenuNode>** parent, size_t* index);
  std::vector<platform::MenuNode>* children_locked(const std::string& submenu_id);
  std::mutex m_;
  std::vector<platform::MenuNode> bar_;
  std::function<void(const std::string&)> handler_;
};

class FakeHost : public platform::WindowHost {
 public:
  FakeHost();
  // Folders default to sub-folders of `root` when given.
  explicit FakeHost(const std::string& root);

  std::string identifier() const override { return identifier_; }
  std::string app_version() const override { return version_; }
  std::optional<std::string> resource_dir() const override { return resource_dir_; }
  std::optional<std::string> app_data_dir() const override { return data_dir_; }
  std::optional<std::string> app_config_dir() const override { return config_dir_; }
  std::optional<std::string> app_log_dir() const override { return log_dir_; }
  std::optional<std::string> home_dir() const override { return home_dir_; }

  void exit(int code) override;
  void restart() override;

  Status create_window(const platform::WindowSpec& spec) override;
  bool has_window(const std::string& label) override;
  void on_window_event(std::function<void(const std::string&, const platform::WindowEvent&)> hook) override;

  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status set_focus(const std::string& label) override;
  Status maximize(const std::string& label) override;
  Status set_title(const std::string& label, const std::string& title) override;
  Status set_fullscreen(const std::string& label, bool fullscreen) override;
  Status request_user_attention(const std::string& label) override;
  Status close(const std::string& label) override;
  Status navigate(const std::string& label, const std::string& url) override;
  Status eval_script(const std::string& label, const std::string& script) override;
  Status eval_script_on_page(const std::string& label, uint64_t generation, const std::string& script) override;
  Status set_badge_count(std::optional<int64_t> count) override;

  Result<bool> is_visible(const std::string& label) override;
  Result<bool> is_minimized(const std::string& label) override;
  Result<bool> is_fullscreen(const std::string& label) override;
  Result<bool> is_maximized(const std::string& label) override;
  Result<bool> is_focused(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<platform::Position> outer_position(const std::string& label) override;
  Result<platform::Size> inner_size(const std::string& label) override;
  Result<std::string> webview_url(const std::string& label) override;
  Result<platform::CommittedPage> committed_page(const std::string& label) override;
  Result<std::vector<platform::Monitor>> available_monitors() override;
  Result<std::optional<platform::Monitor>> primary_monitor() override;

  void emit_event(const std::string& event, const Json& payload) override;
  uint64_t listen_event(const std::string& event, std::function<void(const Json&)> handler) override;
  Status set_clipboard_text(const std::string& text) override;
  void register_command_handler(platform::CommandHandler handler) override;
  void register_caller_check(platform::CallerCheck check) override;
  void on_launch_links(std::function<void(const std::vector<platform::Url>&)> hook) override;
  void on_second_instance(
      std::function<void(const std::vector<std::string>&, const std::string&)> hook) override;
  platform::MenuHost& menu() override { return menu_; }

  // ---- Test side ----
  // The menu fake itself (click(), bar()).
  FakeMenuHost& fake_menu() { return menu_; }
  std::mutex& mutex() { return m_; }
  // A copy of a window's record (throws when there is none).
  FakeWindow window(const std::string& label);
  // Edits a window's record under the host's lock.
  void with_window(const std::string& label, const std::function<void(FakeWindow&)>& edit);
  // Simulates a page load: sets the address and calls the window's hook.
  void load_page(const std::string& label, const std::string& url);
  // Hands a launch's links to the registered hook.
  void launch_links(const std::vector<platform::Url>& links);
  // Delivers a second launch to the registered hook.
  void second_instance(const std::vector<std::string>& args, const std::string& cwd);
  // Delivers a window event to the registered hook.
  void send_window_event(const std::string& label, platform::WindowEventKind kind);
  // Calls as the page `page_url` of the window would, through the page-call
  // core (permission table, caps, caller check, the load that sent it);
  // answers arrive in the result. The call is made from the window's
  // current load unless `generation` says otherwise.
  Result<platform::AnswerJson> invoke(const std::string& window, const std::string& page_url, const std::string& command,
                      const Json& args = Json::object(), int timeout_ms = 10000,
                      std::optional<uint64_t> generation = std::nullopt);

  std::vector<std::pair<std::string, Json>> emitted();
  // The event texts pages listening got: (window, text).
  std::vector<std::pair<std::string, std::string>> page_events();
  std::vector<std::optional<int64_t>> badge_history();
  std::vector<std::string> clipboard_history();
  std::optional<int> exit_code() const;
  int restarts() const { return restarts_; }

  // Settings tests may change.
  std::string identifier_ = "ch.corvanel.glimwade";
  std::string version_ = "0.6.3";
  std::optional<std::string> resource_dir_, data_dir_, config_dir_, log_dir_, home_dir_;
  std::vector<platform::Monitor> monitors;
  std::optional<platform::Monitor> primary;
  bool fail_queries = false;        // every query fails
  bool fail_clipboard = false;
  std::function<void(int)> on_exit; // called by exit() (e.g. to run the exit hook)
  // Which window and page may call what (read at each call): the
  // application's table unless a test sets another.
  std::shared_ptr<const platform::CallPermissions> permissions;

 private:
  void make_calls();
  Result<Json> window_command(const std::string& label, const std::string& command);
  mutable std::mutex m_;
  FakeMenuHost menu_;
  std::map<std::string, FakeWindow> windows_;
  std::function<void(const std::string&, const platform::WindowEvent&)> window_hook_;
  std::vector<std::pair<std::string, Json>> emitted_;
  std::vector<std::pair<std::string, std::string>> page_events_;
  std::unique_ptr<platform::PageCalls> calls_;
  std::map<uint64_t, std::pair<std::string, std::function<void(const Json&)>>> listeners_;
  uint64_t next_listener_ = 1;
  std::vector<std::optional<int64_t>> badges_;
  std::vector<std::string> clipboard_;
  std::function<void(const std::vector<std::string>&, const std::string&)> second_instance_hook_;
  std::function<void(const std::vector<platform::Url>&)> launch_links_hook_;
  std::optional<int> exit_code_;
  std::atomic<int> restarts_{0};
};

// URL texts parsed as a launch's links are (throws on one that does not
// parse).
std::vector<platform::Url> parse_urls(const std::vector<std::string>& texts);

// The application's permission table, built once from the dispatcher's
// command list as the application's start builds it.
const PermissionTable& app_permissions();

// The app's own commands on the fake host, and its main window on the setup
// page (the page every command may be called from).
void serve_app_commands(FakeHost& host);

}  // namespace glimwade::test
