#pragma once
// The commands of the AI-client connections: mcp_connect, mcp_disconnect and
// agent_command, and the entries of the status answer's `mcp` list.
#include "bridge/command_body.h"

namespace glimwade::mcp {

CommandAnswer connect_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer disconnect_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer agent_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
// The status answer's `mcp` list, or "no home dir: {}" (which fails the
// whole status answer).
Result<platform::AnswerJson> status_list(platform::WindowHost& host);
// The same, an empty list when it fails.
platform::AnswerJson status_entries(platform::WindowHost& host);

}  // namespace glimwade::mcp
