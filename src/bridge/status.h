#pragma once
// The `status` answer: version, engine, updater, AI clients and where the
// application runs from.
#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

Result<platform::AnswerJson> status_reply(platform::WindowHost& host);

}  // namespace glimwade
