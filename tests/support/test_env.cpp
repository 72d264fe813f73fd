/*
 * Builds the shared test helpers: a temporary folder made by mkdtemp under TMPDIR (or /tmp) and
 * removed with its contents on destruction, scope guards that put back an environment variable or
 * the umask, paths the build passes in as macros, whole-file reads and writes that throw on
 * failure, and readings of /proc/<pid>/stat. The process helpers build on one another: proc_stat
 * parses one process, all_proc_stats applies it to each numeric entry of /proc, and process_alive,
 * children_of and zombie_children_of filter those results.
 */
#include "test_env.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace glimwade::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the six X's in place, so the
  // template is copied into a writable buffer ended by a NUL.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/glimwade-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // Throwing here means no test ever runs with an empty folder path.
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// Every filesystem call reports into ec, so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ec;
  // Folders made unwritable by a test must not keep their contents around.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the link check keeps the mode of a folder outside the tree
    // unchanged; the bits are added before the iterator steps into the folder, so it can be listed
    // and emptied.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// had_ tells an unset variable from an empty one, and the old text is copied because a later
// setenv can change what getenv pointed to.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value) setenv(name_.c_str(), value, 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

// The build defines these macros; nothing is looked up at run time.
std::string source_dir() { return GLIMWADE_TEST_SOURCE_DIR; }
std::string app_dir() { return GLIMWADE_TEST_APP_DIR; }
std::string glimwade_exe() { return app_dir() + "/glimwade"; }
std::string node_exe() { return GLIMWADE_TEST_NODE; }
std::string updater_pubkey_file() { return GLIMWADE_TEST_UPDATER_PUBKEY_FILE; }
std::string updater_test_secret_key_file() { return GLIMWADE_TEST_UPDATER_SECRET_KEY; }

void write_text(const std::string& path, const std::string& text) {
  // Binary mode writes the exact bytes, and trunc drops whatever the file held before.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << text;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a dangling link still counts as present.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
mode_t perms(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// umask answers the previous mask, which the initializer keeps for the destructor.
ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(old_); }

std::optional<ProcStat> proc_stat(pid_t pid) {
  // There is no /proc entry for such a pid, so none is answered at once.
  if (pid <= 0) return std::nullopt;
  // Read with plain calls: a process that ends meanwhile is an error to
  // answer none for, where a stream would throw.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  // A single read of at most 1023 bytes, leaving room below the buffer size; the fields wanted sit
  // right after the name.
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string stat(buf, static_cast<size_t>(n));
  // After the name's closing parenthesis: state, parent, process group.
  auto close = stat.rfind(')');
  ProcStat p;
  long ppid = 0, pgid = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &p.state, &ppid, &pgid) != 3)
    return std::nullopt;
  p.pid = pid;
  p.ppid = static_cast<pid_t>(ppid);
  p.pgid = static_cast<pid_t>(pgid);
  return p;
}

std::vector<ProcStat> all_proc_stats() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Entries such as "self" are skipped; only all-digit names are pids.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the listing and the read gives none and is left out.
    if (auto p = proc_stat(static_cast<pid_t>(std::stol(name)))) out.push_back(*p);
  }
  return out;
}

bool process_alive(pid_t pid) {
  auto p = proc_stat(pid);
  // 'Z' is a zombie and 'X' a process already dead.
  return p && p->state != 'Z' && p->state != 'X';
}

std::vector<ProcStat> children_of(pid_t parent) {
  std::vector<ProcStat> out;
  // Each call scans all of /proc afresh.
  for (const auto& p : all_proc_stats())
    if (p.ppid == parent) out.push_back(p);
  return out;
}

std::vector<pid_t> zombie_children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& c : children_of(parent))
    if (c.state == 'Z') out.push_back(c.pid);
  return out;
}

}  // namespace glimwade::test
