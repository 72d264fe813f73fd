#pragma once
// The pick_folder command: the desktop's folder chooser. It answers an
// absolute folder path without a trailing slash, or null for a cancel and
// for every failure.
#include <optional>
#include <string>
#include <string_view>

#include "platform/command_body.h"

namespace glimwade {

inline constexpr const char* kDefaultPickTitle = "Choose a folder";
inline constexpr size_t kPickTitleLimit = 120;  // characters kept

// Control characters (U+0000-U+001F, U+007F-U+009F) and the bidirectional
// controls (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069, which could make
// the title read as something else) dropped, at most 120 characters kept,
// white space trimmed, "Choose a folder" when nothing is left. The input is
// valid UTF-8 (it comes from a JSON text).
std::string sanitize_pick_title(const std::optional<std::string>& title);

// The chooser's answer read from its output: the first line that is not
// blank, trailing "/" and "\" removed (never the first character), kept
// when it is absolute and an existing folder (links followed).
std::optional<std::string> chosen_folder(std::string_view output, bool exit_ok);

// Shows the installed folder dialog and waits for it (no time-out).
std::optional<std::string> pick_folder(const std::optional<std::string>& title);

// One dialog at a time per window: a call while the window's dialog is
// open answers null at once (a dialog holds one of the window's call slots
// for as long as it stays open).
CommandAnswer pick_folder_command(platform::WindowHost& host, const platform::Invocation& call,
                                  const CommandArgs& args);

}  // namespace glimwade
