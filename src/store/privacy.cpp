/*
 * Keeps the privacy choice in privacy.json and the list of install ids whose usage data is to be
 * deleted. Reads go through read_privacy_choice, which falls back to defaults on any problem.
 * Writes go through save_privacy_choice, which merges the given switches into the stored ones and
 * replaces the file through a pid-named temporary. The two commands resolve the data folder with
 * data_home first. Stored and answered objects are both built by choice_object, so they share
 * field order. When usage ends up off, save_privacy_choice calls forget_usage_data, which records
 * the install id before deleting the usage files.
 */
#include "store/privacy.h"

#include <unistd.h>
#include <vector>

#include "platform/command_args.h"
#include "store/data_home.h"
#include "util/files.h"
#include "util/text.h"

namespace glimwade {
namespace {

// The text of a file when it can be read and is UTF-8, else empty.
std::string read_utf8_or_empty(const std::string& path) {
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return "";
  return *text;
}

// Replaces `path` with `content` through `tmp` (created with mode 0600 or
// truncated, flushed, then renamed), with one message per failing stage:
// "cannot write {tmp}: {}" when it cannot be opened, the bare system error
// when writing fails, "cannot save {path}: {}" when the rename fails. A
// temporary file left behind is overwritten by the next save.
Status replace_file(const std::string& path, const std::string& tmp, const std::string& content) {
  // atomic_write records in `step` the stage it reached, so the stage that failed picks the
  // message. The final return covers a stage value outside the three cases.
  WriteStep step = WriteStep::Open;
  Status r = atomic_write(path, tmp, content, 0600, &step);
  if (r) return r;
  switch (step) {
    case WriteStep::Open: return Err("cannot write " + utf8_lossy(tmp) + ": " + r.error());
    case WriteStep::Write: return r;
    case WriteStep::Rename: return Err("cannot save " + utf8_lossy(path) + ": " + r.error());
  }
  return r;
}

// Any non-boolean value, such as "yes" or 1, counts as absent and gives the fallback.
bool bool_or(const OrderedJson& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

OrderedJson choice_object(const PrivacyChoice& c) {
  OrderedJson o = OrderedJson::object();
  o["v"] = c.v;
  o["chosen"] = c.chosen;
  o["updates"] = c.updates;
  o["usage"] = c.usage;
  return o;
}

}  // namespace

// Accepts only lower case. For example, "123e4567-e89b-42d3-a456-426614174000" passes, while the
// same id with "A456" or with "12d3" at position 14 fails.
bool is_valid_install_id(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

PrivacyChoice read_privacy_choice(const std::string& data_dir) {
  PrivacyChoice choice;
  auto text = read_file(join_path(data_dir, "privacy.json"));
  if (!text || !is_valid_utf8(*text)) return choice;
  // Parses without exceptions, so malformed JSON gives a discarded value and the defaults. The "v"
  // member is not read, so the version always stays 1.
  OrderedJson v = OrderedJson::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object() || v.empty()) return choice;
  choice.chosen = bool_or(v, "chosen", false);
  choice.updates = bool_or(v, "updates", true);
  choice.usage = bool_or(v, "usage", true);
  return choice;
}

std::string privacy_choice_json(const PrivacyChoice& choice) { return choice_object(choice).dump(); }

Result<OrderedJson> reply_privacy_choice(const Result<PrivacyChoice>& choice) {
  if (!choice) return Err(choice.error());
  return choice_object(*choice);
}

Result<OrderedJson> get_privacy(platform::WindowHost& host) {
  auto dir = data_home(host);
  if (!dir) return Err(dir.error());
  return reply_privacy_choice(read_privacy_choice(*dir));
}

Result<PrivacyChoice> save_privacy_choice(const std::string& data_dir, std::optional<bool> updates,
                                          std::optional<bool> usage) {
  // Starts from the stored choice, so a switch that is not given keeps its saved value rather than
  // its default.
  PrivacyChoice choice = read_privacy_choice(data_dir);
  if (updates) choice.updates = *updates;
  if (usage) choice.usage = *usage;
  choice.chosen = true;

  if (auto r = create_dir_all(data_dir); !r) return Err("cannot create " + utf8_lossy(data_dir) + ": " + r.error());
  std::string path = join_path(data_dir, "privacy.json");
  if (auto r = replace_file(path, pid_tmp_path(path), privacy_choice_json(choice) + "\n"); !r) return Err(r.error());

  // Off now or already before: the engine may have written usage files since.
  if (!choice.usage) {
    // Runs on every save while usage is off, not only when switching it off. privacy.json is
    // already replaced at this point, so an error here leaves the new choice on disk.
    if (auto r = forget_usage_data(data_dir); !r) return Err(r.error());
  }
  return choice;
}

Result<OrderedJson> set_privacy(platform::WindowHost& host, const platform::Json& args) {
  // Both arguments are validated before the data folder is resolved, so a bad argument is answered
  // without touching the disk.
  CommandArgs a("set_privacy", args);
  auto updates = a.optional_bool("updates");
  if (!updates) return Err(updates.error());
  auto usage = a.optional_bool("usage");
  if (!usage) return Err(usage.error());
  auto dir = data_home(host);
  if (!dir) return Err(dir.error());
  return reply_privacy_choice(save_privacy_choice(*dir, *updates, *usage));
}

Status forget_usage_data(const std::string& data_dir) {
  // Without a valid id nothing is added to the pending list, but the usage files below are still
  // deleted.
  std::string id(trim_unicode(read_utf8_or_empty(join_path(data_dir, "install-id"))));
  if (is_valid_install_id(id)) {
    std::string pending_path = join_path(data_dir, "usage-delete-pending");
    std::string pending = read_utf8_or_empty(pending_path);
    std::vector<std::string> kept;
    size_t start = 0;
    // Splits on "\n", drops a trailing "\r" and trims each line. Lines that are not valid ids are
    // dropped, so they survive only if the list is not rewritten. For example, with "A\r\nB\n" and
    // id C, "A\nB\nC\n" is written.
    while (start < pending.size()) {
      size_t end = pending.find('\n', start);
      if (end == std::string::npos) end = pending.size();
      std::string_view line(pending.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = trim_unicode(line);
      if (is_valid_install_id(line)) kept.emplace_back(line);
      start = end + 1;
    }
    bool listed = false;
    for (const auto& k : kept) listed = listed || k == id;
    // An id already listed leaves the file untouched, so repeated saves with usage off do not grow
    // it.
    if (!listed) {
      kept.push_back(id);
      std::string content;
      for (const auto& k : kept) content += k + "\n";
      if (auto r = replace_file(pending_path, pid_tmp_path(pending_path), content); !r) return r;
    }
  }
  // Results of unlink are ignored, so files that are already gone are not an error.
  for (const char* name : {"usage-queue.jsonl", "usage-days.json", "install-id"})
    ::unlink(join_path(data_dir, name).c_str());
  return {};
}

}  // namespace glimwade
