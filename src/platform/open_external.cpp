/*
 * Opens texts (URIs or paths) with the desktop's default application through GIO, and shows files
 * in the file manager over the session bus. open_with_system first checks a per-thread flag that
 * ExternalOpenGate sets for a scope and restores afterwards. It then calls the hook set by
 * set_open_with_system_hook, or launches the default handler when no hook is set.
 * reveal_in_file_manager sends FileManager1.ShowItems only when the bus reports that name as owned
 * or activatable. Otherwise it opens the folder itself, or a file's parent folder.
 */
#include "platform/open_external.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/glib_holders.h"
#include "util/files.h"
#include "util/log.h"

namespace glimwade::platform {
namespace {

std::mutex g_hook_mutex;
// Guarded by g_hook_mutex. open_with_system copies it out under the lock and calls the copy after
// releasing it, so a hook may replace the hook without deadlocking.
std::function<void(const std::string&)> g_hook;

// The URI for a text: kept when it has a scheme, else a path made absolute
// against the working folder and written as a file:// URI.
Result<std::string> to_uri(const std::string& text) {
  if (GCharPtr scheme{g_uri_parse_scheme(text.c_str())}) return text;
  std::string path = text;
  if (path.empty() || path[0] != '/') {
    GCharPtr cwd{g_get_current_dir()};
    path = join_path(cwd.get(), path);
  }
  GErrorHolder error;
  GCharPtr uri{g_filename_to_uri(path.c_str(), nullptr, error.out())};
  if (!uri) return Err(error.message("not a valid path"));
  return std::string(uri.get());
}

Status launch_default(const std::string& text) {
  auto uri = to_uri(text);
  if (!uri) return Err(uri.error());
  GErrorHolder error;
  if (!g_app_info_launch_default_for_uri(uri->c_str(), nullptr, error.out()))
    return Err(error.message("no application for it"));
  return {};
}

}  // namespace

void set_open_with_system_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hook = std::move(hook);
}

namespace {
// Starts as allowed, so a thread that never sets a gate may open.
thread_local bool t_opens_allowed = true;
}  // namespace

// Gates nest: each saves the value in force and its destructor restores it, so closing an inner
// scope brings back the outer setting. They must end in reverse order on the thread that made
// them.
ExternalOpenGate::ExternalOpenGate(bool allowed) : previous_(t_opens_allowed) { t_opens_allowed = allowed; }
ExternalOpenGate::~ExternalOpenGate() { t_opens_allowed = previous_; }
bool ExternalOpenGate::allowed() { return t_opens_allowed; }

void open_with_system(const std::string& text) {
  // A refused open is dropped silently, without reaching the hook or any launch.
  if (!ExternalOpenGate::allowed()) return;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) {
    hook(text);
    return;
  }
  // Failures are only logged; the caller learns nothing.
  if (auto st = launch_default(text); !st) eprintln("could not open " + text + ": " + st.error());
}

Status open_folder(const std::string& path) { return launch_default(path); }

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr int kBusQueryMs = 2000;

// Asks the bus itself (never the file manager) whether ShowItems can reach
// one: the name is owned now, or the bus can start its owner.
bool file_manager_reachable(GDBusConnection* bus) {
  // A failed NameHasOwner call falls through to the activatable list instead of answering false.
  // Each query may block for up to kBusQueryMs, so about four seconds at worst.
  if (GVariantPtr owned{g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner",
                                                   g_variant_new("(s)", kFileManagerName), G_VARIANT_TYPE("(b)"),
                                                   G_DBUS_CALL_FLAGS_NONE, kBusQueryMs, nullptr, nullptr)}) {
    gboolean has = FALSE;
    g_variant_get(owned.get(), "(b)", &has);
    if (has) return true;
  }
  GVariantPtr names{g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kBusQueryMs,
                                                nullptr, nullptr)};
  if (!names) return false;
  bool found = false;
  GVariantIter* iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(iter, "&s", &name)) found = g_strcmp0(name, kFileManagerName) == 0;
  g_variant_iter_free(iter);
  return found;
}

}  // namespace

Status reveal_in_file_manager(const std::string& path) {
  auto uri = to_uri(path);
  if (!uri) return Err(uri.error());
  if (GObjectRef<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)}) {
    bool sent = false;
    if (file_manager_reachable(bus.get())) {
      GVariantBuilder items;
      g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&items, "s", uri->c_str());
      // No callback: the call goes out marked as expecting no reply, so
      // nothing waits for a slow or hung file manager.
      g_dbus_connection_call(bus.get(), kFileManagerName, "/org/freedesktop/FileManager1", kFileManagerName,
                             "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                             nullptr, nullptr, nullptr);
      // sent only says the message was written to the bus, not that a window appeared.
      sent = g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    }
    if (sent) return {};
  }

  // Reached when there is no session bus, no reachable file manager, or a failed flush. A folder
  // is opened itself, and anything else opens its parent, with "/" when parent_dir gives an empty
  // text.
  struct stat st {};
  const bool is_folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::string parent = parent_dir(path);
  if (is_folder) return launch_default(path);
  return launch_default(parent.empty() ? std::string(1, '/') : parent);
}

}  // namespace glimwade::platform
