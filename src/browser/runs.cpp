// The runs of the engine's browser script: the command, the check and its
// JSON answer, the install with its progress lines, the install slot and the
// install's failure message.
#include "browser/runs.h"

#include <cerrno>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/browser_status.h"
#include "engine/app_state.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace glimwade {

// ---- The install slot -----------------------------------------------------------

PoisonMutex<BrowserInstallSlot>& browser_install_slot() {
  static auto* slot = new PoisonMutex<BrowserInstallSlot>();  // lives until the process ends
  return *slot;
}

void clear_browser_install_slot() {
  auto g = browser_install_slot().lock();
  if (!g.poisoned()) g->active = false;
}

// ---- Lines ------------------------------------------------------------------------

void LineSplitter::feed(std::string_view bytes) {
  pending_.append(bytes);
  size_t start = 0;
  for (;;) {
    size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    size_t end = nl;
    if (end > start && pending_[end - 1] == '\r') --end;
    on_line_(utf8_lossy(std::string_view(pending_).substr(start, end - start)));
    start = nl + 1;
  }
  pending_.erase(0, start);
}

void LineSplitter::finish() {
  if (pending_.empty()) return;
  std::string last;
  last.swap(pending_);
  if (!last.empty() && last.back() == '\r') last.pop_back();
  on_line_(utf8_lossy(last));
}

namespace {

// Reads both pipes at once until each has ended (or failed), handing the
// lines on as they come. Both pipes are closed on return.
void pump_pipes(platform::Fd& out, platform::Fd& err, LineSplitter& out_lines, LineSplitter& err_lines) {
  (void)platform::pump_pipes(out, err, [&](bool from_err, std::string_view bytes) {
    (from_err ? err_lines : out_lines).feed(bytes);
  });
  out.reset();
  err.reset();
  out_lines.finish();
  err_lines.finish();
}

// The text after the leading white space.
std::string_view after_leading_space(std::string_view line) {
  std::string_view trimmed = trim_unicode(line);
  if (trimmed.empty()) return trimmed;
  return line.substr(static_cast<size_t>(trimmed.data() - line.data()));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// ---- The command --------------------------------------------------------------------

platform::Command browser_script_command(const EnginePaths& paths, platform::WindowHost& host,
                                         std::string_view mode) {
  platform::Command cmd;
  cmd.program = paths.node;
  cmd.args = {paths.sidecar + "/browser.mjs", std::string(mode), paths.root};
  cmd.cwd = paths.root;
  cmd.env_set["PATH"] = node_search_path(paths.shim_dir, host.home_dir());
  cmd.env_set["NO_COLOR"] = "1";
  cmd.own_process_group = true;
  return cmd;
}

// ---- The check ----------------------------------------------------------------------

Result<platform::Json> read_browser_check_output(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  const std::string out = utf8_lossy(stdout_bytes);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = out.find('\n', start);
    std::string_view line = std::string_view(out).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view text = after_leading_space(*it);
    if (text.empty() || text.front() != '{') continue;
    // Only the last such line counts: a broken one is not passed over.
    auto value = platform::Json::parse(text, nullptr, false);
    if (!value.is_discarded()) return value;
    break;
  }
  const std::string err = utf8_lossy(stderr_bytes);
  return Err("Chromium check failed: " + std::string(first_chars(trim_unicode(err), 400)));
}

namespace {

// Starts browser.mjs in the given mode with both output streams piped.
Result<platform::Child> spawn_browser_script(platform::WindowHost& host, const char* mode) {
  auto paths = engine_paths(host);
  if (!paths) return Err(paths.error());
  platform::Command cmd = browser_script_command(*paths, host, mode);
  cmd.stdin_ = platform::Stdio::null();
  cmd.stdout_ = platform::Stdio::pipe();
  cmd.stderr_ = platform::Stdio::pipe();
  auto spawned = platform::spawn(cmd);
  if (!spawned) return Err("cannot run Node: " + spawned.error());
  return std::move(*spawned);
}

}  // namespace

Result<platform::Json> run_browser_check(platform::WindowHost& host) {
  auto spawned = spawn_browser_script(host, "check");
  if (!spawned) return Err(spawned.error());
  platform::Child child = std::move(*spawned);
  ChildGroupRegistration registration = add_child_group(child);

  std::string out, err;
  Status read = platform::read_pipes(child.stdout_pipe, child.stderr_pipe, out, err);
  auto status = child.wait();
  if (!status) return Err("cannot run Node: " + status.error());
  if (!read) return Err("cannot run Node: " + read.error());
  return read_browser_check_output(out, err);
}

// ---- The install ----------------------------------------------------------------------

std::string browser_install_failure(const platform::ExitStatus& status, const std::vector<std::string>& error_lines) {
  const std::string exit_text = platform::describe_exit(status);
  std::string all;
  for (size_t i = 0; i < error_lines.size(); ++i) {
    if (i) all += '\n';
    all += error_lines[i];
  }

  std::string server_code;
  static constexpr std::string_view kServerCode = "server returned code ";
  if (size_t at = all.find(kServerCode); at != std::string::npos)
    for (size_t i = at + kServerCode.size(); i < all.size() && all[i] >= '0' && all[i] <= '9'; ++i)
      server_code += all[i];

  std::string summary;
  if (contains(all, "ENOSPC")) {
    summary = "There is not enough free disk space for the browser (about 100 MB). Free some space, then try again.";
  } else if (contains(all, "ENOTFOUND") || contains(all, "EAI_AGAIN") || contains(all, "ENETUNREACH") ||
             contains(all, "ECONNREFUSED") || contains(all, "ETIMEDOUT") || contains(all, "EHOSTUNREACH")) {
    summary = "GlimWade could not reach the download server. Check the internet connection, then try again.";
  } else if (!server_code.empty()) {
    summary = "The download server answered with error " + server_code + ". Try again later.";
  } else if (contains(all, "server closed connection") || contains(all, "ECONNRESET") ||
             contains(all, "socket hang up")) {
    summary = "The connection dropped during the download. Try again.";
  } else {
    summary = "The browser download did not finish. Try again.";
  }

  std::string_view detail;
  bool found = false;
  for (const auto& line : error_lines) {
    std::string_view t = trim_unicode(line);
    if (starts_with(t, "Error:") && !starts_with(t, "Error: Download failure")) {
      detail = t;
      found = true;
      break;
    }
  }
  if (!found)
    for (const auto& line : error_lines) {
      std::string_view t = trim_unicode(line);
      if (!t.empty() && !starts_with(t, "at ")) {
        detail = t;
        break;
      }
    }

  const std::string message =
      summary + "\nThe Chromium download failed (" + exit_text + "). " + std::string(first_chars(detail, 300));
  return std::string(trim_unicode(message));
}

Status run_browser_install(platform::WindowHost& host, const BrowserProgress& progress) {
  auto spawned = spawn_browser_script(host, "install");
  if (!spawned) return Err(spawned.error());
  platform::Child child = std::move(*spawned);
  ChildGroupRegistration registration = add_child_group(child);
  {
    auto slot = browser_install_slot().lock();
    if (!slot.poisoned()) *slot = BrowserInstallSlot{true, child.pid(), false};
  }
  // Declared after the registration, so the slot is cleared first and the
  // group released after it, whichever way the run ends.
  struct SlotClearer {
    ~SlotClearer() { clear_browser_install_slot(); }
  } slot_clearer;

  // Lines whose bytes are not all UTF-8 are passed on with the bad bytes
  // replaced; reading goes on, so the script never meets a closed pipe.
  LineSplitter out_lines([&](std::string line) {
    host.emit_event(kChromiumProgressEvent, platform::Json(line));
    if (progress) progress(line);
  });
  std::vector<std::string> error_lines;
  LineSplitter err_lines([&](std::string line) { error_lines.push_back(std::move(line)); });
  pump_pipes(child.stdout_pipe, child.stderr_pipe, out_lines, err_lines);

  // Wait for the end without collecting the script: until the slot is
  // read and cleared its pid stays taken, so a cancel can never signal a
  // group id that was handed to somebody else meanwhile.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  bool canceled = false;
  {
    auto slot = browser_install_slot().lock();
    if (!slot.poisoned()) {
      canceled = slot->canceled;
      slot->active = false;
    }
  }
  auto status = child.wait();
  if (!status) return Err(status.error());
  if (canceled) return Err(kBrowserDownloadCanceled);
  if (status->success()) return {};
  return Err(browser_install_failure(*status, error_lines));
}

}  // namespace glimwade
