// The two programs' command line: --help and --version, and what is left for the desktop's
// toolkit (its own options such as -platform). Everything else is refused with the usage.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace brightwick::config {

enum class Program { desktop, server };

// What the arguments (without the program's name) ask for. `refused` names the first argument
// that is neither an option of the program nor, for the desktop, one of its toolkit's.
struct CommandLine {
    enum class Action { run, help, version, refused };
    Action action = Action::run;
    std::string refused;
};
CommandLine parse_command_line(Program program, const std::vector<std::string>& args);

// The usage: how to call the program, what it runs, the settings it reads (the .env file and the
// environment), where its data lives and the service's address, from this machine's settings
// (the defaults, with the reason, when they cannot be read).
std::string usage_text(Program program);

// "quillon 0.1.0"
std::string version_text(Program program);

// Answers --help (usage on `out`, 0), --version (`out`, 0) and a refused argument (a line naming
// it and the usage on `err`, 2); nothing when the program is to run.
std::optional<int> answer_command_line(Program program, int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace brightwick::config
