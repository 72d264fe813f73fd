// File stamps.
#include "util/file_stamp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

namespace glimwade {
namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

int64_t ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// File times come from a clock that advances in ticks (up to 10 ms apart);
// a generous margin covers every tick length and the time between the
// write and the stamp.
constexpr int64_t kClockStepMarginNs = 100'000'000;

}  // namespace

bool FileStamp::same_file_version(const FileStamp& o) const {
  return device == o.device && inode == o.inode && size == o.size && same_time(modified, o.modified) &&
         same_time(changed, o.changed);
}

bool FileStamp::settled() const {
  const int64_t latest = std::max(ns(modified), ns(changed));
  return ns(taken) - latest > kClockStepMarginNs;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  clock_gettime(CLOCK_REALTIME, &s.taken);
  return s;
}

}  // namespace glimwade
