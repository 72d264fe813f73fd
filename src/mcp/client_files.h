#pragma once
// Reading a client's configuration file, its backup beside it, and the
// atomic replacement that never leaves half a file.
#include <optional>
#include <string>

#include "util/result.h"

namespace glimwade::mcp {

// The file's text; none when it does not exist; "cannot read {}: {}" for
// every other failure, content that is not UTF-8 included.
Result<std::optional<std::string>> read_mcp_config_text(const std::string& path);

// The text a replacement is checked against just before its rename: the
// replacement happens only while the file still holds it (none: while the
// file does not exist).
using ExpectedText = std::optional<std::string>;

// Writes `content` through ".<name>.glimwade-<pid>.tmp" in the target's
// folder (created when missing): exclusive create with mode 0600, flushed,
// given the mode of `perm_source` (followed; the target itself when none)
// when that exists, renamed over the target, and the folder flushed.
// Errors: "{} has no parent directory", "cannot create {}: {}",
// "cannot write {}: {}". With `expected`, a target that no longer holds it
// fails with the text kChangedMeanwhile and is left as it is.
Status replace_file_atomically(const std::string& target, const std::string& content,
                               const std::optional<std::string>& perm_source = std::nullopt,
                               const ExpectedText* expected = nullptr);
inline constexpr const char* kChangedMeanwhile = "changed meanwhile";

// "{} is read-only; not changing it" when the file exists and no one may
// write it, or the user running the shell may not: the replacement through
// a rename would go past that.
Status refuse_read_only(const std::string& path);

// Keeps the old text in "<name>.glimwade-backup" beside the file (mode of
// the file) when there is one and it differs from the new text.
Status write_backup(const std::string& path, const std::optional<std::string>& old_text,
                    const std::string& new_text);

// The file name of a path, or "config" when it has none or it is not UTF-8.
std::string file_name_or_config(const std::string& path);

}  // namespace glimwade::mcp
