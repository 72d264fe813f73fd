// The commands of the AI-client connections: mcp_connect, mcp_disconnect and
// agent_command, and the entries of the status answer's `mcp` list.
#include "mcp/commands.h"

#include "engine/layout.h"
#include "mcp/connect.h"
#include "mcp/status.h"
#include "store/data_home.h"
#include "util/text.h"

namespace glimwade::mcp {
namespace {

// The launch command, with the launcher scripts written first.
Result<McpLaunch> written_launch(platform::WindowHost& host) {
  // The scripts are written before the command is returned, so a client file is never pointed at a
  // launcher that does not exist yet.
  auto paths = engine_paths(host);
  if (!paths) return Err(paths.error());
  if (auto w = write_shim_scripts(*paths); !w) return Err(w.error());
  return mcp_launch_command(*paths);
}

}  // namespace

// Each step returns the first error it meets; on success the answer is the path of the client file
// that was written.
CommandAnswer connect_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs& args) {
  auto name = args.required_text("client");
  if (!name) return Err(name.error());
  auto client = parse_mcp_client(*name);
  if (!client) return Err(client.error());
  auto launch = written_launch(host);
  if (!launch) return Err(launch.error());
  auto homes = mcp_client_homes(host);
  if (!homes) return Err(homes.error());
  auto path = connect_client(*client, *homes, entry_of(*launch));
  if (!path) return Err(path.error());
  return platform::AnswerJson(*path);
}

// Needs no launcher, so no scripts are written; the answer is whatever disconnect_client reports.
CommandAnswer disconnect_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs& args) {
  auto name = args.required_text("client");
  if (!name) return Err(name.error());
  auto client = parse_mcp_client(*name);
  if (!client) return Err(client.error());
  auto homes = mcp_client_homes(host);
  if (!homes) return Err(homes.error());
  auto done = disconnect_client(*client, *homes);
  if (!done) return Err(done.error());
  return platform::AnswerJson(*done);
}

CommandAnswer agent_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs&) {
  auto launch = written_launch(host);
  if (!launch) return Err(launch.error());
  // Refuses a launcher path that is not UTF-8, since the answer is text that could not reproduce
  // it.
  if (auto word = inexact_word(entry_of(*launch)))
    return Err("the path " + utf8_lossy(*word) + " is not valid UTF-8, so no command line can give it exactly");
  return platform::AnswerJson(agent_command_answer(*launch));
}

Result<platform::AnswerJson> status_list(platform::WindowHost& host, const EnginePaths* paths) {
  auto inputs = status_inputs(host, paths);
  if (!inputs) return Err(inputs.error());
  return platform::AnswerJson(mcp_status_json(*inputs));
}

Result<std::vector<McpStatusInput>> status_inputs(platform::WindowHost& host, const EnginePaths* paths) {
  auto homes = mcp_client_homes(host);
  if (!homes) return Err(homes.error());
  // The memo lives in the host's state, made on first use, so later status calls share it.
  auto memo = host.state_or_make<StatusMemo>();
  std::optional<McpLaunch> launch;
  if (paths) launch = mcp_launch_command(*paths);
  std::map<std::string, std::string> last_used;
  // Without a data home, no last-used times are passed.
  if (auto data = data_home(host)) last_used = memo->last_used(*data);
  return mcp_status_inputs(*homes, launch, last_used, memo.get());
}

Result<platform::AnswerJson> status_list(platform::WindowHost& host) {
  // With no kept engine paths, null is passed and the inputs carry no launch command to compare
  // entries with.
  auto paths = kept_engine_paths(host);
  return status_list(host, paths ? &*paths : nullptr);
}

}  // namespace glimwade::mcp
