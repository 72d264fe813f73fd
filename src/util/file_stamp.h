#pragma once
// A file's stamp: what tells one version of a file from another without
// reading it (device, inode, size, modification and change times). Readers
// that keep what they parsed from a file read it again only when its stamp
// changed.
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace glimwade {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  // When the stamp was taken (the real-time clock).
  timespec taken{};

  // The same version of the file (the time each stamp was taken aside).
  bool same_file_version(const FileStamp& other) const;
  // Whether the stamp can stand for the content read after it: the file's
  // last change lies further back than the file system's clock step, so a
  // later write cannot leave every part of the stamp alike.
  bool settled() const;
};

// The stamp of the file at `path` (links followed); nullopt with errno set
// when stat fails.
std::optional<FileStamp> file_stamp(const std::string& path);

}  // namespace glimwade
