#include "engine/signin.h"

#include "engine/local_http.h"
#include "util/log.h"

namespace glimwade {

void account_signin_poll(platform::WindowHost& host, uint16_t port) {
  // The body is always the empty JSON object, so its length is 2.
  auto sent = local_http_post(port, kSigninPollPath, "{}");
  if (!sent) eprintln("glimwade link: " + sent.error());
  host.emit_event("account-changed", nullptr);
}

platform::Task<void> poll_signin(platform::WindowHost& host, uint16_t port) {
  platform::WindowHost* h = &host;
  return platform::TaskRuntime::instance().spawn_blocking([h, port] { account_signin_poll(*h, port); });
}

}  // namespace glimwade
