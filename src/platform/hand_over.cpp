// Handing a second launch to the running instance: one call of
// GApplication's CommandLine method on the instance's bus name (the
// arguments, the working folder and the launch's activation token), whose
// answer is the exit code. No name is requested and no action list is
// fetched, so the hand-over costs one round trip to the instance. The call
// goes over a connection of our own (platform/bus_call.h), which costs a
// fraction of GIO's set-up of a bus connection and keeps the launcher free
// of GLib. Where our connection cannot reach the bus or is not accepted, the
// launch goes on as a first one: the application's own registration (GIO,
// which speaks every address form) finds the instance and hands over.
#include "platform/hand_over.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// A well-known bus name: two or more elements separated by dots, each of
// letters, digits, "_" and "-" and not starting with a digit, 255 bytes at most.
bool is_bus_name(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  size_t elements = 0, i = 0;
  while (i <= name.size()) {
    const size_t end = std::min(name.find('.', i), name.size());
    if (end == i) return false;
    for (size_t k = i; k < end; ++k) {
      const char c = name[k];
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
      if (!letter && !(c >= '0' && c <= '9' && k > i)) return false;
    }
    ++elements;
    i = end + 1;
  }
  return elements >= 2;
}

// The working folder as GLib gives it to the instance: $PWD when it names
// the same folder (it keeps the links the user went through), else getcwd.
std::optional<std::string> current_folder() {
  const char* pwd = std::getenv("PWD");
  struct stat a{}, b{};
  if (pwd && *pwd == '/' && ::stat(pwd, &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return std::string(pwd);
  std::string buf(4096, '\0');
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.c_str());
}

}  // namespace

std::optional<int> hand_over_to_running_instance(const std::string& app_id, int argc, char** argv) {
  // Service activation and GApplication's own options take the full road.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gapplication", 14) == 0) return std::nullopt;
  if (!is_bus_name(app_id)) return std::nullopt;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::nullopt;

  std::vector<std::string> args(argv, argv + argc);
  std::vector<dbus_wire::PlatformValue> platform_data;
  if (auto cwd = current_folder()) platform_data.push_back({"cwd", true, *cwd});
  // The launch's startup notification, so the instance may take the focus
  // (a token that is no text cannot be one).
  for (auto [env, key] : {std::pair{"DESKTOP_STARTUP_ID", "desktop-startup-id"},
                          std::pair{"XDG_ACTIVATION_TOKEN", "activation-token"}})
    if (const char* v = std::getenv(env); v && *v && is_valid_utf8(v)) platform_data.push_back({key, false, v});

  const BusAddress bus = parse_bus_address(address);
  auto call = dbus_wire::command_line_call(kBusCallSerial, app_id, object_path_for(app_id), kCommandLinePath, args,
                                           platform_data);
  if (!call || bus.sockets.empty()) return std::nullopt;
  const auto answer = call_on_bus(bus.sockets, *call, std::chrono::steady_clock::now() + timings().hand_over_call_timeout);
  // No connection, no authentication, or a failure after it (when the call
  // may have reached the instance, it is not sent a second time).
  if (answer.stage != BusCallOutcome::Stage::Answered) return std::nullopt;
  // An error answer (no owner of the name: "ServiceUnknown", or any other)
  // leaves the launch to start the application, whose own guard decides.
  if (answer.answer.type != dbus_wire::MessageType::MethodReturn || !answer.answer.int32_body) return std::nullopt;
  return *answer.answer.int32_body;
}

}  // namespace glimwade::platform
