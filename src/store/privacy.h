#pragma once
// The two privacy choices (update checks, anonymous usage data) kept in
// privacy.json in the data folder, their commands, and forgetting the usage
// data when it is turned off.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

// Command answers written from fixed records keep the records' field order.
using OrderedJson = nlohmann::ordered_json;

struct PrivacyChoice {
  uint8_t v = 1;         // format version, always 1
  bool chosen = false;   // the user has chosen at least once
  bool updates = true;   // update checks allowed
  bool usage = true;     // anonymous usage data allowed
};

// Reads <data_dir>/privacy.json afresh. A missing, unreadable, non-UTF-8 or
// non-JSON file, or a value that is not a non-empty object, gives the
// defaults; a member that is not a boolean keeps its default. Never fails.
PrivacyChoice read_privacy_choice(const std::string& data_dir);

// {"v":1,"chosen":...,"updates":...,"usage":...} (compact, in this order).
std::string privacy_choice_json(const PrivacyChoice& choice);

// The command answer of a choice: the same object, fields in order; an error
// stays the error text.
Result<OrderedJson> reply_privacy_choice(const Result<PrivacyChoice>& choice);

// Command `get_privacy` (no arguments): the stored choice of the data folder.
// Fails only when the data folder cannot be resolved.
Result<OrderedJson> get_privacy(platform::WindowHost& host);

// Saves the choice in <data_dir>: the stored switches, each replaced by its
// argument when given, and chosen = true. privacy.json is replaced through
// "privacy.json.<pid>.tmp" (mode 0600, flushed before the rename). While usage
// is off (now or before) the usage data is forgotten afterwards; its failure
// is the answer although the choice is saved.
Result<PrivacyChoice> save_privacy_choice(const std::string& data_dir, std::optional<bool> updates,
                                          std::optional<bool> usage);

// Command `set_privacy`: args "updates" and "usage" (optional booleans; null
// or absent keeps the stored switch; another type is refused with the
// bridge's argument error). Answers the saved choice.
Result<OrderedJson> set_privacy(platform::WindowHost& host, const platform::Json& args);

// Adds a valid install-id to usage-delete-pending (once), then deletes
// usage-queue.jsonl, usage-days.json and install-id. When the list cannot be
// written the files stay and the error is answered.
Status forget_usage_data(const std::string& data_dir);

// A lower-case version-4 UUID: 36 characters, "-" at 8, 13, 18, 23, hex
// digits elsewhere, "4" at 14, one of "89ab" at 19.
bool is_valid_install_id(std::string_view text);

}  // namespace glimwade
