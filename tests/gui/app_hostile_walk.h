#pragma once
// The stand-in engine's hostile walks (GLIMWADE_FAKE_HOSTILE) as the attack
// tests drive them: the scenario's results, the walk from the setup page to
// its end, and a loopback port nobody listens on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "app_test_util.h"

namespace glimwade::test::app {

inline Json hostile_results(uint16_t port) {
  auto r = local_http_get(port, "/hostile/results");
  if (!r || r->status != 200) return Json::object();
  auto j = Json::parse(r->body, nullptr, false);
  return j.is_object() ? j : Json::object();
}

// Takes the app to the engine page and waits until the scenario's results
// show its walk is over; the engine's port goes to `port`. Fails the test
// (and answers none) when the walk does not end.
inline std::optional<Json> walk(XDisplay& x, AppRun& run, AppProcess& app, uint16_t* port,
                         const std::function<bool(const Json&)>& over) {
  auto started = start_engine_from_setup_page(x, run, app);
  if (!started) {
    if (auto engine = find_engine(run.project())) ADD_FAILURE() << hostile_results(engine->port).dump(1);
    return std::nullopt;
  }
  *port = started->engine.port;
  Json res;
  if (!eventually(
          [&] {
            res = hostile_results(*port);
            return over(res);
          },
          60s, 200ms)) {
    ADD_FAILURE() << "the walk did not end\n" << res.dump(1) << "\n" << run.app_stderr();
    return std::nullopt;
  }
  return res;
}

inline Json reports_of(const Json& res, const std::string& kind) {
  return res.contains("reports") && res["reports"].contains(kind) ? res["reports"][kind] : Json();
}

// A loopback port nobody listens on at the moment.
inline uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace glimwade::test::app
