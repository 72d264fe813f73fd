// The layer check (scripts/check-layers.py) against includes that run up in
// each form the compiler reads, planted in a copy of src/, and on the real
// tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_env.h"

namespace glimwade::test {
namespace {

namespace fs = std::filesystem;

// One run of the check: the status pclose gave back, or -1 when the pipe could not be opened, and
// everything the script printed.
struct CheckRun {
  int status = -1;
  std::string output;
};

// Runs the script on the folder src through the shell, with stderr joined to stdout by 2>&1. It
// reads the pipe to its end before pclose, so the script never waits on a full pipe.
CheckRun check_layers(const std::string& src) {
  const std::string command =
      "python3 '" + source_dir() + "/scripts/check-layers.py' '" + src + "' 2>&1";
  CheckRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  // pclose gives a wait status rather than the exit code, but any nonzero exit still gives a
  // nonzero status, and that is all the tests compare.
  run.status = ::pclose(pipe);
  return run;
}

// The unchanged tree must show no layer violation; on failure the script's output is shown.
TEST(CheckLayers, PassesOnTheRealTree) {
  CheckRun run = check_layers(source_dir() + "/src");
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(CheckLayers, FindsAnIncludeThatRunsUpInEveryForm) {
  struct Case {
    const char* file;     // relative to src/
    const char* include;  // the line planted at its end
    const char* found;    // what the check names
  };
  // Each planted include reaches a higher layer in a different form: angle brackets, a relative
  // quote, a spaced "#  include", and the gtk part of platform reached from mcp, from bridge and
  // from platform itself. The last one is written relative to platform/, as the compiler would
  // find it from platform/url.cpp.
  const Case cases[] = {
      {"util/text.cpp", "#include <bridge/dispatcher.h>", "util (layer 1) may not include bridge (layer 7)"},
      {"util/text.cpp", "#include \"../bridge/dispatcher.h\"", "util (layer 1) may not include bridge (layer 7)"},
      {"util/text.cpp", "#  include \"bridge/dispatcher.h\"", "util (layer 1) may not include bridge (layer 7)"},
      {"mcp/status.cpp", "#include \"platform/gtk/host_state.h\"", "may include platform/gtk"},
      {"bridge/dispatcher.cpp", "#include <platform/gtk/gtk_host.h>", "may include platform/gtk"},
      {"platform/url.cpp", "#include \"gtk/host_state.h\"", "platform (layer 2) may not include platform/gtk"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so an include planted by one case never shows up in the next.
    TempDir dir;
    const std::string copy = dir / "src";
    fs::copy(source_dir() + "/src", copy, fs::copy_options::recursive);
    // The leading newline keeps the planted line separate even if the file's last line has no
    // newline. The temporary stream is flushed and closed at the end of the statement, before the
    // check reads the file.
    std::ofstream(copy + "/" + c.file, std::ios::app) << "\n" << c.include << "\n";
    CheckRun run = check_layers(copy);
    // Prints each report so its wording shows in the test log even when every expectation passes.
    std::printf("planted %s in src/%s:\n%s", c.include, c.file, run.output.c_str());
    EXPECT_NE(run.status, 0) << c.include;
    // The report must name the planted file by its path under src/.
    EXPECT_NE(run.output.find(std::string("src/") + c.file), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.found), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace glimwade::test
