// A locked keyring is a failure (code 3), never "no item", and never a prompt.
// Its own binary: the keyring stays locked for the rest of the session.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/process.h"
#include "test_env.h"

using namespace glimwade;
using namespace glimwade::platform;

namespace {

// Runs `program` to completion with `input` as its standard input, fed from a temporary file
// rather than a pipe. If the program cannot be started, the failure is recorded without stopping
// the test and an empty Output is returned.
Output run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
  test::TempDir dir;
  test::write_text(dir / "in", input);
  // O_CLOEXEC keeps this descriptor out of any child other than the one it is handed to as
  // standard input.
  int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  Command c;
  c.program = program;
  c.args = args;
  c.stdin_ = Stdio::file(in);
  auto out = output(c);
  close(in);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  return out.ok() ? *out : Output{};
}

// Every call goes to the Secret Service on the session bus with a 10-second timeout, so callers
// give only the object path, the method and its arguments.
Output gdbus(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"call", "--session", "--timeout", "10", "--dest", "org.freedesktop.secrets"};
  all.insert(all.end(), args.begin(), args.end());
  return run("gdbus", all);
}

}  // namespace

TEST(TokenStoreLocked, EveryOperationFailsWithCodeThree) {
  const std::string flag = "--glimwade-token-store";
  // The item "locked" is stored while the keyring is still open, so the cases below include an
  // item that exists.
  Output set = run(test::glimwade_exe(), {flag, "set", "locked"}, "abcdefgh\n");
  ASSERT_EQ(set.status.code, 0);

  // The default collection is locked through the Secret Service itself, not through the executable
  // under test.
  Output lock = gdbus({"--object-path", "/org/freedesktop/secrets", "--method",
                       "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/aliases/default']"});
  Output state = gdbus({"--object-path", "/org/freedesktop/secrets/aliases/default", "--method",
                        "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"});
  // The Locked property must read back as true; otherwise the test is skipped, because the cases
  // would not be running against a locked keyring.
  if (!lock.status.success() || state.stdout_text.find("true") == std::string::npos)
    GTEST_SKIP() << "the keyring could not be locked: " << lock.stderr_text << state.stderr_text;

  struct Case {
    std::string op, key, input;
  } cases[] = {
      {"get", "locked", ""},    // an item that exists
      {"get", "never", ""},     // and one that does not: still no answer "no item"
      {"set", "locked", "newtoken\n"},
      {"set", "fresh", "newtoken\n"},
      {"delete", "locked", ""},
      {"delete", "never", ""},
  };
  for (const auto& c : cases) {
    Output r = run(test::glimwade_exe(), {flag, c.op, c.key}, c.input);
    // Comparing the described status also rules out a death by signal, which would not read "exit
    // status: 3".
    EXPECT_EQ(describe_exit(r.status), "exit status: 3") << c.op << " " << c.key;
    EXPECT_EQ(r.stdout_text + r.stderr_text, "") << c.op << " " << c.key;
  }
}
