#include "fake_host.h"
#include "bridge/dispatcher.h"
#include "platform/relay_call.h"
#include "store/permissions.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

namespace glimwade::test {

using platform::MenuNode;

namespace {

// The host's table as it is when a call comes.
class TablePermissions final : public platform::CallPermissions {
 public:
  explicit TablePermissions(const std::shared_ptr<const platform::CallPermissions>& table) : table_(table) {}
  bool allows(const std::string& window, const std::string& page_url, const std::string& command) const override {
    return table_->allows(window, page_url, command);
  }
  std::string refusal(const std::string& command) const override { return table_->refusal(command); }
  bool is_app_page(const std::string& url) const override { return table_->is_app_page(url); }

 private:
  const std::shared_ptr<const platform::CallPermissions>& table_;
};

// Hands the answer's text to whoever waits for it.
class PromiseReply final : public platform::PageReply {
 public:
  explicit PromiseReply(std::promise<std::string> promise) : promise_(std::move(promise)) {}
  void send(const std::string& text) override { promise_.set_value(text); }

 private:
  std::promise<std::string> promise_;  // broken when the reply is let go unsent
};

}  // namespace

// ---------------------------------------------------------------- menus

std::vector<MenuNode>* FakeMenuHost::children_locked(const std::string& submenu_id) {
  if (submenu_id.size() > 1 && submenu_id[0] == '#') {
    size_t i = std::stoul(submenu_id.substr(1));
    if (i < bar_.size()) return &bar_[i].children;
    return nullptr;
  }
  std::vector<MenuNode>* parent = nullptr;
  size_t index = 0;
  MenuNode* n = find_locked(bar_, submenu_id, &parent, &index);
  if (!n || n->kind != MenuNode::Kind::Submenu) return nullptr;
  return &n->children;
}

MenuNode* FakeMenuHost::find_locked(std::vector<MenuNode>& list, const std::string& id,
                                    std::vector<MenuNode>** parent, size_t* index) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (!id.empty() && list[i].id == id) {
      *parent = &list;
      *index = i;
      return &list[i];
    }
    if (auto* n = find_locked(list[i].children, id, parent, index)) return n;
  }
  return nullptr;
}

Status FakeMenuHost::set_menu_bar(const std::vector<MenuNode>& menus) {
  std::lock_guard<std::mutex> l(m_);
  bar_ = menus;
  return {};
}

Status FakeMenuHost::append(const std::string& submenu_id, const MenuNode& node) {
  std::lock_guard<std::mutex> l(m_);
  auto* c = children_locked(submenu_id);
  if (!c) return Err("no submenu " + submenu_id);
  c->push_back(node);
  return {};
}

Status FakeMenuHost::insert(const std::string& submenu_id, size_t index, const MenuNode& node) {
  std::lock_guard<std::mutex> l(m_);
  auto* c = children_locked(submenu_id);
  if (!c) return Err("no submenu " + submenu_id);
  if (index > c->size()) index = c->size();
  c->insert(c->begin() + static_cast<std::ptrdiff_t>(index), node);
  return {};
}

Status FakeMenuHost::remove(const std::string& item_id) {
  std::lock_guard<std::mutex> l(m_);
  std::vector<MenuNode>* parent = nullptr;
  size_t index = 0;
  if (!find_locked(bar_, item_id, &parent, &index)) return Err("no item " + item_id);
  parent->erase(parent->begin() + static_cast<std::ptrdiff_t>(index));
  return {};
}

Status FakeMenuHost::clear(const std::string& submenu_id) {
  std::lock_guard<std::mutex> l(m_);
  auto* c = children_locked(submenu_id);
  if (!c) return Err("no submenu " + submenu_id);
  c->clear();
  return {};
}

Status FakeMenuHost::set_text(const std::string& item_id, const std::string& text) {
  std::lock_guard<std::mutex> l(m_);
  std::vector<MenuNode>* parent = nullptr;
  size_t index = 0;
  auto* n = find_locked(bar_, item_id, &parent, &index);
  if (!n) return Err("no item " + item_id);
  n->text = text;
  return {};
}

Status FakeMenuHost::set_enabled(const std::string& item_id, bool enabled) {
  std::lock_guard<std::mutex> l(m_);
  std::vector<MenuNode>* parent = nullptr;
  size_t index = 0;
  auto* n = find_locked(bar_, item_id, &parent, &index);
  if (!n) return Err("no item " + item_id);
  n->enabled = enabled;
  return {};
}

bool FakeMenuHost::find_item(const std::string& item_id) {
  std::lock_guard<std::mutex> l(m_);
  std::vector<MenuNode>* parent = nullptr;
  size_t index = 0;
  return find_locked(bar_, item_id, &parent, &index) != nullptr;
}

Result<std::vector<MenuNode>> FakeMenuHost::items(const std::string& submenu_id) {
  std::lock_guard<std::mutex> l(m_);
  auto* c = children_locked(submenu_id);
  if (!c) return Err("no submenu " + submenu_id);
  return *c;
}

void FakeMenuHost::on_menu_event(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> l(m_);
  handler_ = std::move(handler);
}

void FakeMenuHost::click(const std::string& id) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard<std::mutex> l(m_);
    h = handler_;
  }
  if (h) h(id);
}

std::vector<MenuNode> FakeMenuHost::bar() {
  std::lock_guard<std::mutex> l(m_);
  return bar_;
}

MenuNode* FakeMenuHost::node(const std::string& id) {
  std::vector<MenuNode>* parent = nullptr;
  size_t index = 0;
  return find_locked(bar_, id, &parent, &index);
}

// ----------------------------------------------------------------- host

void FakeHost::make_calls() {
  permissions = std::shared_ptr<const platform::CallPermissions>(&app_permissions(), [](auto*) {});
  platform::PageCallTransport t;
  t.post = [](std::function<void()> fn) { fn(); };
  t.current_page = [this](const std::string& label) -> std::optional<uint64_t> {
    std::lock_guard<std::mutex> l(m_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.generation;
  };
  t.window_command = [this](const std::string& label, const std::string& cmd) { return window_command(label, cmd); };
  calls_ = std::make_unique<platform::PageCalls>(std::make_shared<TablePermissions>(permissions), std::move(t));
}

Result<Json> FakeHost::window_command(const std::string& label, const std::string& cmd) {
  if (cmd == "plugin:window|close") {
    close(label);
    return Json(nullptr);
  }
  if (cmd == "plugin:window|internal_toggle_maximize") {
    std::lock_guard<std::mutex> l(m_);
    auto it = windows_.find(label);
    if (it != windows_.end()) it->second.maximized = !it->second.maximized;
    return Json(nullptr);
  }
  if (cmd == "plugin:window|start_dragging") return Json(nullptr);
  return Err(platform::command_not_found_text(cmd));
}

FakeHost::FakeHost() {
  make_calls();
  platform::Monitor m;
  m.name = "fake-0";
  m.size = {1600, 1000};
  m.work_position = {0, 0};
  m.work_size = {1600, 1000};
  monitors = {m};
  primary = m;
}

FakeHost::FakeHost(const std::string& root) : FakeHost() {
  resource_dir_ = root + "/resources";
  data_dir_ = root + "/data";
  config_dir_ = root + "/config";
  log_dir_ = root + "/logs";
  home_dir_ = root + "/home";
}

void FakeHost::exit(int code) {
  {
    std::lock_guard<std::mutex> l(m_);
    exit_code_ = code;
  }
  if (on_exit) on_exit(code);
}

void FakeHost::restart() { ++restarts_; }

Status FakeHost::create_window(const platform::WindowSpec& spec) {
  std::lock_guard<std::mutex> l(m_);
  if (windows_.count(spec.label)) return Err("a window with label `" + spec.label + "` already exists");
  FakeWindow w;
  w.spec = spec;
  w.title = spec.title;
  w.url = spec.url.app ? "glimwade-app://localhost/" + spec.url.value : spec.url.value;
  w.inner = spec.inner_size;
  if (spec.position) w.outer = *spec.position;
  windows_[spec.label] = std::move(w);
  return {};
}

bool FakeHost::has_window(const std::string& label) {
  std::lock_guard<std::mutex> l(m_);
  return windows_.count(label) > 0;
}

void FakeHost::on_window_event(std::function<void(const std::string&, const platform::WindowEvent&)> hook) {
  std::lock_guard<std::mutex> l(m_);
  window_hook_ = std::move(hook);
}

#define FAKE_MESSAGE(name, body)                                       \
  Status FakeHost::name {                                              \
    std::lock_guard<std::mutex> l(m_);                                 \
    auto it = windows_.find(label);                                    \
    if (it == windows_.end()) return Err("window not found: " + label); \
    FakeWindow& w = it->second;                                        \
    body;                                                              \
    return {};                                                         \
  }

FAKE_MESSAGE(show(const std::string& label), w.visible = true)
FAKE_MESSAGE(hide(const std::string& label), w.visible = false)
FAKE_MESSAGE(unminimize(const std::string& label), w.minimized = false)
FAKE_MESSAGE(set_focus(const std::string& label), w.focused = true)
FAKE_MESSAGE(maximize(const std::string& label), w.maximized = true)
FAKE_MESSAGE(set_title(const std::string& label, const std::string& title), w.title = title)
FAKE_MESSAGE(set_fullscreen(const std::string& label, bool fullscreen), w.fullscreen = fullscreen)
FAKE_MESSAGE(request_user_attention(const std::string& label), ++w.attention_requests)
FAKE_MESSAGE(navigate(const std::string& label, const std::string& url), w.navigations.push_back(url))
FAKE_MESSAGE(eval_script(const std::string& label, const std::string& script), w.scripts.push_back(script))
FAKE_MESSAGE(eval_script_on_page(const std::string& label, uint64_t generation, const std::string& script),
             if (w.generation == generation) w.scripts.push_back(script))
#undef FAKE_MESSAGE

Status FakeHost::close(const std::string& label) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (!windows_.erase(label)) return Err("window not found: " + label);
  }
  calls_->window_gone(label);
  return {};
}

Status FakeHost::set_badge_count(std::optional<int64_t> count) {
  std::lock_guard<std::mutex> l(m_);
  badges_.push_back(count);
  return {};
}

#define FAKE_QUERY(type, name, expr)                                   \
  Result<type> FakeHost::name(const std::string& label) {              \
    std::lock_guard<std::mutex> l(m_);                                 \
    if (fail_queries) return Err("query failed");                      \
    auto it = windows_.find(label);                                    \
    if (it == windows_.end()) return Err("window not found: " + label); \
    const FakeWindow& w = it->second;                                  \
    return expr;                                                       \
  }

FAKE_QUERY(bool, is_visible, w.visible)
FAKE_QUERY(bool, is_minimized, w.minimized)
FAKE_QUERY(bool, is_fullscreen, w.fullscreen)
FAKE_QUERY(bool, is_maximized, w.maximized)
FAKE_QUERY(bool, is_focused, w.focused)
FAKE_QUERY(double, scale_factor, w.scale)
FAKE_QUERY(platform::Position, outer_position, w.outer)
FAKE_QUERY(platform::Size, inner_size, w.inner)
FAKE_QUERY(std::string, webview_url, w.url)
FAKE_QUERY(platform::CommittedPage, committed_page, (platform::CommittedPage{w.url, w.generation}))
#undef FAKE_QUERY

Result<std::vector<platform::Monitor>> FakeHost::available_monitors() {
  std::lock_guard<std::mutex> l(m_);
  if (fail_queries) return Err("query failed");
  return monitors;
}

Result<std::optional<platform::Monitor>> FakeHost::primary_monitor() {
  std::lock_guard<std::mutex> l(m_);
  if (fail_queries) return Err("query failed");
  return primary;
}

void FakeHost::emit_event(const std::string& event, const Json& payload) {
  std::vector<std::function<void(const Json&)>> targets;
  auto to_pages = calls_->event_texts(event, payload);
  {
    std::lock_guard<std::mutex> l(m_);
    emitted_.emplace_back(event, payload);
    page_events_.insert(page_events_.end(), to_pages.begin(), to_pages.end());
    for (auto& [id, entry] : listeners_)
      if (entry.first == event) targets.push_back(entry.second);
  }
  for (auto& t : targets) t(payload);
}

uint64_t FakeHost::listen_event(const std::string& event, std::function<void(const Json&)> handler) {
  std::lock_guard<std::mutex> l(m_);
  uint64_t id = next_listener_++;
  listeners_[id] = {event, std::move(handler)};
  return id;
}

Status FakeHost::set_clipboard_text(const std::string& text) {
  std::lock_guard<std::mutex> l(m_);
  if (fail_clipboard) return Err("clipboard unavailable");
  clipboard_.push_back(text);
  return {};
}

// A command that answers twice is a fault the tests should see.
void FakeHost::register_command_handler(platform::CommandHandler handler) {
  if (!handler) {
    calls_->set_command_handler(nullptr);
    return;
  }
  calls_->set_command_handler([handler](platform::Invocation inv) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto once = [answered] {
      if (answered->exchange(true)) throw std::logic_error("answered twice");
    };
    inv.respond = [once, respond = inv.respond](Result<platform::AnswerJson> r) {
      once();
      respond(std::move(r));
    };
    inv.respond_text = [once, respond_text = inv.respond_text](std::shared_ptr<const std::string> text) {
      once();
      respond_text(std::move(text));
    };
    handler(std::move(inv));
  });
}

void FakeHost::register_caller_check(platform::CallerCheck check) { calls_->set_caller_check(std::move(check)); }

void FakeHost::on_launch_links(std::function<void(const std::vector<platform::Url>&)> hook) {
  std::lock_guard<std::mutex> l(m_);
  launch_links_hook_ = std::move(hook);
}

void FakeHost::launch_links(const std::vector<platform::Url>& links) {
  std::function<void(const std::vector<platform::Url>&)> hook;
  {
    std::lock_guard<std::mutex> l(m_);
    hook = launch_links_hook_;
  }
  if (hook) hook(links);
}

void FakeHost::on_second_instance(
    std::function<void(const std::vector<std::string>&, const std::string&)> hook) {
  std::lock_guard<std::mutex> l(m_);
  second_instance_hook_ = std::move(hook);
}

void FakeHost::second_instance(const std::vector<std::string>& args, const std::string& cwd) {
  std::function<void(const std::vector<std::string>&, const std::string&)> hook;
  {
    std::lock_guard<std::mutex> l(m_);
    hook = second_instance_hook_;
  }
  if (hook) hook(args, cwd);
}

FakeWindow FakeHost::window(const std::string& label) {
  std::lock_guard<std::mutex> l(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) throw std::runtime_error("no window " + label);
  return it->second;
}

void FakeHost::with_window(const std::string& label, const std::function<void(FakeWindow&)>& edit) {
  std::lock_guard<std::mutex> l(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) throw std::runtime_error("no window " + label);
  edit(it->second);
}

void FakeHost::load_page(const std::string& label, const std::string& url) {
  std::function<void(const std::string&, const std::string&, platform::PageLoadEvent)> hook;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> l(m_);
    auto it = windows_.find(label);
    if (it == windows_.end()) throw std::runtime_error("no window " + label);
    it->second.url = url;
    it->second.generation++;
    generation = it->second.generation;
    hook = it->second.spec.on_page_load;
  }
  calls_->page_committed(label, generation);
  if (hook) {
    hook(label, url, platform::PageLoadEvent::Started);
    hook(label, url, platform::PageLoadEvent::Finished);
  }
}

void FakeHost::send_window_event(const std::string& label, platform::WindowEventKind kind) {
  std::function<void(const std::string&, const platform::WindowEvent&)> hook;
  {
    std::lock_guard<std::mutex> l(m_);
    hook = window_hook_;
  }
  platform::WindowEvent ev;
  ev.kind = kind;
  bool prevented = false;
  ev.prevent_close = [&prevented] { prevented = true; };
  if (hook) hook(label, ev);
  if (kind == platform::WindowEventKind::CloseRequested && !prevented) close(label);
}

Result<platform::AnswerJson> FakeHost::invoke(const std::string& window, const std::string& page_url, const std::string& command,
                              const Json& args, int timeout_ms, std::optional<uint64_t> generation) {
  uint64_t current = 0;
  {
    std::lock_guard<std::mutex> l(m_);
    auto it = windows_.find(window);
    if (it != windows_.end()) current = it->second.generation;
  }
  std::promise<std::string> promise;
  auto fut = promise.get_future();
  const std::string text = platform::write_relay_call(command, page_url, args.dump());
  calls_->receive(platform::CallOrigin{window, page_url, generation.value_or(current)}, text,
                  std::make_unique<PromiseReply>(std::move(promise)));
  if (fut.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready)
    return Err("test: no answer within time-out");
  std::string text_got;
  try {
    text_got = fut.get();
  } catch (const std::future_error&) {
    return Err("test: no answer, the calling page has gone");
  }
  auto answer = platform::AnswerJson::parse(text_got);
  if (!answer.value("ok", false)) return Err(answer.value("error", std::string()));
  return answer["value"];
}

std::vector<std::pair<std::string, std::string>> FakeHost::page_events() {
  std::lock_guard<std::mutex> l(m_);
  return page_events_;
}

std::vector<std::pair<std::string, Json>> FakeHost::emitted() {
  std::lock_guard<std::mutex> l(m_);
  return emitted_;
}

std::vector<std::optional<int64_t>> FakeHost::badge_history() {
  std::lock_guard<std::mutex> l(m_);
  return badges_;
}

std::vector<std::string> FakeHost::clipboard_history() {
  std::lock_guard<std::mutex> l(m_);
  return clipboard_;
}

std::optional<int> FakeHost::exit_code() const {
  std::lock_guard<std::mutex> l(m_);
  return exit_code_;
}

std::vector<platform::Url> parse_urls(const std::vector<std::string>& texts) {
  std::vector<platform::Url> urls;
  for (const auto& text : texts) {
    auto url = platform::parse_url(text);
    if (!url) throw std::invalid_argument("not a URL: " + text);
    urls.push_back(std::move(*url));
  }
  return urls;
}

const PermissionTable& app_permissions() {
  static const PermissionTable table = build_permission_table(app_command_list());
  return table;
}

void serve_app_commands(FakeHost& host) {
  host.register_command_handler(command_handler(host));
  platform::WindowSpec main;
  main.label = "main";
  main.url = platform::WindowUrl::App("index.html");
  EXPECT_TRUE(host.create_window(main).ok());
}

}  // namespace glimwade::test
