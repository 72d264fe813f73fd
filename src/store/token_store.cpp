#include "store/token_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "util/files.h"
#include "util/text.h"

namespace glimwade {
namespace {

constexpr size_t kMaxToken = 4096;
constexpr size_t kMaxKey = 32;

bool is_valid_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKey) return false;
  for (char c : key)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// Reads to the end of input, but never more than `limit` bytes.
bool read_limited(int fd, size_t limit, std::string& out) {
  char buf[1024];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t r = ::read(fd, buf, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

int do_get(platform::KeychainEntry& entry, int out_fd) {
  auto got = entry.get_password();
  if (!got) return 3;
  if (!*got) return 1;
  const std::string& token = **got;
  if (!is_valid_token(token)) return 1;
  // Unbuffered: once written there is nothing left to flush.
  return write_all(out_fd, token) ? 0 : 3;
}

}  // namespace

bool is_valid_token(std::string_view text) {
  if (text.size() < 8 || text.size() > kMaxToken) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::string trim_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return std::string(text);
}

Result<std::unique_ptr<platform::KeychainEntry>> token_entry(platform::Keychain& keychain, const std::string& key) {
  return keychain.entry(std::string(kTokenService), key);
}

int run_token_store(const std::vector<std::string>& args, platform::Keychain& keychain, int in_fd, int out_fd) {
  if (args.size() != 3) return 2;
  const std::string& op = args[1];
  const std::string& key = args[2];
  if (!is_valid_key(key)) return 2;  // the key is checked before the operation
  if (op == "delete") {
    auto entry = token_entry(keychain, key);
    if (!entry) return 3;
    return (*entry)->delete_password() ? 0 : 3;
  }
  if (op == "get") {
    auto entry = token_entry(keychain, key);
    if (!entry) return 3;
    return do_get(**entry, out_fd);
  }
  if (op == "set") {
    std::string input;
    if (!read_limited(in_fd, kMaxToken + 1, input)) return 2;
    if (!is_valid_utf8(input)) return 2;
    std::string token = trim_line_ends(input);
    if (!is_valid_token(token)) return 2;
    auto entry = token_entry(keychain, key);
    if (!entry) return 3;
    return (*entry)->set_password(token) ? 0 : 3;
  }
  return 2;
}

int run_token_store(const std::vector<std::string>& args) {
  // Both standard streams are held for the whole operation, input first.
  flockfile(stdin);
  flockfile(stdout);
  int code = run_token_store(args, platform::Keychain::system(), STDIN_FILENO, STDOUT_FILENO);
  funlockfile(stdout);
  funlockfile(stdin);
  return code;
}

namespace {

// Puts /dev/null with the given mode on `target`.
void null_onto(int target, int mode) {
  int fd = ::open("/dev/null", mode | O_CLOEXEC);
  if (fd < 0 || fd == target) {
    if (fd == target) ::fcntl(fd, F_SETFD, 0);
    return;
  }
  ::dup2(fd, target);
  ::close(fd);
}

}  // namespace

int token_store_process(int argc, char** argv) {
  // A closed standard stream keeps its number taken by /dev/null opened the
  // wrong way round, so reads and writes still fail as they would, and the
  // keyring's connection can never land on it and receive the token.
  if (::fcntl(STDIN_FILENO, F_GETFD) < 0 && errno == EBADF) null_onto(STDIN_FILENO, O_WRONLY);
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) null_onto(STDOUT_FILENO, O_RDONLY);
  // Nothing of ours goes to standard error, and neither may anything the
  // keyring libraries would print there.
  null_onto(STDERR_FILENO, O_WRONLY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // A call that is not text is a bad call; it never reaches the store.
    if (!is_valid_utf8(argv[i])) return 2;
    args.emplace_back(argv[i]);
  }
  return run_token_store(args);
}

}  // namespace glimwade
