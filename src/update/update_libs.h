#pragma once
// The updater's transfers (libcurl) and its unpacking (libarchive) live in a
// module of their own, libglimwade-update.so beside the executable, loaded
// the first time an update is checked, downloaded or unpacked: a start that
// needs none of it loads neither library nor the many they bring with them.
// Programs that link the module's code in (the tests) use it directly.
#include <string>

#include "update/download.h"
#include "util/result.h"

namespace glimwade::update {

// What the module offers; download.h and install.h tell what each does.
struct UpdateLibs {
  std::optional<UpdateError> (*fetch_text)(const std::string& url, const TransferOptions& options, FeedReply& reply,
                                           size_t max_bytes);
  std::optional<UpdateError> (*download_to_fd)(const std::string& url, const TransferOptions& options, int fd,
                                               const ChunkFn& on_chunk);
  Status (*unpack_package)(const std::string& archive, const std::string& dest);
};

// The module's offer, loaded once; the error tells why it could not be.
Result<const UpdateLibs*> update_libs();

}  // namespace glimwade::update

// The module's entry (defined by the module's code).
extern "C" const glimwade::update::UpdateLibs* glimwade_update_libs();
