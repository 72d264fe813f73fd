#pragma once
// A desktop of the test binary's own for handing things to the system: no
// system data folders, no session bus, and a recording program as the
// default handler for https addresses and for files. GLib reads the
// desktop's folders once per process, so a binary registers it as a global
// environment and it is set up before the first call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

namespace glimwade::test {

class OwnDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    namespace fs = std::filesystem;
    const std::string root = dir().path();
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
  static std::string root() { return dir().path(); }
  static std::string log() { return dir().path() + "/opened.log"; }

  // The lines the handler has recorded once `count` of them are there
  // (what there is after 10 s otherwise).
  static std::vector<std::string> recorded(size_t count) {
    using namespace std::chrono_literals;
    std::vector<std::string> lines;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      lines.clear();
      std::ifstream in(log());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    return lines;
  }

 private:
  static TempDir& dir() {
    static TempDir d;
    return d;
  }
};

}  // namespace glimwade::test
