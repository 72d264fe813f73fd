// The commands of the AI-client connections: mcp_connect, mcp_disconnect and
// agent_command, and the entries of the status answer's `mcp` list.
#include "mcp/commands.h"

namespace glimwade::mcp {

CommandAnswer connect_command(platform::WindowHost&, const platform::Invocation&, const CommandArgs&) { return not_in_this_build("mcp_connect"); }
CommandAnswer disconnect_command(platform::WindowHost&, const platform::Invocation&, const CommandArgs&) { return not_in_this_build("mcp_disconnect"); }
CommandAnswer agent_command(platform::WindowHost&, const platform::Invocation&, const CommandArgs&) { return not_in_this_build("agent_command"); }
platform::Json status_entries(platform::WindowHost&) { return platform::Json::array(); }

}  // namespace glimwade::mcp
