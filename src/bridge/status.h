#pragma once
// The `status` answer: version, engine, updater, AI clients and where the
// application runs from.
#include <memory>
#include <string>

#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

Result<platform::AnswerJson> status_reply(platform::WindowHost& host);
// The same answer as its value's text. Each call reads what the answer is
// made of again; while none of it has changed, the text written the last
// time is given again.
Result<std::shared_ptr<const std::string>> status_text(platform::WindowHost& host);

}  // namespace glimwade
