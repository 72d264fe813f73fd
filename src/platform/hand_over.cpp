// Handing a second launch to the running instance with GIO alone: one call
// of GApplication's CommandLine method on the instance's bus name (the
// arguments, the working folder and the launch's activation token), whose
// answer is the exit code. No name is requested and no action list is
// fetched, so the hand-over costs one round trip to the instance.
#include "platform/hand_over.h"

#include <gio/gio.h>

#include <cstring>

namespace glimwade::platform {
namespace {

// "ch.corvanel.glimwade" -> "/ch/corvanel/glimwade", as GApplication does.
std::string object_path_for(const std::string& id) {
  std::string path = "/" + id;
  for (char& c : path) {
    if (c == '.') c = '/';
    else if (c == '-') c = '_';
  }
  return path;
}

}  // namespace

std::optional<int> hand_over_to_running_instance(const std::string& app_id, int argc, char** argv) {
  // Service activation and GApplication's own options take the full road.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gapplication", 14) == 0) return std::nullopt;
  if (!g_dbus_is_name(app_id.c_str())) return std::nullopt;
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::nullopt;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;

  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("aay"));
  for (int i = 0; i < argc; ++i) g_variant_builder_add_value(&args, g_variant_new_bytestring(argv[i]));
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  if (gchar* cwd = g_get_current_dir()) {
    g_variant_builder_add(&platform_data, "{sv}", "cwd", g_variant_new_bytestring(cwd));
    g_free(cwd);
  }
  // The launch's startup notification, so the instance may take the focus.
  for (auto [env, key] : {std::pair{"DESKTOP_STARTUP_ID", "desktop-startup-id"},
                          std::pair{"XDG_ACTIVATION_TOKEN", "activation-token"}})
    if (const char* v = g_getenv(env); v && *v) g_variant_builder_add(&platform_data, "{sv}", key, g_variant_new_string(v));

  // Without an owner of the name the bus answers at once (no activation).
  GVariant* reply = g_dbus_connection_call_sync(
      bus, app_id.c_str(), object_path_for(app_id).c_str(), "org.gtk.Application", "CommandLine",
      g_variant_new("(oaaya{sv})", "/org/gtk/Application/CommandLine", &args, &platform_data), G_VARIANT_TYPE("(i)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  gint32 code = 0;
  g_variant_get(reply, "(i)", &code);
  g_variant_unref(reply);
  return code;
}

}  // namespace glimwade::platform
