#pragma once
// What an engine leaves behind outside its process group: each start tags
// its engine's environment with a mark of its own (this run's token and a
// start number), which every process the engine starts inherits; the
// processes with that mark that came to the shell as orphans end with the
// engine, and all of this run's when the shell exits.
#include <string>

namespace glimwade {

inline constexpr const char* kEngineRunVariable = "GLIMWADE_ENGINE_RUN";

// A new mark for one engine start.
std::string next_engine_mark();
// Ends the orphans of the engine with this mark (and what they started).
void end_engine_orphans(const std::string& mark);
// Ends the orphans of every engine of this run.
void end_all_engine_orphans();

}  // namespace glimwade
