// Handing a second launch to the running instance: one call of
// GApplication's CommandLine method on the instance's bus name (the
// arguments, the working folder and the launch's activation token), whose
// answer is the exit code. No name is requested and no action list is
// fetched, so the hand-over costs one round trip to the instance. The call
// goes over a connection of our own (platform/bus_call.h), which costs a
// fraction of GIO's set-up of a bus connection; GIO makes it when the bus
// is one our connection cannot reach or did not accept.
#include "platform/hand_over.h"

#include <gio/gio.h>

#include <cstring>

#include "platform/bus_address.h"
#include "platform/bus_call.h"
#include "platform/dbus_wire.h"
#include "util/text.h"
#include "util/timings.h"

namespace glimwade::platform {
namespace {

constexpr const char* kCommandLinePath = "/org/gtk/Application/CommandLine";

// "ch.corvanel.glimwade" -> "/ch/corvanel/glimwade", as GApplication does.
std::string object_path_for(const std::string& id) {
  std::string path = "/" + id;
  for (char& c : path) {
    if (c == '.') c = '/';
    else if (c == '-') c = '_';
  }
  return path;
}

std::optional<int> hand_over_with_gio(const std::string& app_id, const std::vector<std::string>& args,
                                      const std::vector<dbus_wire::PlatformValue>& platform_data) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE("aay"));
  for (const auto& a : args) g_variant_builder_add_value(&argv, g_variant_new_bytestring(a.c_str()));
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  for (const auto& e : platform_data)
    g_variant_builder_add(&data, "{sv}", e.key.c_str(),
                          e.bytestring ? g_variant_new_bytestring(e.value.c_str()) : g_variant_new_string(e.value.c_str()));
  // Without an owner of the name the bus answers at once (no activation).
  GVariant* reply = g_dbus_connection_call_sync(
      bus, app_id.c_str(), object_path_for(app_id).c_str(), "org.gtk.Application", "CommandLine",
      g_variant_new("(oaaya{sv})", kCommandLinePath, &argv, &data), G_VARIANT_TYPE("(i)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timings().hand_over_call_timeout.count()), nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  gint32 code = 0;
  g_variant_get(reply, "(i)", &code);
  g_variant_unref(reply);
  return code;
}

}  // namespace

std::optional<int> hand_over_to_running_instance(const std::string& app_id, int argc, char** argv) {
  // Service activation and GApplication's own options take the full road.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gapplication", 14) == 0) return std::nullopt;
  if (!g_dbus_is_name(app_id.c_str())) return std::nullopt;
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::nullopt;

  std::vector<std::string> args(argv, argv + argc);
  std::vector<dbus_wire::PlatformValue> platform_data;
  if (gchar* cwd = g_get_current_dir()) {
    platform_data.push_back({"cwd", true, cwd});
    g_free(cwd);
  }
  // The launch's startup notification, so the instance may take the focus
  // (a token that is no text cannot be one).
  for (auto [env, key] : {std::pair{"DESKTOP_STARTUP_ID", "desktop-startup-id"},
                          std::pair{"XDG_ACTIVATION_TOKEN", "activation-token"}})
    if (const char* v = g_getenv(env); v && *v && is_valid_utf8(v)) platform_data.push_back({key, false, v});

  const BusAddress bus = parse_bus_address(address);
  auto call = dbus_wire::command_line_call(kBusCallSerial, app_id, object_path_for(app_id), kCommandLinePath, args,
                                           platform_data);
  if (!call || bus.sockets.empty()) return hand_over_with_gio(app_id, args, platform_data);
  const auto answer = call_on_bus(bus.sockets, *call, std::chrono::steady_clock::now() + timings().hand_over_call_timeout);
  switch (answer.stage) {
    case BusCallOutcome::Stage::NoConnection:
      // GIO reaches the entries we pass over; without any, there is no bus.
      return bus.other_entries > 0 ? hand_over_with_gio(app_id, args, platform_data) : std::nullopt;
    case BusCallOutcome::Stage::NotAccepted:
      return hand_over_with_gio(app_id, args, platform_data);
    case BusCallOutcome::Stage::Failed:
      // The call may have reached the instance: no second try.
      return std::nullopt;
    case BusCallOutcome::Stage::Answered:
      break;
  }
  // An error answer (no owner of the name: "ServiceUnknown", or any other)
  // leaves the launch to start the application, whose own guard decides.
  if (answer.answer.type != dbus_wire::MessageType::MethodReturn || !answer.answer.int32_body) return std::nullopt;
  return *answer.answer.int32_body;
}

}  // namespace glimwade::platform
