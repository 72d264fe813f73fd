// Unpacking the update package with libarchive (in the updater's module):
// only entries inside the package folder, no special files, links that stay
// inside it, permission bits without set-id bits.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether a symbolic link at `inner` (relative to the package folder) with
// this target stays inside the folder.
bool link_stays_inside(const std::string& inner, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  std::vector<std::string> stack;
  auto here = safe_components(inner);
  if (!here) return false;
  stack.assign(here->begin(), here->end());
  if (!stack.empty()) stack.pop_back();  // the link's own name
  size_t at = 0;
  while (at <= target.size()) {
    size_t slash = target.find('/', at);
    std::string part = target.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.push_back(part);
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return true;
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
      if (!target || !link_stays_inside(*inner, target))
        return Err("the update package holds a link that points outside its folder: " + shown);
    }
    if (hard) {
      auto hard_inner = inner_path(hard);
      if (!hard_inner || hard_inner->empty())
        return Err("the update package holds a link that points outside its folder: " + shown);
      archive_entry_copy_hardlink(entry, (dest + "/" + *hard_inner).c_str());
    }
    archive_entry_copy_pathname(entry, (inner->empty() ? dest : dest + "/" + *inner).c_str());
    // Only the permission bits travel: no set-id or sticky bits, no owner.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (inner->empty()) continue;  // the package folder itself: dest exists already
    r = archive_write_header(out.a, entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return Err("cannot unpack " + shown + ": " + archive_error_string(out.a));
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      while ((r = archive_read_data_block(in.a, &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.a, buf, size, offset) != ARCHIVE_OK)
          return Err("cannot unpack " + shown + ": " + archive_error_string(out.a));
      }
      if (r != ARCHIVE_EOF) return Err(std::string("the update package is damaged: ") + archive_error_string(in.a));
    }
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
      return Err("cannot unpack " + shown + ": " + archive_error_string(out.a));
    any = true;
  }
  if (archive_write_close(out.a) != ARCHIVE_OK)
    return Err(std::string("cannot unpack the update: ") + archive_error_string(out.a));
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
