#pragma once
// A "node" for the engine start (GLIMWADE_DESKTOP_NODE) that runs the
// machine's node with tests/support/misbehaving_engine.mjs loaded before the
// stand-in's launcher; the behaviours come from the GLIMWADE_TEST_*
// variables that module reads.
#include <string>
#include <sys/stat.h>

#include "test_env.h"

namespace glimwade::test {

// Writes the wrapper into `dir` and answers its path.
inline std::string write_engine_wrapper(const std::string& dir) {
  const std::string path = dir + "/node";
  write_text(path, "#!/bin/sh\nexec '" + node_exe() + "' --import '" + source_dir() +
                       "/tests/support/misbehaving_engine.mjs' \"$@\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace glimwade::test
