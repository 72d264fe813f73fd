#pragma once
// The menu bar of the GTK host: the node tree is kept on the main thread and
// turned into the application's GMenu (shown in every window) after each
// edit. Each item id has one GAction ("app.m<N>"), so its accelerator works
// in every window; activations reach the one menu handler with the id.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/glib_holders.h"
#include "platform/window_host.h"

namespace glimwade::gtk {

// "CmdOrCtrl+Shift+O" -> "<Control><Shift>o"; empty when the text is no
// accelerator GTK can parse.
std::string gtk_accelerator(const std::string& accelerator);
// A label shown literally in a GMenu (underscores doubled, no mnemonics).
std::string literal_label(const std::string& text);

class GtkMenuHost final : public platform::MenuHost {
 public:
  explicit GtkMenuHost(platform::WindowHost* host) : host_(host) {}
  // At the application's start-up, on the main thread.
  void attach(GtkApplication* app);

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
  Result<std::vector<platform::MenuNode>> menu_bar() override;
  void run_on_main(std::function<void()> fn) override;

 private:
  // Runs an edit of the tree on the main thread (queued from elsewhere).
  Status edit(std::function<Status()> fn);
  void rebuild();
  platform::GObjectRef<GMenu> build_section_list(const std::vector<platform::MenuNode>& nodes);
  std::string action_for(const std::string& id);
  std::string predefined_action(platform::PredefinedItem item);
  void activate(const std::string& id);
  std::vector<platform::MenuNode>* children(const std::string& submenu_id);
  platform::MenuNode* find(std::vector<platform::MenuNode>& list, const std::string& id,
                           std::vector<platform::MenuNode>** parent, size_t* index);
  void collect_ids(const std::vector<platform::MenuNode>& list, std::map<std::string, bool>& enabled);
  const platform::MenuNode* find_predefined(const std::vector<platform::MenuNode>& list, platform::PredefinedItem p);

  // Provided by the host.
  bool on_main() const;
  Result<bool> query_bool(std::function<Result<bool>()> fn);
  Result<std::vector<platform::MenuNode>> query_nodes(std::function<Result<std::vector<platform::MenuNode>>()> fn);
  void run_predefined(platform::PredefinedItem item, const std::optional<platform::AboutMetadata>& about);

  platform::WindowHost* host_;
  GtkApplication* app_ = nullptr;
  std::vector<platform::MenuNode> bar_;           // main thread only
  std::map<std::string, std::string> id_action_;  // item id -> action name
  std::map<std::string, GSimpleAction*> actions_; // action name -> action (owned by the app)
  int next_action_ = 0;
  std::mutex handler_m_;
  std::function<void(const std::string&)> handler_;
};

}  // namespace glimwade::gtk
