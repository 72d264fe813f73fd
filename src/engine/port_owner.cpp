// The owner of a listening loopback port: the kernel's listeners of the
// port, the ones a connection reaches, and their processes or uid.
#include "engine/port_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "util/files.h"
#include "util/text.h"

namespace glimwade {
namespace {

using platform::TcpListener;

// The process group of a process from /proc/<pid>/stat (after the name).
std::optional<pid_t> process_group(const std::string& pid) {
  auto stat = read_file("/proc/" + pid + "/stat");
  if (!stat) return std::nullopt;
  // Searched from the end because the process name in parentheses may itself hold ')' or spaces;
  // state, parent and group follow the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0;
  // Example: ") S 1 1234 ..." gives group 1234.
  if (!(rest >> state >> ppid >> pgrp)) return std::nullopt;
  return static_cast<pid_t>(pgrp);
}

bool all_digits(const char* s) {
  // An empty name is not a number.
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Adds the socket inodes among one process's descriptors.
void add_socket_inodes(const std::string& pid, std::set<uint64_t>& out) {
  std::string fd_dir = "/proc/" + pid + "/fd";
  DIR* fds = opendir(fd_dir.c_str());
  if (!fds) return;
  while (dirent* f = readdir(fds)) {
    // Skips "." and "..".
    if (!all_digits(f->d_name)) continue;
    char target[128];
    // readlink does not add a terminator; one byte is kept free for it, and longer targets come
    // back cut and then fail the form check.
    ssize_t n = readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    std::string_view t(target, size_t(n));
    constexpr std::string_view prefix = "socket:[";
    // Only links of the form "socket:[12345]" are taken; other descriptors are skipped.
    if (t.substr(0, prefix.size()) != prefix || t.back() != ']') continue;
    std::string digits(t.substr(prefix.size(), t.size() - prefix.size() - 1));
    char* end = nullptr;
    unsigned long long ino = std::strtoull(digits.c_str(), &end, 10);
    // The inode counts only when every digit was consumed.
    if (end && !*end) out.insert(ino);
  }
  closedir(fds);
}

LoopbackTarget v4(const char* text) {
  LoopbackTarget t;
  t.family = AF_INET;
  inet_pton(AF_INET, text, t.address.data());
  return t;
}

LoopbackTarget v6(const char* text) {
  LoopbackTarget t;
  t.family = AF_INET6;
  inet_pton(AF_INET6, text, t.address.data());
  return t;
}

bool is_zero(const uint8_t* bytes, size_t n) {
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

// ::ffff:a.b.c.d, the form an IPv4 address takes on an IPv6 socket.
bool is_mapped(const std::array<uint8_t, 16>& a) {
  // The first ten bytes are zero and the next two are 0xff.
  return is_zero(a.data(), 10) && a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

LoopbackTarget engine_host_target() { return v4("127.0.0.1"); }

std::vector<LoopbackTarget> loopback_targets(const platform::Url& url) {
  switch (url.host_kind) {
    case platform::HostKind::Domain:
      // localhost, in any case, stands for both loopback families.
      if (ascii_lower(url.host) == "localhost") return {v4("127.0.0.1"), v6("::1")};
      return {};
    case platform::HostKind::Ipv4:
      // Any address in 127/8 is a loopback target.
      if (starts_with(url.host, "127.")) return {v4(url.host.c_str())};
      return {};
    case platform::HostKind::Ipv6:
      if (url.host_name() == "::1") return {v6("::1")};
      return {};
    default:
      return {};
  }
}

bool reaches(const LoopbackTarget& target, const TcpListener& l) {
  const auto& a = l.address;
  if (target.family == AF_INET) {
    if (l.family == AF_INET) return is_zero(a.data(), 4) || std::memcmp(a.data(), target.address.data(), 4) == 0;
    if (l.family != AF_INET6) return false;
    // The IPv6 wildcard also takes IPv4 connections unless the socket is v6-only.
    if (is_zero(a.data(), 16)) return !l.v6only;
    return is_mapped(a) && (is_zero(a.data() + 12, 4) || std::memcmp(a.data() + 12, target.address.data(), 4) == 0);
  }
  // An IPv6 target is reached by the IPv6 wildcard or the exact address.
  if (target.family == AF_INET6 && l.family == AF_INET6) return is_zero(a.data(), 16) || a == target.address;
  return false;
}

std::vector<TcpListener> reachable(const std::vector<TcpListener>& listeners,
                                   const std::vector<LoopbackTarget>& targets) {
  std::vector<TcpListener> out;
  for (const auto& l : listeners)
    if (std::any_of(targets.begin(), targets.end(), [&](const LoopbackTarget& t) { return reaches(t, l); }))
      out.push_back(l);
  return out;
}

std::set<uint64_t> group_socket_inodes(pid_t pgid) {
  std::set<uint64_t> out;
  // Walks every process in /proc, so it costs a read per process.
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

Result<PortOwner> port_owner(uint16_t port, pid_t pgid) {
  auto all = platform::tcp_listeners(port);
  if (!all) return Err(all.error());
  const auto listeners = reachable(*all, {engine_host_target()});
  if (listeners.empty()) return PortOwner::Nobody;
  // Another account's socket needs no look at the processes.
  for (const auto& l : listeners)
    if (l.uid != geteuid()) return PortOwner::Other;
  // True when every reachable listener's inode is in the set; an empty set never holds any.
  auto held_by = [&](const std::set<uint64_t>& inodes) {
    return std::all_of(listeners.begin(), listeners.end(),
                       [&](const TcpListener& l) { return inodes.count(l.inode) > 0; });
  };
  // The group's leader (the engine itself) usually holds the listener: its
  // descriptors first, the whole group only when that does not settle it.
  std::set<uint64_t> leader;
  // Read only when pgid is really its own group's leader; otherwise `leader` stays empty.
  if (auto group = process_group(std::to_string(pgid)); group && *group == pgid)
    add_socket_inodes(std::to_string(pgid), leader);
  // The whole group is scanned only when the leader's descriptors do not hold every listener.
  if (held_by(leader) || held_by(group_socket_inodes(pgid))) return PortOwner::Group;
  return PortOwner::Other;
}

bool all_held_by(const std::vector<TcpListener>& listeners, uid_t uid) {
  // An empty list is false, so a port with nothing listening gives no rights.
  return !listeners.empty() &&
         std::all_of(listeners.begin(), listeners.end(), [uid](const TcpListener& l) { return l.uid == uid; });
}

bool held_by_this_user(const platform::Url& url) {
  if (!url.port) return false;
  auto targets = loopback_targets(url);
  if (targets.empty()) return false;
  auto all = platform::tcp_listeners(*url.port);
  // A failure to list the listeners counts as not held.
  return all && all_held_by(reachable(*all, targets), geteuid());
}

}  // namespace glimwade
