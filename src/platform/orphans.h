#pragma once
// Processes that come to the shell as orphans. The shell is a child
// subreaper: a process that a descendant of ours leaves behind (one it
// started in a session of its own, say) becomes our child when its parent
// ends, instead of going to init. Those whose environment carries a given
// entry can then be ended together with everything below them. Our own
// children (spawn's) are never touched here, so whoever waits for them still
// gets their status.
#include <set>
#include <string>
#include <sys/types.h>

namespace glimwade::platform {

// Makes this process a child subreaper and starts collecting what comes to
// it that nobody waits for (reap_lingering_zombies every
// `orphans_reap_interval`); false when the system refuses.
bool become_subreaper();

// Collects the zombies among our children that no waiter of ours owns (not
// spawn's) and that were already such zombies at the last call, `before`;
// answers those it left for the next call. Whoever else collects a child of
// ours (GLib's child watches, say) does so as soon as it ends, so a zombie
// that lasts from one call to the next is nobody's.
std::set<pid_t> reap_lingering_zombies(const std::set<pid_t>& before);

// Collects at once our zombie children in process group `group` that spawn
// did not start (members that came to us when their parent ended); answers
// how many. Nothing else of ours waits in another program's group.
int reap_group_zombies(pid_t group);

// Ends every process that came to us as an orphan, is not one we spawned,
// and has an environment entry beginning with `entry_prefix`
// ("NAME=value"), with every process below it (stopped first, so none forks
// on meanwhile, then SIGKILL), and collects those that become our children.
// Answers how many orphans it found.
int end_orphans(const std::string& entry_prefix);

}  // namespace glimwade::platform
