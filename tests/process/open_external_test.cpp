// Handing addresses and paths to the desktop's default programs, as the
// desktop's handler receives them: the whole binary runs on one desktop of
// its own (own_desktop.h) with a recording program as the default handler.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/open_external.h"
#include "own_desktop.h"
#include "test_env.h"
#include "util/log.h"

namespace glimwade::platform {
namespace {

using namespace std::chrono_literals;

using Desktop = test::OwnDesktop;
[[maybe_unused]] const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

std::vector<std::string> recorded(size_t count) { return Desktop::recorded(count); }

TEST(OpenWithSystem, AnAddressNobodyHandlesIsOneLine) {
  std::vector<std::string> lines;
  set_stderr_sink([&](const std::string& line) { lines.push_back(line); });
  open_with_system("glimwade-no-such-scheme:thing");
  set_stderr_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("could not open glimwade-no-such-scheme:thing: ", 0), 0u) << lines[0];
}

TEST(OpenWithSystem, TheHandlerReceivesTheAddressOrTheFile) {
  const std::string work = Desktop::root() + "/work";
  test::write_text(work + "/a report ü.txt", "text\n");
  ASSERT_EQ(::chdir(work.c_str()), 0);
  // An address as it is; a path, relative or not, as the file it names (GIO
  // hands a program of %u a local file's path).
  open_with_system("https://example.com/a?b=c&d#e");
  ASSERT_EQ(recorded(1).size(), 1u);
  open_with_system("a report ü.txt");
  ASSERT_EQ(recorded(2).size(), 2u);
  open_with_system(work + "/a report ü.txt");
  const auto opened = recorded(3);
  const std::string file = work + "/a report ü.txt";
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a?b=c&d#e", file, file}));
}

}  // namespace
}  // namespace glimwade::platform
