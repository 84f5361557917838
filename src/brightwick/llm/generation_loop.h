// The generation loop: one fitted prompt and one options value in, the outcome out (see
// engine::generate). Reads what the context does not hold yet of the prompt, then samples, decodes
// and passes on the reply token by token until it ends. Runs under the generation lock. Internal
// to llm/.
#pragma once

#include "brightwick/llm/engine.h"

namespace brightwick::llm::engine {

Generation run_generation(LoadedModel& model, const FittedPrompt& prompt, const GenerateOptions& options);

}  // namespace brightwick::llm::engine
