// The updater's transfers, done by its module (update_libs.h).
#include "update/download.h"

#include "update/update_libs.h"

namespace glimwade::update {
namespace {

// A missing module becomes a plain Other error with its reason, neither connect nor time-out, so
// check_for_update reports it as failed rather than offline.
UpdateError no_module(const std::string& why) { return UpdateError{ErrorKind::Other, false, false, why}; }

}  // namespace

std::optional<UpdateError> fetch_text(const std::string& url, const TransferOptions& options, FeedReply& reply,
                                      size_t max_bytes) {
  // update_libs is asked on each call; the transfer and its error are passed on unchanged.
  auto libs = update_libs();
  if (!libs) return no_module(libs.error());
  return (*libs)->fetch_text(url, options, reply, max_bytes);
}

std::optional<UpdateError> download_to_fd(const std::string& url, const TransferOptions& options, int fd,
                                          const ChunkFn& on_chunk) {
  auto libs = update_libs();
  if (!libs) return no_module(libs.error());
  return (*libs)->download_to_fd(url, options, fd, on_chunk);
}

}  // namespace glimwade::update
