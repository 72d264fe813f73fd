#include "engine/diagnostics.h"
#include "engine/launch.h"

#include "util/unicode_words.h"

#include <array>
#include <exception>
#include <thread>
#include <vector>

#include "engine/app_state.h"
#include "build_config.h"
#include "store/data_home.h"
#include "engine/engine.h"
#include "store/privacy.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timings.h"

namespace glimwade {
namespace {

constexpr const char* kSecret = "<secret>";
constexpr const char* kSiteAddress = "<site address>";
constexpr const char* kSite = "<site>";
constexpr int kLogLines = 20;

// The published fixed beginnings of vendor tokens, tried in this order
// (longer, more specific prefixes before the shorter ones they share).
constexpr std::array<std::string_view, 17> kTokenPrefixes = {
    "sk-ant-", "sk-proj-", "github_pat_", "sk-", "ghp_", "gho_", "ghu_", "ghs_", "ghr_",
    "glpat-",  "xoxb-",    "xoxp-",       "xoxa-", "xoxc-", "AIza", "AKIA", "hf_",
};
constexpr size_t kMinTokenRun = 16;

constexpr std::array<std::string_view, 14> kSensitiveWords = {
    "key",    "pwd",    "pat",    "auth",     "token",      "secret",      "passwd",
    "cookie", "bearer", "apikey", "password", "credential", "credentials", "authorization",
};
constexpr std::array<std::string_view, 4> kSensitiveEndings = {"apikey", "accesstoken", "authtoken",
                                                               "secretkey"};

// Last labels that name files, not sites.
constexpr std::array<std::string_view, 34> kFileEndings = {
    "js",   "mjs",  "cjs",  "ts",   "mts",   "tsx", "jsx", "json", "html", "htm",  "css",  "log",
    "png",  "jpg",  "jpeg", "gif",  "svg",   "webp", "avif", "ico", "woff", "woff2", "ttf", "otf",
    "rs",   "md",   "txt",  "astro", "map",  "toml", "yml", "yaml", "lock", "node",
};

constexpr std::array<std::string_view, 4> kSiteFolders = {"captures", "sites", "kits", "vors"};

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  for (auto w : list)
    if (s == w) return true;
  return false;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_token_run_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

bool is_separator(std::string_view ch) {
  if (ch.size() == 1) {
    switch (ch[0]) {
      case '"': case '\'': case '`': case '<': case '>': case '(': case ')':
      case '{': case '}': case ',': case ';': case '|':
        return true;
      default:
        break;
    }
  }
  return trim_unicode(ch).empty();
}

// ---- One token ----------------------------------------------------------------

// Stage 1: vendor tokens at word starts become "<secret>".
std::string mask_vendor_tokens(std::string_view token) {
  std::string out;
  size_t i = 0;
  while (i < token.size()) {
    bool boundary = i == 0 || !is_token_run_char(token[i - 1]);
    bool replaced = false;
    if (boundary) {
      for (auto prefix : kTokenPrefixes) {
        if (token.substr(i, prefix.size()) != prefix) continue;
        size_t j = i + prefix.size();
        while (j < token.size() && is_token_run_char(token[j])) ++j;
        if (j - (i + prefix.size()) < kMinTokenRun) continue;
        out += kSecret;
        i = j;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += token[i++];
  }
  return out;
}

// Stage 2: the values of sensitive key=value and key:value pairs.
std::string mask_key_values(std::string_view word) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t sep = word.find_first_of(":=", pos);
    if (sep == std::string_view::npos) {
      out.append(word.substr(pos));
      return out;
    }
    std::string_view head = word.substr(pos, sep - pos);
    size_t cut = head.find_last_of("?&;,/");
    std::string_view key = cut == std::string_view::npos ? head : head.substr(cut + 1);
    size_t value_end = word.find_first_of("&,;", sep + 1);
    if (value_end == std::string_view::npos) value_end = word.size();
    std::string_view value = word.substr(sep + 1, value_end - sep - 1);
    out.append(head);
    out += word[sep];
    if (!value.empty() && value[0] != '/' && value[0] != '\\' && is_sensitive_key(key)) {
      out += kSecret;
      pos = value_end;
    } else {
      pos = sep + 1;
    }
  }
}

std::vector<std::string_view> split_all(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      parts.push_back(s.substr(pos));
      return parts;
    }
    parts.push_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
}

std::string apply_path_rule(std::string_view w) {
  bool has_slash = w.find('/') != std::string_view::npos;
  if (!has_slash && w.find('\\') == std::string_view::npos) return std::string(w);
  char sep = has_slash ? '/' : '\\';
  auto parts = split_all(w, sep);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    std::string_view p = parts[i];
    if (i > 0 && one_of(parts[i - 1], kSiteFolders) && !p.empty()) out += kSite;
    else if (looks_like_site_address(p)) out += kSiteAddress;
    else out.append(p);
  }
  return out;
}

// Stage 3: the whole word as an address, a site name or a path.
std::string classify_word(std::string_view w) {
  size_t scheme = w.find("://");
  if (scheme != std::string_view::npos) {
    size_t start = scheme + 3;
    std::string_view rest = w.substr(start);
    size_t at = rest.rfind('@');
    std::string_view host = at == std::string_view::npos ? rest : rest.substr(at + 1);
    host = host.substr(0, host.find_first_of("/?#"));
    if (!is_local_host(host)) return kSiteAddress;
    // A local address stays, but never with a user name or password in it.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    size_t user_end = authority.rfind('@');
    if (user_end == std::string_view::npos || user_end == 0) return std::string(w);
    std::string out(w.substr(0, start));
    out += kSecret;
    out.append(w.substr(start + user_end));
    return out;
  }
  if (w.size() >= 5 && ascii_lower(w.substr(0, 4)) == "www.") return kSiteAddress;
  if (!w.empty() && (w[0] == '/' || w[0] == '~')) return apply_path_rule(w);
  if (looks_like_site_address(w)) return kSiteAddress;
  return apply_path_rule(w);
}

struct MaskState {
  std::string current;
  std::optional<std::string> previous;
  bool pending = false;
  std::string out;
};

void mask_token(MaskState& st) {
  if (st.current.empty()) return;
  const std::string& token = st.current;
  std::string lower = ascii_lower(token);
  bool keyword = lower == "bearer" || lower == "basic";

  if (st.pending) {
    if (keyword) {
      st.out += token;
    } else {
      // "<secret>" in the input splits into the word "secret": keep it.
      st.out += token == "secret" ? token : std::string(kSecret);
      st.pending = false;
    }
  } else {
    bool next = false;
    if (keyword) {
      next = true;
    } else if (token == "=" || token == ":") {
      next = st.previous && is_sensitive_key(*st.previous);
    } else {
      bool decided = false;
      size_t end = token.find_last_not_of(":=");
      if (end != token.size() - 1) {
        std::string_view rest = std::string_view(token).substr(0, end == std::string::npos ? 0 : end + 1);
        if (!rest.empty() && is_sensitive_key(rest)) {
          next = true;
          decided = true;
        }
      }
      if (!decided && token.size() >= 2 && starts_with(token, "--")) next = is_sensitive_key(token);
    }
    st.out += classify_word(mask_key_values(mask_vendor_tokens(token)));
    st.pending = next;
  }
  st.previous = token;
  st.current.clear();
}

std::string system_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}


}  // namespace

// ---- Key, host and site tests ---------------------------------------------------

bool is_sensitive_key(std::string_view key) {
  while (!key.empty() && key[0] == '-') key.remove_prefix(1);
  std::string lower = ascii_lower(key);
  size_t cut = lower.find_last_of("_-.");
  std::string_view part = std::string_view(lower);
  if (cut != std::string::npos) part = part.substr(cut + 1);
  if (one_of(part, kSensitiveWords)) return true;
  for (auto ending : kSensitiveEndings)
    if (ends_with(part, ending)) return true;
  return false;
}

bool is_local_host(std::string_view host) {
  bool bracketed = !host.empty() && host[0] == '[';
  while (!host.empty() && host[0] == '[') host.remove_prefix(1);
  host = host.substr(0, host.find(']'));
  if (!bracketed) host = host.substr(0, host.find(':'));
  return host == "::1" || host == "0.0.0.0" || ascii_lower(host) == "localhost" || starts_with(host, "127.");
}

bool looks_like_site_address(std::string_view word) {
  size_t at = word.rfind('@');
  std::string_view s = at == std::string_view::npos ? word : word.substr(at + 1);
  s = s.substr(0, s.find_first_of("/?#"));
  s = s.substr(0, s.find(':'));
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || is_local_host(s)) return false;

  auto labels = split_all(s, '.');
  if (labels.size() < 2) return false;
  for (auto l : labels)
    if (l.empty()) return false;

  if (labels.size() == 4) {
    bool dotted_quad = true;
    for (auto l : labels) {
      if (l.size() > 3) dotted_quad = false;
      for (char c : l)
        if (!is_ascii_digit(c)) dotted_quad = false;
    }
    if (dotted_quad) return true;
  }
  for (auto l : labels)
    for (char c : l)
      if (!is_ascii_alnum(c) && c != '-') return false;
  std::string_view last = labels.back();
  if (last.size() < 2 || last.size() > 24) return false;
  for (char c : last)
    if (!is_ascii_alpha(c)) return false;
  if (one_of(last, kFileEndings)) return false;
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

// ---- The filters -----------------------------------------------------------------

std::string shorten_home(std::string_view text, const std::optional<std::string>& home) {
  if (!home) return std::string(text);
  std::string_view h = *home;
  while (!h.empty() && (h.back() == '/' || h.back() == '\\')) h.remove_suffix(1);
  if (h.size() < 2) return std::string(text);
  auto name_char = [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; };
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t found = text.find(h, pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    size_t after = found + h.size();
    if (after == text.size() || !name_char(text[after])) out += "~";
    else out.append(h);
    pos = after;
  }
  out.append(text.substr(pos));
  return out;
}

std::string mask_text(std::string_view text) {
  MaskState st;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string_view ch = text.substr(i, n);
    if (is_separator(ch)) {
      mask_token(st);
      if (ch == "\n") st.pending = false;
      st.out.append(ch);
    } else {
      st.current.append(ch);
    }
    i += n;
  }
  mask_token(st);
  return std::move(st.out);
}

// Replaces `what` in any ASCII letter case.
std::string replace_all_ignoring_case(std::string_view text, std::string_view what, std::string_view with) {
  if (what.empty()) return std::string(text);
  const std::string lower_text = ascii_lower(text), lower_what = ascii_lower(what);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = lower_text.find(lower_what, pos);
    if (hit == std::string::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string mask_secrets(std::string_view text, const std::optional<std::string>& home,
                         const std::optional<std::string>& person_key) {
  std::vector<std::string> keys;
  if (person_key) keys.push_back(*person_key);
  return mask_secrets(text, home, keys);
}

std::string mask_secrets(std::string_view text, const std::optional<std::string>& home,
                         const std::vector<std::string>& person_keys) {
  std::string keyless(text);
  for (const auto& key : person_keys) keyless = replace_all_ignoring_case(keyless, key, kSecret);
  return mask_text(shorten_home(keyless, home));
}

bool update_feed_usable(std::string_view feed) { return starts_with(feed, "https://") && feed.size() <= 512; }

// ---- The report ------------------------------------------------------------------

std::string diagnostic_report(const DiagnosticValues& v) {
  auto on_off = [](bool b) { return b ? "on" : "off"; };
  std::string log_part = trim_unicode(v.log_tail).empty() ? std::string("(empty)") : v.log_tail;
  std::string out = "GlimWade diagnostic info\n";
  out += "Version: " + v.version + "\n";
  out += "System: linux " + system_arch() + "\n";
  out += "Engine: " + v.engine + "\n";
  out += std::string("Update feed: ") + (v.update_feed ? "yes" : "no") + "\n";
  out += std::string("Check for updates: ") + on_off(v.check_updates) + "\n";
  out += std::string("Share usage data: ") + on_off(v.share_usage) + "\n";
  out += "\nEngine log, last " + std::to_string(kLogLines) + " lines:\n";
  out += log_part + "\n";
  return out;
}

std::string diagnostic_text(platform::WindowHost& host) {
  DiagnosticValues v;
  v.version = host.app_version();
  v.engine = "not running";
  // Every key of this run: an earlier engine's key may still be in the log.
  std::vector<std::string> person_keys = person_keys_of_this_run();
  if (auto state = host.state<AppState>()) {
    auto slot = state->engine.lock();
    if (slot->has_value()) {
      EngineProcess& engine = **slot;
      // The key is masked whenever it is known, also from an ended engine.
      person_keys.push_back(engine.person_key);
      if (!slot.poisoned() && !engine_try_wait(engine))
        v.engine = "running on 127.0.0.1:" + std::to_string(engine.port);
    }
  }
  if (auto dir = engine_log_dir(host)) v.log_tail = engine_log_tail(join_path(*dir, "engine.log"));
  if (auto data = data_home(host)) {
    PrivacyChoice choice = read_privacy_choice(*data);
    v.check_updates = choice.updates;
    v.share_usage = choice.usage;
  }
  v.update_feed = update_feed_usable(build::kUpdateFeed);
  return mask_secrets(diagnostic_report(v), host.home_dir(), person_keys);
}

// ---- Copying -----------------------------------------------------------------------

Status copy_to_clipboard(platform::WindowHost& host, const std::string& text) {
  auto done = host.set_clipboard_text(text);
  if (!done) return Err("clipboard: " + done.error());
  return {};
}

void set_diagnostics_item_text(platform::WindowHost& host, const std::string& text) {
  auto& menu = host.menu();
  if (!menu.find_item(kDiagnosticsItemId)) return;
  (void)menu.set_text(kDiagnosticsItemId, text);
}

void copy_diagnostics_from_menu(platform::WindowHost& host, std::string text) {
  auto copied = copy_to_clipboard(host, text);
  if (!copied) {
    eprintln("copy diagnostic info: " + copied.error());
    return;
  }
  set_diagnostics_item_text(host, kDiagnosticsCopiedText);
  std::this_thread::sleep_for(timings().diagnostics_copied_display);
  set_diagnostics_item_text(host, kDiagnosticsItemText);
}

Result<nlohmann::json> copy_diagnostics(platform::WindowHost& host) {
  const std::string text = diagnostic_text(host);
  try {
    Status copied = copy_to_clipboard(host, text);
    if (!copied) return Err(copied.error());
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  return nlohmann::json(nullptr);
}

}  // namespace glimwade
