#pragma once
// One method call on a message bus over a connection of our own: a local
// socket, EXTERNAL authentication, Hello and the call sent together with the
// authentication in one write, then the answer to the call (signals, the
// Hello answer and anything else are passed over). Single-threaded, with
// one deadline for the whole exchange; the socket is closed on every path.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bus_address.h"
#include "platform/dbus_wire.h"

namespace glimwade::platform {

// The serial the call must carry (the Hello before it has 1).
constexpr uint32_t kBusCallSerial = 2;

struct BusCallOutcome {
  enum class Stage {
    NoConnection,  // no socket of the address could be connected to
    NotAccepted,   // the bus did not accept the authentication: the call was not delivered
    Failed,        // the deadline passed, or after the authentication: closed or a malformed message
    Answered,      // a method return or an error answering the call
  };
  Stage stage = Stage::NoConnection;
  dbus_wire::Message answer;  // Answered
  std::string detail;         // what failed
};

// Sends `call` (a method call with serial kBusCallSerial) to the first of
// `sockets` that accepts a connection, and waits for its answer until
// `deadline`.
BusCallOutcome call_on_bus(const std::vector<UnixSocketAddress>& sockets, std::string_view call,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace glimwade::platform
