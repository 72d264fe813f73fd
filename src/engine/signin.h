#pragma once
// After a finished sign-in link: one POST to the engine so it takes up the
// new sign-in, then the "account-changed" event (no payload) to every page,
// after a failed request too.
#include <cstdint>

#include "platform/task_runtime.h"
#include "platform/window_host.h"

namespace glimwade {

inline constexpr const char* kSigninPollPath = "/api/account/signin/poll";

// The poll itself; blocks for up to the post's time-outs. A failure is
// written to standard error as "glimwade link: {}".
void account_signin_poll(platform::WindowHost& host, uint16_t port);

// Starts account_signin_poll on the blocking pool; callers need not wait.
platform::Task<void> poll_signin(platform::WindowHost& host, uint16_t port);

}  // namespace glimwade
