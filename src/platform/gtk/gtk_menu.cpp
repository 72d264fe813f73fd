/*
 * Turns a tree of shell MenuNode values into the GTK application menubar and its actions. Every
 * edit changes the stored tree bar_ on the main thread, directly or through run_on_main when
 * called from elsewhere. When an edit succeeds, rebuild() regenerates everything in order: it
 * drops the actions of item ids that are gone, ensures one action per live item id and per shown
 * predefined item, applies enabled states and shortcuts, then builds a fresh GMenu model. Item
 * actions are named "m<N>" and report their item id to the handler set with on_menu_event;
 * predefined actions are named "predef-<name>" and run the built-in behaviour. Before attach() the
 * tree is kept but nothing is shown.
 */
#include "platform/gtk/gtk_menu.h"

#include <cctype>

namespace glimwade::gtk {

using platform::MenuNode;
using platform::PredefinedItem;

namespace {

// Maps one key token, case-insensitively, to a GDK key name. The alias table is checked first,
// then a single letter or digit (lowercased), then F1 to F24. An empty result means the key is not
// supported. Examples: "PageUp" gives "Page_Up", "A" gives "a", "f12" gives "F12", "F25" gives "".
std::string key_name(const std::string& key) {
  static const std::map<std::string, std::string> names = {
      {"plus", "plus"},         {"+", "plus"},           {"comma", "comma"},        {",", "comma"},
      {"period", "period"},     {".", "period"},         {"minus", "minus"},        {"-", "minus"},
      {"=", "equal"},           {"equal", "equal"},      {"/", "slash"},            {"\\", "backslash"},
      {";", "semicolon"},       {"'", "apostrophe"},     {"`", "grave"},            {"[", "bracketleft"},
      {"]", "bracketright"},    {"space", "space"},      {"tab", "Tab"},            {"enter", "Return"},
      {"return", "Return"},     {"escape", "Escape"},    {"esc", "Escape"},         {"backspace", "BackSpace"},
      {"delete", "Delete"},     {"insert", "Insert"},    {"home", "Home"},          {"end", "End"},
      {"pageup", "Page_Up"},    {"pagedown", "Page_Down"}, {"up", "Up"},            {"down", "Down"},
      {"left", "Left"},         {"right", "Right"},      {"arrowup", "Up"},         {"arrowdown", "Down"},
      {"arrowleft", "Left"},    {"arrowright", "Right"},
  };
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = names.find(lower); it != names.end()) return it->second;
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) return lower;
  if (lower.size() >= 2 && lower[0] == 'f' && std::isdigit(static_cast<unsigned char>(lower[1]))) {
    int n = std::atoi(lower.c_str() + 1);
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return "";
}

}  // namespace

// Converts an accelerator such as "CmdOrCtrl+Shift+K" into GTK syntax, here "<Control><Shift>k".
// Every token but the last must be a known modifier and the last must be a known key. Any other
// input, or a string GTK cannot parse, yields "", which callers treat as no shortcut.
std::string gtk_accelerator(const std::string& accelerator) {
  if (accelerator.empty()) return "";
  std::vector<std::string> parts;
  size_t start = 0;
  // "+" may itself be the key ("CmdOrCtrl++"): split on '+' between tokens.
  while (start < accelerator.size()) {
    size_t plus = accelerator.find('+', start);
    // A token that begins with '+' is the plus key itself. Skipping two characters passes over the
    // key and its following separator. Trace for "CmdOrCtrl++": the parts are "CmdOrCtrl", then
    // "+" at index 10; start becomes 12, which is past the size of 11. The result is
    // "<Control>plus".
    if (plus == start) {  // a "+" key
      parts.push_back("+");
      start = plus + 2;
      continue;
    }
    if (plus == std::string::npos) plus = accelerator.size();
    parts.push_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty()) return "";
  std::string mods, key;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string p;
    for (char c : parts[i]) p += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool last = i + 1 == parts.size();
    if (!last) {
      // The Command spellings map to Control as well, so one accelerator string serves every
      // platform.
      if (p == "cmdorctrl" || p == "commandorcontrol" || p == "cmd" || p == "command" || p == "ctrl" ||
          p == "control")
        mods += "<Control>";
      else if (p == "shift")
        mods += "<Shift>";
      else if (p == "alt" || p == "option")
        mods += "<Alt>";
      else if (p == "super" || p == "meta")
        mods += "<Super>";
      else
        return "";
    } else {
      key = key_name(parts[i]);
      if (key.empty()) return "";
    }
  }
  std::string out = mods + key;
  guint k = 0;
  GdkModifierType m = GdkModifierType(0);
  // gtk_accelerator_parse leaves k at 0 when GTK rejects the string, which turns the whole result
  // into "".
  gtk_accelerator_parse(out.c_str(), &k, &m);
  return k == 0 ? "" : out;
}

// Doubles each underscore so GTK shows it literally instead of reading it as a mnemonic marker:
// "Save_As" becomes "Save__As".
std::string literal_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Builds at once so that a bar set before attaching appears immediately.
void GtkMenuHost::attach(GtkApplication* app) {
  app_ = app;
  rebuild();
}

// On the main thread, runs fn, rebuilds only when its Status tests true, and returns that Status.
// From any other thread, fn runs later on the main thread and the caller gets an empty Status at
// once, so a failure such as an unknown submenu is not reported back to that caller.
Status GtkMenuHost::edit(std::function<Status()> fn) {
  if (on_main()) {
    auto s = fn();
    if (s) rebuild();
    return s;
  }
  run_on_main([this, fn] {
    if (fn()) rebuild();
  });
  return {};
}

// "#<n>" addresses the top-level entry at position n, whatever its kind; "#0" is the first menu.
// The digits must fill the rest of the id, so "#1x" or an out-of-range index gives null. Any other
// id, including "#" alone, is looked up by id and must name a Submenu.
std::vector<MenuNode>* GtkMenuHost::children(const std::string& submenu_id) {
  if (submenu_id.size() > 1 && submenu_id[0] == '#') {
    char* end = nullptr;
    unsigned long i = std::strtoul(submenu_id.c_str() + 1, &end, 10);
    if (end && *end == '\0' && i < bar_.size()) return &bar_[i].children;
    return nullptr;
  }
  std::vector<MenuNode>* parent = nullptr;
  size_t index = 0;
  MenuNode* n = find(bar_, submenu_id, &parent, &index);
  if (!n || n->kind != MenuNode::Kind::Submenu) return nullptr;
  return &n->children;
}

// Searches depth-first in pre-order, so with duplicate ids the earliest one in the tree wins. An
// empty id never matches. The parent list and index let callers erase the node. The returned
// pointers are only valid until that vector changes.
MenuNode* GtkMenuHost::find(std::vector<MenuNode>& list, const std::string& id, std::vector<MenuNode>** parent,
                            size_t* index) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (!id.empty() && list[i].id == id) {
      *parent = &list;
      *index = i;
      return &list[i];
    }
    if (auto* n = find(list[i].children, id, parent, index)) return n;
  }
  return nullptr;
}

Status GtkMenuHost::set_menu_bar(const std::vector<MenuNode>& menus) {
  return edit([this, menus]() -> Status {
    bar_ = menus;
    return {};
  });
}

Status GtkMenuHost::append(const std::string& submenu_id, const MenuNode& node) {
  return edit([this, submenu_id, node]() -> Status {
    auto* c = children(submenu_id);
    if (!c) return Err("no submenu " + submenu_id);
    c->push_back(node);
    return {};
  });
}

Status GtkMenuHost::insert(const std::string& submenu_id, size_t index, const MenuNode& node) {
  return edit([this, submenu_id, index, node]() -> Status {
    auto* c = children(submenu_id);
    if (!c) return Err("no submenu " + submenu_id);
    // An index past the end appends: index 10 on three children inserts at position 3.
    size_t at = index > c->size() ? c->size() : index;
    c->insert(c->begin() + static_cast<std::ptrdiff_t>(at), node);
    return {};
  });
}

Status GtkMenuHost::remove(const std::string& item_id) {
  return edit([this, item_id]() -> Status {
    std::vector<MenuNode>* parent = nullptr;
    size_t index = 0;
    if (!find(bar_, item_id, &parent, &index)) return Err("no item " + item_id);
    // Erasing the node also drops its whole subtree.
    parent->erase(parent->begin() + static_cast<std::ptrdiff_t>(index));
    return {};
  });
}

Status GtkMenuHost::clear(const std::string& submenu_id) {
  return edit([this, submenu_id]() -> Status {
    auto* c = children(submenu_id);
    if (!c) return Err("no submenu " + submenu_id);
    c->clear();
    return {};
  });
}

Status GtkMenuHost::set_text(const std::string& item_id, const std::string& text) {
  return edit([this, item_id, text]() -> Status {
    std::vector<MenuNode>* parent = nullptr;
    size_t index = 0;
    auto* n = find(bar_, item_id, &parent, &index);
    if (!n) return Err("no item " + item_id);
    n->text = text;
    return {};
  });
}

Status GtkMenuHost::set_enabled(const std::string& item_id, bool enabled) {
  return edit([this, item_id, enabled]() -> Status {
    std::vector<MenuNode>* parent = nullptr;
    size_t index = 0;
    auto* n = find(bar_, item_id, &parent, &index);
    if (!n) return Err("no item " + item_id);
    n->enabled = enabled;
    return {};
  });
}

bool GtkMenuHost::find_item(const std::string& item_id) {
  auto r = query_bool([this, item_id]() -> Result<bool> {
    std::vector<MenuNode>* parent = nullptr;
    size_t index = 0;
    return find(bar_, item_id, &parent, &index) != nullptr;
  });
  // A failed query counts as not found.
  return r.ok() && *r;
}

Result<std::vector<MenuNode>> GtkMenuHost::items(const std::string& submenu_id) {
  return query_nodes([this, submenu_id]() -> Result<std::vector<MenuNode>> {
    auto* c = children(submenu_id);
    if (!c) return Err("no submenu " + submenu_id);
    // Returns a copy, so callers cannot change the tree outside edit().
    return *c;
  });
}

Result<std::vector<MenuNode>> GtkMenuHost::menu_bar() {
  return query_nodes([this]() -> Result<std::vector<MenuNode>> { return bar_; });
}

void GtkMenuHost::on_menu_event(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> l(handler_m_);
  handler_ = std::move(handler);
}

// The handler is copied under the lock and called outside it, so the handler itself may call
// on_menu_event without deadlocking.
void GtkMenuHost::activate(const std::string& id) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard<std::mutex> l(handler_m_);
    h = handler_;
  }
  if (h) h(id);
}

// Each id keeps one action name for as long as it stays in id_action_. Names come from a counter
// that never goes back: the first id gets "m0", the next "m1". An id that rebuild() dropped and
// that later returns gets a new number.
std::string GtkMenuHost::action_for(const std::string& id) {
  auto it = id_action_.find(id);
  if (it != id_action_.end()) return it->second;
  std::string name = "m" + std::to_string(next_action_++);
  id_action_[id] = name;
  return name;
}

namespace {
// Per-connection data for an action's activate signal. It is deleted by the destroy notify when
// the closure goes away. Item actions use id; predefined actions use item.
struct ActivateTag {
  GtkMenuHost* menu;
  std::string id;
  bool predefined;
  PredefinedItem item;
};

// nullptr marks predefined kinds that get no menu entry. Both build_section_list and rebuild()
// skip those kinds.
const char* predefined_name(PredefinedItem p) {
  switch (p) {
    case PredefinedItem::About: return "about";
    case PredefinedItem::Hide: return "hide";
    case PredefinedItem::Cut: return "cut";
    case PredefinedItem::Copy: return "copy";
    case PredefinedItem::Paste: return "paste";
    case PredefinedItem::Fullscreen: return "fullscreen";
    case PredefinedItem::Minimize: return "minimize";
    case PredefinedItem::Maximize: return "maximize";
    case PredefinedItem::CloseWindow: return "close-window";
    case PredefinedItem::Quit: return "quit";
    default: return nullptr;  // Separator, Services, HideOthers, ShowAll: not shown
  }
}

std::string predefined_label(PredefinedItem p, const std::string& product) {
  switch (p) {
    case PredefinedItem::About: return "About " + product;
    case PredefinedItem::Hide: return "Hide " + product;
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::Fullscreen: return "Toggle Full Screen";
    case PredefinedItem::Minimize: return "Minimize";
    case PredefinedItem::Maximize: return "Maximize";
    case PredefinedItem::CloseWindow: return "Close Window";
    case PredefinedItem::Quit: return "Quit " + product;
    default: return "";
  }
}

// The desktop's own shortcuts of the predefined items that have one.
const char* predefined_accel(PredefinedItem p) {
  return p == PredefinedItem::CloseWindow ? "<Primary>w" : nullptr;
}
}  // namespace

std::string GtkMenuHost::predefined_action(PredefinedItem item) {
  return std::string("predef-") + predefined_name(item);
}

// Called at activation time, so the About data comes from the current tree, not from the tree that
// existed when the action was made.
const MenuNode* GtkMenuHost::find_predefined(const std::vector<MenuNode>& list, PredefinedItem p) {
  for (const auto& n : list) {
    if (n.kind == MenuNode::Kind::Predefined && n.predefined == p) return &n;
    if (auto* f = find_predefined(n.children, p)) return f;
  }
  return nullptr;
}

// GMenu has no separator items, so separators split the nodes into sections. Empty sections are
// dropped, which means leading, trailing or repeated separators add nothing. Example: [A, Sep,
// Sep, B] gives two sections, {A} and {B}.
platform::GObjectRef<GMenu> GtkMenuHost::build_section_list(const std::vector<MenuNode>& nodes) {
  platform::GObjectRef<GMenu> menu(g_menu_new());
  platform::GObjectRef<GMenu> section(g_menu_new());
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
      g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
    section.reset(g_menu_new());
  };
  for (const auto& n : nodes) {
    switch (n.kind) {
      case MenuNode::Kind::Separator:
        flush();
        break;
      case MenuNode::Kind::Predefined: {
        if (n.predefined == PredefinedItem::Separator) {
          flush();
          break;
        }
        const char* name = predefined_name(n.predefined);
        if (!name) break;
        // An explicit text always wins. Otherwise About uses the name from its about data when one
        // is given.
        std::string label = n.text.empty() ? predefined_label(n.predefined, "GlimWade") : n.text;
        if (n.predefined == PredefinedItem::About && n.text.empty() && n.about && !n.about->name.empty())
          label = "About " + n.about->name;
        std::string action = "app." + predefined_action(n.predefined);
        g_menu_append(section.get(), literal_label(label).c_str(), action.c_str());
        break;
      }
      case MenuNode::Kind::Item: {
        std::string action = "app." + action_for(n.id);
        platform::GObjectRef<GMenuItem> item(g_menu_item_new(literal_label(n.text).c_str(), action.c_str()));
        std::string accel = gtk_accelerator(n.accelerator);
        if (!accel.empty()) g_menu_item_set_attribute(item.get(), "accel", "s", accel.c_str());
        g_menu_append_item(section.get(), item.get());
        break;
      }
      case MenuNode::Kind::Submenu: {
        platform::GObjectRef<GMenu> sub = build_section_list(n.children);
        g_menu_append_submenu(section.get(), literal_label(n.text).c_str(), G_MENU_MODEL(sub.get()));
        break;
      }
    }
  }
  flush();
  return menu;
}

// Records every id-bearing Item node; a later duplicate id overwrites an earlier one. rebuild()
// uses only the keys, as the set of live ids.
void GtkMenuHost::collect_ids(const std::vector<MenuNode>& list, std::map<std::string, bool>& enabled) {
  for (const auto& n : list) {
    if (n.kind == MenuNode::Kind::Item && !n.id.empty()) enabled[n.id] = n.enabled;
    collect_ids(n.children, enabled);
  }
}

// Does nothing before attach(). Stale actions are removed before new ones are ensured, and the
// model is replaced last, so the new menu only refers to actions that exist. Predefined actions,
// once added, are never removed.
void GtkMenuHost::rebuild() {
  if (!app_) return;
  std::map<std::string, bool> enabled;
  collect_ids(bar_, enabled);
  GActionMap* map = G_ACTION_MAP(app_);
  // Item actions: one per id; gone ids lose theirs.
  for (auto it = id_action_.begin(); it != id_action_.end();) {
    if (!enabled.count(it->first)) {
      g_action_map_remove_action(map, it->second.c_str());
      actions_.erase(it->second);
      std::string detailed = "app." + it->second;
      // An empty, null-terminated list clears any shortcut still registered for the removed action
      // name.
      const char* none[] = {nullptr};
      gtk_application_set_accels_for_action(app_, detailed.c_str(), none);
      it = id_action_.erase(it);
    } else {
      ++it;
    }
  }
  std::function<void(const std::vector<MenuNode>&)> ensure = [&](const std::vector<MenuNode>& list) {
    for (const auto& n : list) {
      if (n.kind == MenuNode::Kind::Item && !n.id.empty()) {
        std::string name = action_for(n.id);
        GSimpleAction* a = nullptr;
        // An existing action is reused so that its activate handler is not connected twice. Its
        // tag's id stays correct because each id keeps its own name.
        if (auto f = actions_.find(name); f != actions_.end()) {
          a = f->second;
        } else {
          // The action map keeps the action; actions_ borrows it from there.
          platform::GObjectRef<GSimpleAction> made(g_simple_action_new(name.c_str(), nullptr));
          a = made.get();
          g_signal_connect_data(
              a, "activate",
              G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                auto* t = static_cast<ActivateTag*>(d);
                t->menu->activate(t->id);
              }),
              new ActivateTag{this, n.id, false, PredefinedItem::Separator},
              [](gpointer d, GClosure*) { delete static_cast<ActivateTag*>(d); }, GConnectFlags(0));
          g_action_map_add_action(map, G_ACTION(a));
          actions_[name] = a;
        }
        // Enabled state and shortcut are reapplied on every rebuild; an empty accelerator clears
        // the shortcut.
        g_simple_action_set_enabled(a, n.enabled);
        std::string accel = gtk_accelerator(n.accelerator);
        std::string detailed = "app." + name;
        const char* accels[] = {accel.empty() ? nullptr : accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
      } else if (n.kind == MenuNode::Kind::Predefined && predefined_name(n.predefined)) {
        std::string name = predefined_action(n.predefined);
        // One action per predefined kind, created on first sight; later nodes of the same kind
        // share it.
        if (!g_action_map_lookup_action(map, name.c_str())) {
          platform::GObjectRef<GSimpleAction> a(g_simple_action_new(name.c_str(), nullptr));
          g_signal_connect_data(
              a.get(), "activate",
              G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                auto* t = static_cast<ActivateTag*>(d);
                const MenuNode* node = t->menu->find_predefined(t->menu->bar_, t->item);
                t->menu->run_predefined(t->item, node ? node->about : std::nullopt);
              }),
              new ActivateTag{this, "", true, n.predefined},
              [](gpointer d, GClosure*) { delete static_cast<ActivateTag*>(d); }, GConnectFlags(0));
          g_action_map_add_action(map, G_ACTION(a.get()));
        }
        if (const char* accel = predefined_accel(n.predefined)) {
          const char* accels[] = {accel, nullptr};
          gtk_application_set_accels_for_action(app_, ("app." + name).c_str(), accels);
        }
      }
      // Recurses into the children of every node, so items nested at any depth get their actions.
      ensure(n.children);
    }
  };
  ensure(bar_);

  platform::GObjectRef<GMenu> root(g_menu_new());
  for (const auto& top : bar_) {
    // Only top-level submenus appear on the bar. Top-level items still get actions but no entry.
    if (top.kind != MenuNode::Kind::Submenu) continue;
    platform::GObjectRef<GMenu> sub = build_section_list(top.children);
    g_menu_append_submenu(root.get(), literal_label(top.text).c_str(), G_MENU_MODEL(sub.get()));
  }
  gtk_application_set_menubar(app_, G_MENU_MODEL(root.get()));
}

}  // namespace glimwade::gtk
