/*
 * Checks small text and sync helpers: the OS error message format, lossy UTF-8 decoding against
 * the validity check, Unicode and ASCII trimming, single-quote shell quoting, and PoisonMutex
 * poisoning when a holder leaves by an exception.
 */
#include <gtest/gtest.h>

#include <thread>

#include "util/sync.h"
#include "util/sys_error.h"
#include "util/text.h"

using namespace glimwade;

TEST(SysError, TextCarriesOsErrorNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

// An input is valid exactly when decoding returns it unchanged, which is how the validity check is
// judged at the loop's second line.
TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated 3-byte sequence: one U+FFFD
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Trim, UnicodeAndAsciiWhiteSpace) {
  EXPECT_EQ(trim_unicode("\xC2\xA0\t x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not White_Space
  EXPECT_EQ(trim_ascii("\xC2\xA0 x \r\n"), "\xC2\xA0 x");
  EXPECT_EQ(trim_ascii("   "), "");
}

TEST(ShellQuote, EscapesSingleQuotes) {
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  // A quote inside closes the quoted run, adds an escaped quote and reopens the run.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
}

TEST(PoisonMutex, HolderLeavingByExceptionPoisons) {
  PoisonMutex<int> m(1);
  EXPECT_FALSE(m.lock().poisoned());
  // The guard is destroyed while the throw unwinds, and that is what marks the mutex poisoned; the
  // write of 2 before it still holds.
  std::thread([&] {
    try {
      auto g = m.lock();
      *g = 2;
      throw std::runtime_error("boom");
    } catch (...) {
    }
  }).join();
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);  // the value stays reachable
}
