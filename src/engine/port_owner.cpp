// The owner of a listening loopback port, read from /proc.
#include "engine/port_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "util/files.h"

namespace glimwade {
namespace {

constexpr std::string_view kListenState = "0A";

std::optional<std::string> read_text(const std::string& path) {
  auto r = read_file(path);
  if (!r) return std::nullopt;
  return *r;
}

// The process group of a process from /proc/<pid>/stat (after the name).
std::optional<pid_t> process_group(const std::string& pid) {
  auto stat = read_text("/proc/" + pid + "/stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp)) return std::nullopt;
  return static_cast<pid_t>(pgrp);
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

std::vector<uint64_t> listening_inodes(std::string_view table, uint16_t port) {
  std::vector<uint64_t> out;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (st != kListenState) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    unsigned long p = std::strtoul(local.c_str() + colon + 1, &end, 16);
    if (!end || *end || p != port) continue;
    char* iend = nullptr;
    unsigned long long ino = std::strtoull(inode.c_str(), &iend, 10);
    if (!iend || *iend || ino == 0) continue;
    out.push_back(ino);
  }
  return out;
}

// Adds the socket inodes among one process's descriptors.
static void add_socket_inodes(const std::string& pid, std::set<uint64_t>& out) {
  std::string fd_dir = "/proc/" + pid + "/fd";
  DIR* fds = opendir(fd_dir.c_str());
  if (!fds) return;
  while (dirent* f = readdir(fds)) {
    if (!all_digits(f->d_name)) continue;
    char target[128];
    ssize_t n = readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    std::string_view t(target, size_t(n));
    constexpr std::string_view prefix = "socket:[";
    if (t.substr(0, prefix.size()) != prefix || t.back() != ']') continue;
    std::string digits(t.substr(prefix.size(), t.size() - prefix.size() - 1));
    char* end = nullptr;
    unsigned long long ino = std::strtoull(digits.c_str(), &end, 10);
    if (end && !*end) out.insert(ino);
  }
  closedir(fds);
}

std::set<uint64_t> group_socket_inodes(pid_t pgid) {
  std::set<uint64_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    if (!all_digits(e->d_name)) continue;
    auto group = process_group(e->d_name);
    if (!group || *group != pgid) continue;
    add_socket_inodes(e->d_name, out);
  }
  closedir(proc);
  return out;
}

PortOwner port_owner(uint16_t port, pid_t pgid) {
  std::vector<uint64_t> listeners;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto text = read_text(table))
      for (uint64_t ino : listening_inodes(*text, port)) listeners.push_back(ino);
  }
  if (listeners.empty()) return PortOwner::Nobody;
  // The group's leader (the engine itself) usually holds the listener: its
  // descriptors first, the whole group only when that does not settle it.
  auto held_by = [&](const std::set<uint64_t>& inodes) {
    for (uint64_t ino : listeners)
      if (!inodes.count(ino)) return false;
    return true;
  };
  std::set<uint64_t> leader;
  if (auto group = process_group(std::to_string(pgid)); group && *group == pgid)
    add_socket_inodes(std::to_string(pgid), leader);
  if (held_by(leader)) return PortOwner::Group;
  auto mine = group_socket_inodes(pgid);
  for (uint64_t ino : listeners)
    if (!mine.count(ino)) return PortOwner::Other;
  return PortOwner::Group;
}

}  // namespace glimwade
