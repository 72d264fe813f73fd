// Handing a second launch to the running instance with GIO alone.
#include "platform/hand_over.h"

#include <gio/gio.h>

#include <cstring>

namespace glimwade::platform {
namespace {

bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

}  // namespace

std::optional<int> hand_over_to_running_instance(const std::string& app_id, int argc, char** argv) {
  // Service activation and GApplication's own options take the full road.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gapplication", 14) == 0) return std::nullopt;
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::nullopt;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  const bool running = name_has_owner(bus, app_id);
  g_object_unref(bus);
  if (!running) return std::nullopt;

  GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  std::optional<int> answer;
  if (g_application_register(app, nullptr, nullptr) && g_application_get_is_remote(app)) {
    answer = g_application_run(app, argc, argv);
  }
  // Registered as the primary after all (the instance ended meanwhile): the
  // name goes back with the object and the full start follows.
  g_object_unref(app);
  return answer;
}

}  // namespace glimwade::platform
