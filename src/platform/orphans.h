#pragma once
// Processes that come to the shell as orphans. The shell is a child
// subreaper: a process that a descendant of ours leaves behind (one it
// started in a session of its own, say) becomes our child when its parent
// ends, instead of going to init. Those whose environment carries a given
// entry can then be ended together with everything below them. Our own
// children (spawn's) are never touched here, so whoever waits for them still
// gets their status.
#include <string>

namespace glimwade::platform {

// Makes this process a child subreaper; false when the system refuses.
bool become_subreaper();

// Ends every process that came to us as an orphan, is not one we spawned,
// and has an environment entry beginning with `entry_prefix`
// ("NAME=value"), with every process below it (stopped first, so none forks
// on meanwhile, then SIGKILL), and collects those that become our children.
// Answers how many orphans it found.
int end_orphans(const std::string& entry_prefix);

}  // namespace glimwade::platform
