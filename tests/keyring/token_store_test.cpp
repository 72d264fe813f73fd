// The token-store mode of the real executable against a real Secret Service.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "platform/process.h"
#include "test_env.h"

using namespace glimwade;
using namespace glimwade::platform;
using glimwade::test::TempDir;

namespace {

// The flag that selects the executable's token-store mode. Every call in this file passes it
// first, then the operation and the key.
const std::string kFlag = "--glimwade-token-store";

// `code` stays -1 when the child could not be started or waited for. A death by signal is stored
// negated, so SIGKILL becomes -9.
struct Answer {
  int code = -1;  // exit code, or minus the signal
  std::string out, err;
};

struct RunOptions {
  std::string input;
  std::map<std::string, std::string> env;
  int stdout_fd = -1;       // an open file for standard output instead of a pipe
  bool close_stdout = false;  // a pipe whose reader is gone before anything is written
};

// `program`: another copy of the executable, when not empty.
Answer run_exe(const std::vector<std::string>& args, const RunOptions& opt = {}, const std::string& program = "") {
  // With SIGPIPE ignored, a write to a child that has already exited returns an error instead of
  // killing the test process, and the input loop below stops at n <= 0.
  std::signal(SIGPIPE, SIG_IGN);  // the child may end before it reads our input
  Command c;
  c.program = program.empty() ? test::glimwade_exe() : program;
  c.args = args;
  c.env_set = opt.env;
  c.stdin_ = Stdio::pipe();
  c.stdout_ = opt.stdout_fd >= 0 ? Stdio::file(opt.stdout_fd) : Stdio::pipe();
  c.stderr_ = Stdio::pipe();
  auto child = spawn(c);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  if (!child.ok()) return {};
  // Dropping the parent's read end before the child writes anything means the child's first write
  // meets a pipe with no reader.
  if (opt.close_stdout) child->stdout_pipe.reset();
  std::string_view rest = opt.input;
  // write may take only part of the buffer, so it is called in a loop. A failed or zero-length
  // write stops the feeding, and the rest of the input is never sent.
  while (!rest.empty()) {
    ssize_t n = write(child->stdin_pipe.get(), rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Closing standard input gives the child end of file, which a set that reads up to the end needs
  // in order to finish.
  child->stdin_pipe.reset();
  Answer r;
  // Both output pipes are read to their end before the wait. Waiting first could stall a child
  // that is blocked on a full pipe.
  EXPECT_TRUE(read_pipes(child->stdout_pipe, child->stderr_pipe, r.out, r.err).ok());
  auto st = child->wait();
  EXPECT_TRUE(st.ok());
  // The exit code if the child exited, otherwise the negated signal number.
  if (st.ok()) r.code = st->code ? *st->code : -st->signal.value_or(0);
  return r;
}

// One token-store call with the inherited environment and `input` on standard input.
Answer store(const std::string& op, const std::string& key, const std::string& input = "") {
  return run_exe({kFlag, op, key}, RunOptions{.input = input, .env = {}});
}

// Brackets each argument so that empty strings and spaces show up in failure messages; {"get", ""}
// reads "[get][]".
std::string describe(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

// Stores `secret` as it is, through secret-tool, which applies none of the executable's token
// checks. This lets a test see how get treats secrets that set would have refused.
Answer secret_tool_store(const std::string& key, const std::string& secret) {
  Command c;
  c.program = "secret-tool";
  c.args = {"store", "--label=x", "service", "ch.corvanel.glimwade", "account", key};
  c.stdin_ = Stdio::pipe();
  c.stdout_ = Stdio::pipe();
  c.stderr_ = Stdio::pipe();
  auto child = spawn(c);
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return {};
  // The whole secret must go in a single write; a short write fails the test.
  EXPECT_EQ(write(child->stdin_pipe.get(), secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  child->stdin_pipe.reset();
  Answer r;
  (void)read_pipes(child->stdout_pipe, child->stderr_pipe, r.out, r.err);
  auto st = child->wait();
  // Unlike run_exe, a death by signal is folded into -1 here, together with a failed wait.
  r.code = st.ok() && st->code ? *st->code : -1;
  return r;
}

}  // namespace

TEST(TokenStore, BadCallsEndWithCodeTwoWithoutTouchingTheKeyring) {
  // 33 characters is one more than the 32-character key that RoundTripReplaceAndDelete stores
  // successfully.
  const std::string key33(33, 'a');
  std::vector<std::vector<std::string>> calls = {
      {kFlag},
      {kFlag, "get"},
      {kFlag, "get", "abc", "extra"},
      {kFlag, "GET", "abc"},
      {kFlag, "Get", "abc"},
      {kFlag, "list", "abc"},
      {kFlag, "", "abc"},
      {kFlag, "get", "abc\xff"},
      {kFlag, "g\xff", "abc"},
  };
  // Every operation, the unknown "list" included, is crossed with six bad keys: empty, too long,
  // with an uppercase letter, a digit, a hyphen or a space. That adds 24 calls.
  for (std::string op : {"get", "set", "delete", "list"})
    for (std::string key : {std::string(), key33, std::string("Abc"), std::string("ab1"), std::string("a-b"),
                            std::string("a b")})
      calls.push_back({kFlag, op, key});
  for (const auto& args : calls) {
    // Each bad call still gets a valid token on standard input, so a rejection can only come from
    // the arguments.
    Answer r = run_exe(args, RunOptions{.input = "abcdefgh\n", .env = {}});
    EXPECT_EQ(r.code, 2) << describe(args);
    EXPECT_EQ(r.out, "") << describe(args);
    EXPECT_EQ(r.err, "") << describe(args);
  }
  // Nothing was stored by any of them.
  EXPECT_EQ(store("get", "abc").code, 1);
}

TEST(TokenStore, SetReadsOneTokenAndTrimsOnlyTrailingLineEnds) {
  // 4096 bytes is the longest token accepted; "toolong" adds one byte and is refused.
  const std::string long_token(4096, 'T');
  struct Case {
    std::string key, input;
    int code;
    std::string stored;  // what get answers afterwards ("" = no item)
  } cases[] = {
      {"crlf", "abcdefgh\r\n\r\n", 0, "abcdefgh"},
      {"mixed", "abcdefgh\n\r\n\r", 0, "abcdefgh"},
      {"noend", "AZaz09+-./=_~", 0, "AZaz09+-./=_~"},
      {"seven", "abcdefg\n", 2, ""},
      {"longest", long_token + "\n", 0, long_token},
      {"longestcrlf", long_token + "\r\n", 0, long_token},  // the LF lies past the bytes read
      {"toolong", long_token + "T", 2, ""},
      {"muchtoolong", std::string(9000, 'T'), 2, ""},
      {"inner", "abcd efgh\n", 2, ""},
      {"after", "abcdefgh \n", 2, ""},
      {"leading", "\nabcdefgh", 2, ""},
      {"tab", "abcdefgh\t", 2, ""},
      {"empty", "", 2, ""},
      {"notutf", "abcdefgh\xff", 2, ""},
      {"unicode", "abcdefgh\xC3\xA9", 2, ""},
  };
  // Each case is a set followed by a get of the same key. The get answers 1 when nothing should
  // have been stored; otherwise it prints the stored token with no line end.
  for (const auto& c : cases) {
    Answer set = store("set", c.key, c.input);
    EXPECT_EQ(set.code, c.code) << c.key;
    EXPECT_EQ(set.out, "") << c.key;
    EXPECT_EQ(set.err, "") << c.key;
    Answer get = store("get", c.key);
    EXPECT_EQ(get.code, c.stored.empty() ? 1 : 0) << c.key;
    EXPECT_EQ(get.out, c.stored) << c.key;
    EXPECT_EQ(get.err, "") << c.key;
  }
}

TEST(TokenStore, RoundTripReplaceAndDelete) {
  // A one-character key and a 32-character key: the shortest and the longest that the bad-call
  // test leaves accepted.
  for (const std::string& key : {std::string("a"), std::string(32, 'z')}) {
    EXPECT_EQ(store("get", key).code, 1) << key;
    // Deleting an item that was never stored counts as success.
    EXPECT_EQ(store("delete", key).code, 0) << key;  // never set
    EXPECT_EQ(store("set", key, "first-token\n").code, 0) << key;
    Answer got = store("get", key);
    EXPECT_EQ(got.code, 0) << key;
    EXPECT_EQ(got.out, "first-token") << key;  // no line end
    EXPECT_EQ(store("set", key, "second_token~").code, 0) << key;
    EXPECT_EQ(store("get", key).out, "second_token~") << key;
    // A rejected set leaves the stored token alone.
    EXPECT_EQ(store("set", key, "bad token").code, 2) << key;
    EXPECT_EQ(store("get", key).out, "second_token~") << key;
    // Deleting twice checks that removing an item that is already gone also ends with 0 and prints
    // nothing.
    for (int i = 0; i < 2; ++i) {
      Answer del = store("delete", key);
      EXPECT_EQ(del.code, 0) << key;
      EXPECT_EQ(del.out + del.err, "") << key;
    }
    Answer gone = store("get", key);
    EXPECT_EQ(gone.code, 1) << key;
    EXPECT_EQ(gone.out + gone.err, "") << key;
  }
  // Keys are separate items.
  EXPECT_EQ(store("set", "one", "token-one").code, 0);
  EXPECT_EQ(store("set", "two", "token-two").code, 0);
  EXPECT_EQ(store("get", "one").out, "token-one");
  EXPECT_EQ(store("delete", "one").code, 0);
  EXPECT_EQ(store("get", "two").out, "token-two");
}

TEST(TokenStore, SecretsStoredByAnotherProgramPassTheTokenRuleOrAreNotHandedOut) {
  struct Case {
    std::string key, secret;
    int code;
  } cases[] = {
      {"foreignshort", "short", 1},
      {"foreignspace", "has a space", 1},
      {"foreignline", "abcdefgh\n", 1},
      {"foreignlong", std::string(4097, 'x'), 1},
      {"foreigngood", "Valid.Token-123", 0},
  };
  // The secret is stored exactly as given, so "abcdefgh\n" keeps its line end. get then refuses it
  // with code 1 instead of trimming it, and likewise refuses one of 4097 bytes.
  for (const auto& c : cases) {
    Answer stored = secret_tool_store(c.key, c.secret);
    // If secret-tool is missing or fails, the test stops, because the get below would test
    // nothing.
    ASSERT_EQ(stored.code, 0) << c.key << ": " << stored.err;
    Answer got = store("get", c.key);
    EXPECT_EQ(got.code, c.code) << c.key;
    EXPECT_EQ(got.out, c.code == 0 ? c.secret : "") << c.key;
    EXPECT_EQ(got.err, "") << c.key;
    // delete still removes an item that get refused to hand out.
    EXPECT_EQ(store("delete", c.key).code, 0) << c.key;
    EXPECT_EQ(store("get", c.key).code, 1) << c.key;
  }
}

TEST(TokenStore, OutputThatCannotBeWrittenIsCodeThree) {
  // The input has no line end, which set accepts.
  ASSERT_EQ(store("set", "outkey", "abcdefgh").code, 0);
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // /dev/full opens but refuses every write, so the token cannot be delivered. The get must end
  // with 3 and leave standard error empty.
  Answer to_full = run_exe({kFlag, "get", "outkey"}, RunOptions{.input = "", .env = {}, .stdout_fd = full});
  close(full);
  EXPECT_EQ(to_full.code, 3);
  EXPECT_EQ(to_full.err, "");
  // A reader that went away: an error code, not death by SIGPIPE.
  Answer to_closed = run_exe({kFlag, "get", "outkey"},
                          RunOptions{.input = "", .env = {}, .stdout_fd = -1, .close_stdout = true});
  // A pipe without a reader is also a failure to deliver: the child answers 3 instead of being
  // killed by SIGPIPE.
  EXPECT_EQ(to_closed.code, 3);
  EXPECT_EQ(to_closed.err, "");
  // Standard streams that are not open at all: the token goes nowhere else.
  struct Case {
    std::string script;
    int code;
  } cases[] = {
      {"\"$0\" --glimwade-token-store get outkey >&-", 3},
      {"\"$0\" --glimwade-token-store get outkey 2>&-", 0},
      {"\"$0\" --glimwade-token-store set outkey <&-", 2},
  };
  // /bin/sh closes one standard stream per case, and the executable's path is passed as $0. A
  // closed standard error does not stop a get, while set with standard input closed ends with 2.
  for (const auto& c : cases) {
    Command sh;
    sh.program = "/bin/sh";
    sh.args = {"-c", c.script, test::glimwade_exe()};
    auto out = output(sh);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status.code, c.code) << c.script;
    EXPECT_EQ(out->stdout_text, c.code == 0 ? "abcdefgh" : "") << c.script;
    EXPECT_EQ(out->stderr_text, "") << c.script;
  }
  // None of the cases above changed the stored token.
  EXPECT_EQ(store("get", "outkey").out, "abcdefgh");
}

TEST(TokenStore, NoSecretServiceIsAFailureNotAMissingItem) {
  TempDir dir;
  // The bus address names a socket in an empty temporary directory, so there is no bus to connect
  // to.
  RunOptions dead{.input = "abcdefgh\n", .env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")}}};
  for (std::string op : {"set", "get", "delete"}) {
    Answer r = run_exe({kFlag, op, "nobus"}, dead);
    // Every operation then fails with 3, never with the 1 that means "no item".
    EXPECT_EQ(r.code, 3) << op;
    EXPECT_EQ(r.out + r.err, "") << op;
  }
}

// The keyring's libraries live in a module beside the executable; a copy of
// the executable without it fails as the keyring would, silently.
TEST(TokenStore, WithoutItsModuleTheStoreIsAKeyringFailure) {
  TempDir dir;
  const std::string alone = dir / "glimwade";
  // The copy sits alone in a temporary directory, so nothing that lies beside the real executable
  // lies beside it.
  std::filesystem::copy_file(test::glimwade_exe(), alone);
  // Gives the owner read, write and execute rights so the copy can be run.
  std::filesystem::permissions(alone, std::filesystem::perms::owner_all);
  for (std::string op : {"set", "get", "delete"}) {
    Answer r = run_exe({kFlag, op, "nomodule"}, RunOptions{.input = "abcdefgh\n", .env = {}}, alone);
    EXPECT_EQ(r.code, 3) << op;
    EXPECT_EQ(r.out + r.err, "") << op;
  }
}
