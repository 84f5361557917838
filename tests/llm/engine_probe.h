// What the engine tests read of a loaded model's parts that its interface does not show. Plain C++;
// the definitions (engine_probe.cpp) are the only test code that includes the engine's internal
// headers and llama.cpp's.
#pragma once

#include "brightwick/llm/engine.h"

#include <set>
#include <string>

namespace quillon::testing {

// The texts of the tokens a reply held to a grammar may not take next after `pending` (the bytes of
// an unfinished character it ends with, or none): those that would put bytes into it that are not
// well-formed UTF-8.
std::set<std::string> texts_refused(brightwick::llm::engine::LoadedModel& model, const std::string& pending);

}  // namespace quillon::testing
