#pragma once
// The engine supervisor: where the engine lives, its launcher scripts, its
// start with the person key and the readiness wait, its log, its stop, and
// opening its page in the main window.

#include "engine/app_state.h"
#include "engine/engine_log.h"
#include "engine/engine_page.h"
#include "engine/launch.h"
#include "engine/layout.h"
#include "engine/stop.h"
