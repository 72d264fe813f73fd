#pragma once
// Cases that need a file or folder the user cannot read or write. Tests run
// as root in CI, and root reads and writes everywhere, so such a case is a
// disabled test that its parent re-runs in a child of the same binary as
// the user nobody.
#include <sys/types.h>

#include <map>
#include <string>

namespace glimwade::test {

inline constexpr uid_t kNobody = 65534;

// Runs the disabled test `filter` ("Suite.DISABLED_Name") of this binary as
// nobody (through setpriv when this process is root, else as it is), with
// `env` added to its environment, and expects it to run and pass.
void run_unprivileged_case(const std::string& filter, const std::map<std::string, std::string>& env = {});

}  // namespace glimwade::test
