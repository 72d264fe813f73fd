// The engine's output on its way to the log: the ready line found with a
// bounded line buffer, and the log writer that keeps one run's log within
// the size rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_log.h"
#include "engine/engine_output.h"
#include "test_env.h"

namespace glimwade {
namespace {

namespace fs = std::filesystem;

TEST(ReadyLineMatcher, FindsTheReadyLineAcrossReadsAndOnlyAtALineStart) {
  struct Case {
    std::vector<std::string> reads;
    bool eof;  // the output ends after the reads
    bool ready;
  };
  const Case cases[] = {
      {{"GLIMWADE_READY 4100\n"}, false, true},
      {{"starting\nGLIMWA", "DE_READY 41", "00\r\n"}, false, true},
      {{"GLIMWADE_READY 4100 \t \n"}, false, true},
      {{"GLIMWADE_READY 4100"}, true, true},  // the last bytes before the end
      {{"GLIMWADE_READY 4100"}, false, false},  // not a whole line yet
      {{" GLIMWADE_READY 4100\n"}, false, false},
      {{"GLIMWADE_READY 41000\n"}, false, false},
      {{"GLIMWADE_READY 4101\n"}, false, false},
      {{"x\rGLIMWADE_READY 4100\n"}, false, false},  // a carriage return does not end a line
  };
  for (const auto& c : cases) {
    ReadyLineMatcher m(4100);
    bool ready = false;
    for (const auto& r : c.reads) ready = m.feed(r) || ready;
    if (c.eof) ready = m.finish() || ready;
    EXPECT_EQ(ready, c.ready) << c.reads[0];
    EXPECT_EQ(m.seen(), c.ready) << c.reads[0];
  }
}

TEST(ReadyLineMatcher, HoldsABoundedLineThroughLongOutputWithoutLineFeeds) {
  ReadyLineMatcher m(4100);
  const std::string bar(65536, '#');
  size_t most = 0;
  for (int i = 0; i < 160; ++i) {  // 10 MiB of a progress bar, no line feed
    EXPECT_FALSE(m.feed("\r" + bar));
    most = std::max(most, m.held());
  }
  EXPECT_LE(most, kReadyLineKeep);
  // The overlong line ends, and the next one is the ready line.
  EXPECT_TRUE(m.feed("\nGLIMWADE_READY 4100\n"));
  // Once seen, nothing more is held.
  EXPECT_FALSE(m.feed(bar));
  EXPECT_EQ(m.held(), 0u);
}

TEST(EngineLogWriter, KeepsOneRunWithinTwoLogsOfTheSizeLimit) {
  test::TempDir dir;
  const std::string path = dir / "engine.log";
  set_log_size_limit_for_test(64 * 1024);
  auto fd = open_engine_log(path);
  ASSERT_TRUE(fd.ok()) << fd.error();
  EngineLogWriter log(path, std::move(*fd));
  const std::string chunk(4000, 'x');
  for (int i = 0; i < 150; ++i) log.write(chunk + "\n");  // about 600 KB
  log.write("the last line\n");
  set_log_size_limit_for_test(0);

  EXPECT_LE(fs::file_size(path), 64u * 1024);
  EXPECT_LE(fs::file_size(path + ".1"), 64u * 1024);
  EXPECT_GE(fs::file_size(path) + fs::file_size(path + ".1"), 60u * 1024);
  EXPECT_EQ(engine_log_tail(path).substr(engine_log_tail(path).rfind('\n') + 1), "the last line");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace glimwade
