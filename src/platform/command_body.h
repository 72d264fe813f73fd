#pragma once
// The one shape of a command body: the host, the call (its window, page and
// arguments) and the argument reader; it answers a JSON value or an error text.
#include "platform/command_args.h"
#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

using CommandAnswer = Result<platform::AnswerJson>;

}  // namespace glimwade
