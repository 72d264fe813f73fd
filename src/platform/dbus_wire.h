#pragma once
// The few D-Bus messages a second launch exchanges with the session bus, in
// the little-endian wire format: the Hello call, GApplication's CommandLine
// call, and a reader that takes messages off an incoming byte stream and
// keeps what the caller of one method needs (type, serials, error name,
// signature, an int32 answer). Logic over bytes only: no socket here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace glimwade::platform::dbus_wire {

// Largest message the bus passes on (2^27 bytes) and largest array (2^26).
constexpr size_t kMaxMessage = size_t{1} << 27;
constexpr uint32_t kMaxArray = uint32_t{1} << 26;

enum class MessageType : uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

// Header flag: the bus must not start a service for the destination.
constexpr uint8_t kNoAutoStart = 0x2;

// org.freedesktop.DBus.Hello, the first call on every bus connection.
std::string hello_call(uint32_t serial);

// One entry of the CommandLine call's platform data: a byte string
// (`ay`, written with its closing NUL as GLib's byte strings are) or a
// string (`s`).
struct PlatformValue {
  std::string key;
  bool bytestring = false;
  std::string value;
};

// org.gtk.Application.CommandLine(o path, aay arguments, a{sv} platform data)
// on `destination` at `object_path`, without auto-start. Each argument is
// sent as a byte string. Fails when a text is not valid for its type or the
// message would be larger than the bus passes.
Result<std::string> command_line_call(uint32_t serial, std::string_view destination, std::string_view object_path,
                                      std::string_view command_line_path, const std::vector<std::string>& arguments,
                                      const std::vector<PlatformValue>& platform_data);

// What the reader keeps of a message.
struct Message {
  MessageType type = MessageType::MethodCall;  // other type codes are read as they come
  uint8_t type_code = 0;
  uint8_t flags = 0;
  uint32_t serial = 0;
  std::optional<uint32_t> reply_serial;
  std::string error_name;
  std::string signature;
  std::optional<int32_t> int32_body;  // a body of signature "i"
};

// The length of the whole message at the start of `data` (0: more bytes
// are needed to tell), or an error when its fixed header is malformed or
// the message is larger than the bus passes.
Result<size_t> message_length(std::string_view data);

// Reads one complete message (exactly `message_length` bytes). Refuses a
// big-endian message, a bad header field or padding, and anything reaching
// past the end.
Result<Message> read_message(std::string_view data);

}  // namespace glimwade::platform::dbus_wire
