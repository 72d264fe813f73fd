#pragma once
// A launch's arguments taken out of the process's argument area. The area is
// what /proc/<pid>/cmdline shows to every account on the machine for the
// whole run, and a launch's arguments are links (a team's join code, an
// address the user opened): they are copied here and blanked in place, so
// only the program's name stays visible.
#include <string>
#include <vector>

namespace glimwade::platform {

class LaunchArguments {
 public:
  // Copies argv[0..argc) and overwrites the bytes of argv[1..argc) with NULs.
  LaunchArguments(int argc, char** argv);
  LaunchArguments(const LaunchArguments&) = delete;
  LaunchArguments& operator=(const LaunchArguments&) = delete;

  // The copies, as an argc/argv pair (argv ends with a null pointer).
  int argc() const { return static_cast<int>(copies_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> copies_;
  std::vector<char*> pointers_;
};

}  // namespace glimwade::platform
