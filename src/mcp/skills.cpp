// Retiring the former product's skills, slash commands and prompts.
#include "mcp/skills.h"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include "util/files.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace glimwade::mcp {
namespace {

struct SkillRow {
  std::string base;
  std::string sub;
  bool folders;  // skill folders (else Markdown files)
};

std::vector<SkillRow> skill_rows(McpClient client, const McpHomes& homes) {
  switch (client) {
    case McpClient::ClaudeCode: {
      // claude_dir and codex_home override the default folders under home. Cursor's folders and
      // the .agents skills always sit under home.
      std::string base = homes.claude_dir.value_or(join_path(homes.home, ".claude"));
      return {{base, "skills", true}, {base, "commands", false}};
    }
    // Claude desktop has no skill folders, so nothing is retired for it.
    case McpClient::ClaudeDesktop: return {};
    case McpClient::Codex: {
      std::string base = homes.codex_home.value_or(join_path(homes.home, ".codex"));
      return {{base, "skills", true}, {base, "prompts", false}, {join_path(homes.home, ".agents"), "skills", true}};
    }
    case McpClient::Cursor: {
      std::string base = join_path(homes.home, ".cursor");
      return {{base, "skills", true}, {base, "commands", false}};
    }
  }
  return {};
}

std::string text_or_empty(const std::string& path) {
  auto t = read_file(path);
  // Unreadable or non-UTF-8 text counts as empty. is_former_skill then finds no "vorle" in it, so
  // such an item is not retired.
  if (!t || !is_valid_utf8(*t)) return "";
  return *t;
}

bool exists_no_follow(const std::string& path) {
  struct stat st;
  // Uses lstat so that a dangling symlink still counts as a taken name.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool is_former_skill(const std::string& stem, const std::string& text) {
  // The front matter is the text between the opening "---" and the next line that starts with
  // "---". Any "vorle" inside it, in any ASCII case, marks the item.
  if (starts_with(text, "---")) {
    auto close = text.find("\n---", 3);
    if (close != std::string::npos && ascii_lower(text.substr(3, close - 3)).find("vorle") != std::string::npos)
      return true;
  }
  std::string s = ascii_lower(stem);
  // For example, stem "VOR" with text that mentions "Vorle" is marked, while stem "notes" can be
  // marked only through its front matter.
  return (s == "vor" || s == "vorle") && ascii_lower(text).find("vorle") != std::string::npos;
}

Result<std::vector<std::string>> retire_former_skills(McpClient client, const McpHomes& homes) {
  std::vector<std::string> moved;
  for (const auto& row : skill_rows(client, homes)) {
    std::string folder = join_path(row.base, row.sub);
    // A folder that is missing or cannot be opened is skipped, not reported as an error.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    // Names are collected and the directory closed before any rename, so moving items cannot
    // disturb the readdir pass.
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* d = ::readdir(dir)) {
      std::string name = d->d_name;
      if (name != "." && name != "..") entries.emplace_back(name, d->d_type);
    }
    ::closedir(dir);
    for (const auto& [name, type] : entries) {
      std::string item = join_path(folder, name);
      unsigned char kind = type;
      // When the file system reports DT_UNKNOWN, lstat is asked instead. Anything that is neither
      // a directory nor a regular file becomes DT_LNK and is skipped below.
      if (kind == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(item.c_str(), &st) != 0) continue;
        kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      std::string stem, text;
      if (row.folders) {
        if (kind != DT_DIR) continue;
        stem = name;
        text = text_or_empty(join_path(item, "SKILL.md"));
      } else {
        if (kind != DT_REG || !ends_with(name, ".md")) continue;
        stem = name.substr(0, name.size() - 3);
        text = text_or_empty(item);
      }
      if (!is_former_skill(stem, text)) continue;
      // The backup folder is base/glimwade-backup/sub, created with mode 0700 the first time an
      // item needs it.
      std::string backup = join_path(join_path(row.base, "glimwade-backup"), row.sub);
      if (auto made = create_dir_all(backup, 0700); !made)
        return Err("cannot create " + utf8_lossy(backup) + ": " + made.error());
      std::string target = join_path(backup, name);
      // Existing names are not overwritten: "vor" goes to "vor.2", then "vor.3", and so on.
      for (int n = 2; exists_no_follow(target); ++n) target = join_path(backup, name + "." + std::to_string(n));
      // On a failure, items already moved stay in the backup folder.
      if (::rename(item.c_str(), target.c_str()) != 0)
        return Err("cannot move " + utf8_lossy(item) + ": " + last_os_error());
      moved.push_back(item);
    }
  }
  return moved;
}

}  // namespace glimwade::mcp
