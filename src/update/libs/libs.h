#pragma once
// The code of the updater's module (libglimwade-update.so): the functions
// behind update_libs.h, with libcurl and libarchive.
#include "update/update_libs.h"

namespace glimwade::update::libs {

std::optional<UpdateError> fetch_text(const std::string& url, const TransferOptions& options, FeedReply& reply,
                                      size_t max_bytes);
std::optional<UpdateError> download_to_fd(const std::string& url, const TransferOptions& options, int fd,
                                          const ChunkFn& on_chunk);
Status unpack_package(const std::string& archive, const std::string& dest);

}  // namespace glimwade::update::libs
