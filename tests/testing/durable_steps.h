// Records the steps of every durable file replacement while it lives (durable_file.h), as
// "<step> <file name>" lines, with what the temporary file held when its data was flushed. Not
// thread-safe: the code under test writes on the test's own thread.
#pragma once

#include "brightwick/core/durable_file.h"

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace quillon::testing {

// The expected steps as this platform takes them: Windows has no directory flush (its rename is
// written through, directory entry included).
inline std::vector<std::string> steps_on_this_platform(std::vector<std::string> steps) {
#if defined(_WIN32)
    std::erase_if(steps, [](const std::string& step) { return step.starts_with("flush directory "); });
#endif
    return steps;
}

class DurableSteps {
public:
    DurableSteps() {
        brightwick::durable::set_step_observer([this](brightwick::durable::Step step, const std::filesystem::path& temp,
                                                      const std::filesystem::path& target) {
            const std::string name = target.filename().string();
            steps.push_back(std::string(brightwick::durable::step_name(step)) + " " + name);
            if (step == brightwick::durable::Step::flush) {
                std::ifstream in(temp, std::ios::binary);
                flushed[name] = std::string(std::istreambuf_iterator<char>(in), {});
            }
            // Right after the rename the final name must already hold the flushed content.
            if (step == brightwick::durable::Step::rename) {
                std::ifstream in(target, std::ios::binary);
                renamed[name] = std::string(std::istreambuf_iterator<char>(in), {});
            }
        });
    }
    ~DurableSteps() { brightwick::durable::set_step_observer(nullptr); }
    DurableSteps(const DurableSteps&) = delete;
    DurableSteps& operator=(const DurableSteps&) = delete;

    std::vector<std::string> steps;
    std::map<std::string, std::string> flushed, renamed;
};

}  // namespace quillon::testing
