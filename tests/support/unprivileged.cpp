/*
 * Re-runs one disabled test of this same binary in a child process, as uid and gid 65534 through
 * setpriv when this process is root, and checks from the child's output that it ran and passed.
 */
#include "unprivileged.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace glimwade::test {
namespace {

std::string self_exe() {
  char buf[4096];
  // readlink does not end the text with a NUL, so its length comes from n; a failure gives an
  // empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

void run_unprivileged_case(const std::string& filter, const std::map<std::string, std::string>& env) {
  platform::Command cmd;
  if (::geteuid() == 0) {
    cmd.program = "setpriv";
    cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", self_exe()};
  } else {
    cmd.program = self_exe();
  }
  cmd.args.push_back("--gtest_also_run_disabled_tests");
  cmd.args.push_back("--gtest_filter=" + filter);
  for (const auto& [name, value] : env) cmd.env_set[name] = value;
  auto out = platform::output(cmd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;
  // A filter that matches no test still exits with success, so the pass line for exactly one test
  // is looked for.
  EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test."), std::string::npos)
      << "the case did not run:\n" << out->stdout_text << out->stderr_text;
}

}  // namespace glimwade::test
