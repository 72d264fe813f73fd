#pragma once
// The commands of the AI-client connections: mcp_connect, mcp_disconnect and
// agent_command, and the entries of the status answer's `mcp` list.
#include <vector>

#include "mcp/status.h"
#include "platform/command_body.h"

namespace glimwade {
struct EnginePaths;
}

namespace glimwade::mcp {

CommandAnswer connect_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer disconnect_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer agent_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
// The status answer's `mcp` list, or "no home dir: {}" (the status answer
// then puts that error into each client's entry). `paths`: the engine paths
// the caller found (none: no launch command, so no snippets). Client files
// are read again only when they changed (the host keeps a StatusMemo).
Result<platform::AnswerJson> status_list(platform::WindowHost& host, const EnginePaths* paths);
// What that list is made of (mcp_status_json writes it).
Result<std::vector<McpStatusInput>> status_inputs(platform::WindowHost& host, const EnginePaths* paths);
// The same with the engine paths kept for the host (kept_engine_paths).
Result<platform::AnswerJson> status_list(platform::WindowHost& host);

}  // namespace glimwade::mcp
