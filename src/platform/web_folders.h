#pragma once
// The folders the web engine is given at start: where it keeps what pages
// store (local storage, IndexedDB, service workers, the HSTS list) and its
// caches, chosen, checked and made private before the web context exists.
// The engine itself cannot cope with a folder it cannot use (its sandbox
// aborts the process) and turns a path that is not UTF-8 into one under the
// working folder, so a folder it could not use ends the start instead.
#include <string>

#include "util/result.h"

namespace glimwade::platform {

struct WebFolders {
  std::string data;   // $XDG_DATA_HOME/glimwade
  std::string cache;  // $XDG_CACHE_HOME/glimwade
};

// The two folders, each created with its missing parents as 0700 and, when
// an earlier run left it open to others, tightened to 0700 (nothing inside
// is then reachable by another account). The XDG configuration folder, which
// the engine's sandbox looks into, must be a folder too (made 0700 when
// missing). The error names the folder and why it cannot be used.
Result<WebFolders> prepare_web_folders();

}  // namespace glimwade::platform
