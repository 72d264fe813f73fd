// Unpacking the update package with libarchive (in the updater's module):
// only entries inside the package folder, no special files, links that stay
// inside it, permission bits without set-id bits.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "update/install.h"
#include "update/libs/libs.h"
#include "util/files.h"
#include "util/sys_error.h"

namespace glimwade::update::libs {
namespace {

// The components of a relative path; none for "..", empty components are
// dropped and "." is skipped.
std::optional<std::vector<std::string>> safe_components(const std::string& path) {
  if (path.empty() || path[0] == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return parts;
}

// An entry's path inside the package folder (without "GlimWade/"), or none.
std::optional<std::string> inner_path(const char* raw) {
  if (!raw) return std::nullopt;
  auto parts = safe_components(raw);
  if (!parts || parts->empty() || (*parts)[0] != kPackageFolder) return std::nullopt;
  std::string out;
  for (size_t i = 1; i < parts->size(); ++i) out += (out.empty() ? "" : "/") + (*parts)[i];
  return out;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return parts;
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The symbolic links unpacked so far: path inside the package folder -> target.
using Links = std::map<std::string, std::string>;

// Follows `path` (relative to the package folder) component by component,
// through the links in `links`, as the system would once they are on disk.
// Answers the components of where it leads, or none when it leaves the
// folder (an absolute target, ".." above the top) or loops.
std::optional<std::vector<std::string>> resolve_inside(const Links& links, const std::string& path) {
  std::vector<std::string> at;
  std::deque<std::string> todo;
  for (auto& part : split_path(path)) todo.push_back(std::move(part));
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    auto link = links.find(join_parts(at));
    if (link == links.end()) continue;
    if (++hops > 40 || link->second.empty() || link->second[0] == '/') return std::nullopt;
    at.pop_back();  // the link's target takes its place, from the link's folder
    auto target = split_path(link->second);
    todo.insert(todo.begin(), target.begin(), target.end());
  }
  return at;
}

// Whether the link at `inner` stays inside the folder, read through `links`.
bool link_stays_inside(const Links& links, const std::string& inner, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  auto parent = split_path(inner);
  parent.pop_back();
  std::string path = join_parts(parent);
  return resolve_inside(links, path.empty() ? target : path + "/" + target).has_value();
}

// The system's text for the last failure of `a` when it has one, else the
// library's own.
std::string archive_failure(archive* a) {
  int e = archive_errno(a);
  if (e > 0) return os_error_text(e);
  const char* text = archive_error_string(a);
  return text ? text : "unknown failure";
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct WriteDisk {
  archive* a = archive_write_disk_new();
  ~WriteDisk() { archive_write_free(a); }
};

Status unpack_into(const std::string& archive_path, const std::string& dest) {
  ReadArchive in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  WriteDisk out;
  // Entries are rewritten to absolute paths under dest after the checks
  // below, so the library's own absolute-path refusal cannot be used.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return Err(std::string("cannot open the update package: ") + archive_error_string(in.a));
  bool any = false;
  Links links;
  std::vector<std::string> shown_links;  // in the order unpacked
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return Err(std::string("the update package is damaged: ") + archive_error_string(in.a));
    const char* raw = archive_entry_pathname(entry);
    const std::string shown = raw ? raw : "";
    auto inner = inner_path(raw);
    if (!inner) return Err("the update package holds an entry outside its folder: " + shown);
    const mode_t type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return Err("the update package holds a special file: " + shown);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(links, *inner, target))
        return Err("the update package holds a link that points outside its folder: " + shown);
      links[*inner] = target;
      shown_links.push_back(*inner);
    }
    if (hard) {
      auto hard_inner = inner_path(hard);
      if (!hard_inner || hard_inner->empty() || !resolve_inside(links, *hard_inner))
        return Err("the update package holds a link that points outside its folder: " + shown);
      archive_entry_copy_hardlink(entry, (dest + "/" + *hard_inner).c_str());
    }
    archive_entry_copy_pathname(entry, (inner->empty() ? dest : dest + "/" + *inner).c_str());
    // Only the permission bits travel: no set-id or sticky bits, no owner.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (inner->empty()) continue;  // the package folder itself: dest exists already
    r = archive_write_header(out.a, entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return Err("cannot unpack " + shown + ": " + archive_failure(out.a));
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      while ((r = archive_read_data_block(in.a, &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.a, buf, size, offset) != ARCHIVE_OK)
          return Err("cannot unpack " + shown + ": " + archive_failure(out.a));
      }
      if (r != ARCHIVE_EOF) return Err(std::string("the update package is damaged: ") + archive_error_string(in.a));
    }
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
      return Err("cannot unpack " + shown + ": " + archive_failure(out.a));
    any = true;
  }
  if (archive_write_close(out.a) != ARCHIVE_OK)
    return Err("cannot unpack the update: " + archive_failure(out.a));
  // A link unpacked later may change where an earlier one leads: every link
  // is read again through all of them.
  for (const auto& inner : shown_links)
    if (!link_stays_inside(links, inner, links[inner]))
      return Err("the update package holds a link that points outside its folder: " + std::string(kPackageFolder) +
                 "/" + inner);
  if (!any || !is_app_folder(dest)) return Err("the update package holds no GlimWade program");
  return {};
}

}  // namespace

Status unpack_package(const std::string& archive, const std::string& dest) {
  if (::mkdir(dest.c_str(), 0755) != 0) return Err("cannot make the folder " + dest + ": " + last_os_error());
  auto s = unpack_into(archive, dest);
  if (!s) (void)remove_tree(dest);
  return s;
}

}  // namespace glimwade::update::libs
