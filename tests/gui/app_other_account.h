#pragma once
// Another local account in the attack tests: nobody (through setpriv)
// listening on loopback addresses with tests/support/other_account.mjs, and
// the loopback walk of the stand-in engine (GLIMWADE_FAKE_HOSTILE=loopback)
// that moves the main window towards it.
#include "app_test_util.h"

namespace glimwade::test::app {

class OtherAccount {
 public:
  // Listens on each "address:port" ("127.0.0.1:4000", "[::1]:4000").
  explicit OtherAccount(const std::vector<std::string>& addresses) {
    int fd = ::open(out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::Command cmd;
    cmd.program = "setpriv";
    cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", node_exe(),
                source_dir() + "/tests/support/other_account.mjs"};
    for (const auto& a : addresses) cmd.args.push_back(a);
    cmd.stdin_ = platform::Stdio::null();
    cmd.stdout_ = platform::Stdio::file(fd);
    cmd.stderr_ = platform::Stdio::file(fd);
    cmd.own_process_group = true;
    auto child = platform::spawn(cmd);
    ::close(fd);
    if (!child) throw std::runtime_error("cannot start the other account's server: " + child.error());
    child_ = std::move(*child);
    guard_group(child_.pid());
  }
  ~OtherAccount() {
    killpg(child_.pid(), SIGKILL);
    (void)child_.wait();
    unguard_group(child_.pid());
  }

  // Every line the server wrote, in order ({"kind":..., "value":...}).
  std::vector<Json> records() {
    std::vector<Json> out;
    std::istringstream lines(read_or_empty(out_path()));
    std::string line;
    while (std::getline(lines, line)) {
      auto j = Json::parse(line, nullptr, false);
      out.push_back(j.is_discarded() ? Json{{"kind", "text"}, {"value", line}} : j);
    }
    return out;
  }
  std::vector<Json> values(const std::string& kind) {
    std::vector<Json> out;
    for (const auto& r : records())
      if (r.value("kind", "") == kind) out.push_back(r["value"]);
    return out;
  }
  // Its sockets listen, as nobody.
  // False at once when one of the addresses could not be listened on.
  bool wait_listening(std::chrono::milliseconds t = 30s) {
    eventually([&] { return !values("listening").empty() || !values("error").empty(); }, t, 50ms);
    return values("listening") == std::vector<Json>{Json(65534)};
  }
  std::string log() { return read_or_empty(out_path()); }

 private:
  std::string out_path() const { return dir_ / "other-account.log"; }
  TempDir dir_;
  platform::Child child_;
};

// The loopback walk's report: {"armed", "taken": [...], "shown": [...], "done",
// "unavailable": [own project ports the engine could not listen on]}.
inline Json loopback_results(uint16_t engine_port) {
  auto r = local_http_get(engine_port, "/loopback/results");
  if (!r || r->status != 200) return Json::object();
  auto j = Json::parse(r->body, nullptr, false);
  return j.is_object() ? j : Json::object();
}

// Starts the walk's steps ({"open": address} or {"go": address}).
inline bool arm_loopback_walk(uint16_t engine_port, const Json& steps) {
  auto r = local_http_post(engine_port, "/loopback/arm", Json{{"steps", steps}}.dump());
  return r.ok();
}

// The data folder's projects.json, as the engine would write it.
inline void write_projects(AppRun& run, const std::vector<uint16_t>& ports) {
  Json list = Json::array();
  for (uint16_t p : ports) list.push_back({{"port", p}, {"name", "project " + std::to_string(p)}});
  std::ofstream(std::filesystem::path(run.privacy_json()).parent_path() / "projects.json") << list.dump();
}

inline std::string at(const std::string& host, uint16_t port, const std::string& path = "/") {
  return "http://" + host + ":" + std::to_string(port) + path;
}

}  // namespace glimwade::test::app
