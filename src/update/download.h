#pragma once
// HTTPS transfers of the updater with libcurl: the feed (one request under a
// whole-request time-out) and the package (streamed to a file under a
// low-speed limit, with progress). HTTPS only, for redirects too; the
// system's certificate store, plus an extra authority when one is set.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace glimwade::update {

enum class ErrorKind {
  ReleaseNotFound,  // nothing is published: no feed (404), or no package for this platform
  Transport,        // the request itself failed (see connect/timeout)
  Other,
};

struct UpdateError {
  ErrorKind kind = ErrorKind::Other;
  bool connect = false;  // could not resolve or connect
  bool timeout = false;  // timed out
  std::string text;
};

struct TransferOptions {
  std::string ca_file;  // an extra certificate authority (empty: none)
  std::chrono::milliseconds timeout{20'000};  // whole request (feed); connect limit (package)
  // The package: aborted when slower than low_speed_bytes per second for
  // low_speed_window.
  long low_speed_bytes = 1024;
  std::chrono::milliseconds low_speed_window{60'000};
};

struct FeedReply {
  long status = 0;
  std::string body;
};

// GET of the feed. Answers the reply whatever its status, or a transport error.
std::optional<UpdateError> fetch_text(const std::string& url, const TransferOptions& options, FeedReply& reply,
                                      size_t max_bytes = 1 << 20);

// Called for each received piece: its length and the announced total (none
// when the server announces no length).
using ChunkFn = std::function<void(uint64_t length, std::optional<uint64_t> total)>;

// GET of the package into the open file `fd`. A status other than 2xx is
// "Download request failed with status: <status>".
std::optional<UpdateError> download_to_fd(const std::string& url, const TransferOptions& options, int fd,
                                          const ChunkFn& on_chunk);

}  // namespace glimwade::update
