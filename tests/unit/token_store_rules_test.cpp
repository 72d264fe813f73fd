// Token rules and the token store's answers against an in-memory keychain.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "store/token_store.h"

using namespace glimwade;
using platform::Keychain;
using platform::KeychainEntry;

namespace {

// Fails where told and records every call.
struct FakeKeychain : Keychain {
  // Secrets are keyed by account alone; the service passed to entry only shows up in calls.
  std::map<std::string, std::string> items;  // account -> secret
  // Each flag makes the matching step return an error before items is touched, so one failure can
  // be armed at a time.
  bool fail_entry = false, fail_get = false, fail_set = false, fail_delete = false;
  // Appended in call order as "entry <service>", "get <account>", "set <account>" or "delete
  // <account>"; an empty list proves the keychain was never reached.
  std::vector<std::string> calls;

  // Holds a reference to the keychain that made it, so an entry must not outlive that
  // FakeKeychain.
  struct Entry : KeychainEntry {
    FakeKeychain& kc;
    std::string account;
    Entry(FakeKeychain& k, std::string a) : kc(k), account(std::move(a)) {}
    Result<std::optional<std::string>> get_password() override {
      kc.calls.push_back("get " + account);
      if (kc.fail_get) return Err(std::string("read failed"));
      auto it = kc.items.find(account);
      // A missing account is a success holding no value, which is distinct from a read failure.
      if (it == kc.items.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    }
    Status set_password(const std::string& secret) override {
      kc.calls.push_back("set " + account);
      if (kc.fail_set) return Err(std::string("store failed"));
      kc.items[account] = secret;
      return {};
    }
    Status delete_password() override {
      kc.calls.push_back("delete " + account);
      if (kc.fail_delete) return Err(std::string("delete failed"));
      kc.items.erase(account);
      return {};
    }
  };

  Result<std::unique_ptr<KeychainEntry>> entry(const std::string& service, const std::string& account) override {
    calls.push_back("entry " + service);
    if (fail_entry) return Err(std::string("no keychain"));
    return std::unique_ptr<KeychainEntry>(std::make_unique<Entry>(*this, account));
  }
};

// An O_CLOEXEC pipe pair; if pipe2 fails, both ends stay -1 and the destructor closes nothing.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  // With the write end closed, the reader sees end of file once the buffered bytes are used up.
  void close_write() {
    close(w);
    w = -1;
  }
  // Sets the read end non-blocking and reads until read returns 0 or -1. It therefore returns what
  // is buffered without waiting, even when the write end is still open, as it is for the output
  // pipe.
  std::string drain() {
    fcntl(r, F_SETFL, O_NONBLOCK);
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(r, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
};

struct Outcome {
  int code;
  std::string out;
  std::string left_in_input;
};

// The whole input is written before run_token_store runs, so it must fit in the pipe's buffer. The
// read end becomes the store's input and a second pipe its output. left_in_input is whatever the
// store left unread.
Outcome call(FakeKeychain& kc, const std::vector<std::string>& args, const std::string& input = "") {
  Pipe in, out;
  EXPECT_EQ(write(in.w, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  in.close_write();
  int code = run_token_store(args, kc, in.r, out.w);
  return {code, out.drain(), in.drain()};
}

// Copied into a std::string so cases can append to it and take substrings of it.
const std::string kFlag(kTokenStoreFlag);

}  // namespace

// Valid tokens are 8 to 4096 characters of ASCII letters, digits and "+-./=_~". A blank, a
// newline, other punctuation, a non-ASCII byte or an embedded NUL each make a token invalid.
TEST(TokenRules, ValidTokens) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"abcdefgh", true},
      {"abcdefg", false},
      {"", false},
      {std::string(4096, 'A'), true},
      {std::string(4097, 'A'), false},
      {"AZaz09+-./=_~", true},
      {"abcdefgh ", false},
      {"abcd\nefgh", false},
      {"abcdefg!", false},
      {"abcdefg:", false},
      {"abcdefg@", false},
      {"abcdefg\xC3\xA9", false},
      {std::string("abcdefg\0h", 9), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_token(c.text), c.valid) << c.text;
}

// Only a trailing run of CR and LF, in any mix, is removed; leading or inner line ends and
// trailing blanks or tabs stay, and text of line ends alone becomes empty.
TEST(TokenRules, TrimLineEndsRemovesOnlyTrailingCrAndLf) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc\r\n\r\n", "abc"}, {"abc\n\r\n\r\r", "abc"}, {"\r\nabc", "\r\nabc"}, {"a\nb\n", "a\nb"},
      {"abc \n", "abc "},     {" abc", " abc"},          {"\r\n\r", ""},        {"abc\t", "abc\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_line_ends(c.in), c.out) << c.in;
}

// Every list is rejected with code 2 before any keychain call. The rejected lists cover a missing
// or extra argument and an unknown or differently cased operation. They also cover an uppercase,
// empty or 33-character key, and a set whose input line is no valid token.
TEST(TokenStoreRun, BadCallsNeverReachTheKeychain) {
  FakeKeychain kc;
  std::vector<std::vector<std::string>> calls = {
      {kFlag}, {kFlag, "get"}, {kFlag, "set", "abc", "x"}, {kFlag, "Get", "abc"}, {kFlag, "list", "abc"},
      {kFlag, "set", "ABC"}, {kFlag, "delete", ""}, {kFlag, "get", std::string(33, 'a')},
      {kFlag, "set", "abc"},  // input below is no token
  };
  for (const auto& args : calls) EXPECT_EQ(call(kc, args, "not a token\n").code, 2) << args.size();
  EXPECT_TRUE(kc.calls.empty());
}

// Both kinds of keychain failure give code 3 with empty output: a failure to get the entry, and a
// failure of the operation itself. The first recorded call is always the entry lookup.
TEST(TokenStoreRun, KeychainFailuresAreCodeThree) {
  struct Case {
    const char* what;
    void (*arm)(FakeKeychain&);
    std::string op;
  } cases[] = {
      {"entry for get", [](FakeKeychain& k) { k.fail_entry = true; }, "get"},
      {"entry for set", [](FakeKeychain& k) { k.fail_entry = true; }, "set"},
      {"entry for delete", [](FakeKeychain& k) { k.fail_entry = true; }, "delete"},
      {"read", [](FakeKeychain& k) { k.fail_get = true; }, "get"},
      {"store", [](FakeKeychain& k) { k.fail_set = true; }, "set"},
      {"delete", [](FakeKeychain& k) { k.fail_delete = true; }, "delete"},
  };
  for (const auto& c : cases) {
    FakeKeychain kc;
    kc.items["key"] = "stored-token";
    c.arm(kc);
    Outcome o = call(kc, {kFlag, c.op, "key"}, "new-token\n");
    EXPECT_EQ(o.code, 3) << c.what;
    EXPECT_EQ(o.out, "") << c.what;
    EXPECT_EQ(kc.calls.front(), "entry ch.corvanel.glimwade") << c.what;
  }
}

// With 5000 bytes of input, set reads 4097, one past the longest token. It refuses with code 2 and
// leaves 903 bytes unread. A 4096-byte token plus CR LF is read as 4096 bytes and the CR, so only
// the LF is left and the stored secret has no line end.
TEST(TokenStoreRun, SetReadsNoMoreThanOneByteBeyondTheLongestToken) {
  FakeKeychain kc;
  std::string input(5000, 'x');
  Outcome o = call(kc, {kFlag, "set", "key"}, input);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.left_in_input.size(), 5000u - 4097u);
  EXPECT_TRUE(kc.items.empty());

  Outcome ok = call(kc, {kFlag, "set", "key"}, std::string(4096, 'y') + "\r\n");
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.left_in_input, "\n");
  EXPECT_EQ(kc.items["key"], std::string(4096, 'y'));
}

// A stored secret is printed only if it passes the token rules. One that is too short, contains a
// blank or holds raw high bytes gives code 1 and empty output, the same as a missing one.
TEST(TokenStoreRun, GetHandsOutOnlyValidTokens) {
  struct Case {
    std::optional<std::string> stored;
    int code;
    std::string out;
  } cases[] = {
      {std::nullopt, 1, ""},
      {"short", 1, ""},
      {"with space", 1, ""},
      {std::string("\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8"), 1, ""},
      {"good-token", 0, "good-token"},
  };
  for (const auto& c : cases) {
    FakeKeychain kc;
    if (c.stored) kc.items["key"] = *c.stored;
    Outcome o = call(kc, {kFlag, "get", "key"});
    EXPECT_EQ(o.code, c.code) << c.stored.value_or("(none)");
    EXPECT_EQ(o.out, c.out) << c.stored.value_or("(none)");
  }
}

// Builds a real argv with a program path first and a null pointer last. Only an argv[1] that
// equals the flag exactly routes to the token store. A prefix, a suffix, an "=value" form, another
// case, a leading blank, or the flag in a later position all fall through.
TEST(TokenStoreEntry, OnlyTheExactFlagFirstChoosesTheTokenStore) {
  struct Case {
    std::vector<std::string> args;  // after the program path
    bool token_store;
  } cases[] = {
      {{}, false},
      {{kFlag}, true},
      {{kFlag, "get", "abc"}, true},
      {{kFlag + "x", "get", "abc"}, false},
      {{kFlag + "=get", "abc"}, false},
      {{kFlag.substr(0, kFlag.size() - 1), "get", "abc"}, false},
      {{"--GLIMWADE-TOKEN-STORE", "get", "abc"}, false},
      {{" " + kFlag, "get", "abc"}, false},
      {{"glimwade://open", kFlag, "get", "abc"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> store = {"/opt/glimwade/glimwade"};
    store.insert(store.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // a.data() on a non-const string gives the char* argv needs; store must not be resized after
    // this or the pointers go stale.
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(is_token_store_call(static_cast<int>(store.size()), argv.data()), c.token_store) << shown;
  }
}
