// Handing addresses and paths to the desktop's default programs, as the
// desktop's handler receives them. GLib reads the desktop's folders once
// per process, so the whole binary runs on one desktop of its own, set up
// before the first call: no system data folders, no session bus, and a
// recording program as the default handler for https addresses and for
// files.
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
#include "test_env.h"
#include "util/log.h"

namespace glimwade::platform {
namespace {

using namespace std::chrono_literals;

class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    namespace fs = std::filesystem;
    const std::string root = dir_.path();
    fs::create_directories(root + "/data/applications");
    fs::create_directories(root + "/config");
    fs::create_directories(root + "/work");
    const std::string recorder = root + "/record";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream(root + "/data/applications/recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder
        << " %u\nMimeType=x-scheme-handler/https;text/plain;application/octet-stream;\n";
    std::ofstream(root + "/config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
           "text/plain=recorder.desktop\napplication/octet-stream=recorder.desktop\n";
    setenv("XDG_DATA_DIRS", (root + "/none").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  }
  static std::string root() { return dir_.path(); }
  static std::string log() { return dir_.path() + "/opened.log"; }

 private:
  static test::TempDir dir_;
};
test::TempDir Desktop::dir_;
[[maybe_unused]] const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// The lines the handler has recorded once `count` of them are there.
std::vector<std::string> recorded(size_t count) {
  std::vector<std::string> lines;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    lines.clear();
    std::ifstream in(Desktop::log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(50ms);
  }
  return lines;
}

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
