#pragma once
// Shared test helpers: temporary folders, environment overrides, paths of
// the built application and the stand-in engine.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace glimwade::test {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or with nullptr unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

std::string source_dir();   // the repository
std::string app_dir();      // build/app: glimwade, glimwade-node, resources/
std::string glimwade_exe(); // build/app/glimwade
std::string node_exe();     // the machine's node
// The updater key the build embeds (a minisign public-key file) and, for
// builds without a release key, the matching test secret key (minisign
// format, unencrypted) in the build folder.
std::string updater_pubkey_file();
std::string updater_test_secret_key_file();
void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);

// A process as /proc/<pid>/stat tells it: its state letter ('Z': ended and
// waiting to be collected), its parent and its process group.
struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid);
// Every process there is.
std::vector<ProcStat> all_proc_stats();
// A process that is there and not a zombie.
bool process_alive(pid_t pid);
// The children of `parent`, zombies included, and those that are zombies.
std::vector<ProcStat> children_of(pid_t parent);
std::vector<pid_t> zombie_children_of(pid_t parent);

// Whether something (a link too, dangling or not) stands at the path.
bool exists(const std::string& path);
// The permission bits of what stands at the path (links not followed); a
// failure to look is a test failure.
mode_t perms(const std::string& path);

// Sets the process's file-creation mask for the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace glimwade::test
