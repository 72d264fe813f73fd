#pragma once
// Open Recent: the engine's project list as a submenu of the File menu.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/task_runtime.h"
#include "platform/window_host.h"
#include "util/result.h"
#include "util/sync.h"

namespace glimwade {

// ---- Open Recent ------------------------------------------------------------------

inline constexpr const char* kRecentSubmenu = "file.recent";
inline constexpr size_t kRecentMax = 8;
inline constexpr size_t kRecentNameMax = 60;

namespace menu {

struct RecentEntry {
  std::string root;
  std::string name;
  bool operator==(const RecentEntry&) const = default;
};

struct RecentState {
  std::optional<std::vector<RecentEntry>> shown;  // none until the first successful poll
  std::optional<std::string> submenu;             // the Open Recent submenu's id
};

// The Open Recent state. `state` is held only to read or store, never while
// waiting for the main thread, so the click handler can always take it.
// `poll` serialises the polls: a poll holds it across compare, rebuild and
// store, so the labels shown and the list stored agree; the main thread never
// takes it.
struct Recent {
  PoisonMutex<RecentState> state;
  PoisonMutex<> poll;
};

}  // namespace menu

using menu::RecentEntry;

// A poll's working record.
struct RecentRecord {
  std::string root, name, last_opened;
};

std::optional<RecentRecord> recent_entry_from_project(const nlohmann::json& project);
void sort_recent_entries(std::vector<RecentRecord>& records);
// The list a reply body of /api/projects stands for; none when it is not JSON.
std::optional<std::vector<RecentEntry>> recent_entries_from_body(std::string_view body);

// Replaces the submenu's items by the entries ("recent.<i>"), or by the one
// disabled "No Recent Projects" when the list is empty.
Status rebuild_recent_menu(platform::WindowHost& host, const std::string& submenu,
                           const std::vector<RecentEntry>& entries);
// Compares with what is shown, rebuilds on a change and stores the list.
void apply_recent_entries(platform::WindowHost& host, const std::vector<RecentEntry>& entries);
// Blocking: GET /api/projects and apply the answer.
void poll_recent_projects(platform::WindowHost& host, uint16_t port);
// Starts a poll on the blocking pool when an engine runs (callers need not
// keep the task).
std::optional<platform::Task<void>> refresh_recent_projects(platform::WindowHost& host);

std::string open_recent_script(const RecentEntry& entry);

// What Open Recent holds while it has no entries.
platform::MenuNode recent_placeholder();

}  // namespace glimwade
