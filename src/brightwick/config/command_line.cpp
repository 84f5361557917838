/*
 * Turns the arguments into one action and answers it: either text with an exit status, or nothing,
 * which tells the caller to go on and start the program. The desktop lets its toolkit's own
 * options through, while the server refuses them. The usage is built from the state of this
 * machine: the settings as loaded, the .env file in force and the data paths. When the settings
 * cannot be loaded, it falls back to the defaults and adds the reason.
 */
#include "brightwick/config/command_line.h"

#include "brightwick/config/settings.h"
#include "brightwick/core/version.h"
#include "brightwick/utils/paths.h"

#include <algorithm>
#include <filesystem>
#include <array>
#include <sstream>
#include <string_view>

namespace brightwick::config {
namespace {

// The options the desktop's toolkit reads from the command line itself: those that take the next
// argument as their value, and those that stand alone. Either may be written with one or two
// dashes, and a value may follow after "=".
constexpr std::array<std::string_view, 14> kToolkitOptionsWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon", "qwindowtitle",
    "session", "style", "stylesheet", "display", "geometry", "title", "name"};
constexpr std::array<std::string_view, 6> kToolkitFlags = {"reverse", "widgetcount", "nograb", "dograb", "sync",
                                                          "qmljsdebugger"};

std::string_view program_name(Program program) { return program == Program::desktop ? "quillon" : "quillon-server"; }

// The option's name without its dashes and without a value after "=", or empty when `arg` does
// not start with a dash.
std::string_view option_name(std::string_view arg) {
    // A lone "-" is too short to be an option. "--style=fusion" loses two dashes and is cut at
    // "=", giving "style"; "--" alone gives an empty name, which is in neither table.
    if (arg.size() < 2 || arg[0] != '-') return {};
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    // Without "=" find gives npos and substr takes the whole rest. The result is a view into the
    // caller's string and holds only as long as that string does.
    return arg.substr(0, arg.find('='));
}

// N is deduced, so the two tables can differ in length. The comparison is exact: "-Style" is not
// found.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// One pass from left to right, with the result so far in `line`. The value of a toolkit option is
// jumped over and never tested itself: on the desktop "-title --help" sets a title and does not
// ask for help.
CommandLine parse_command_line(Program program, const std::vector<std::string>& args) {
    CommandLine line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Ends the scan and drops what was noted before, so "bogus --help" prints the usage with
        // status 0.
        if (arg == "--help" || arg == "-h") return {CommandLine::Action::help, {}};
        if (arg == "--version") {
            line.action = CommandLine::Action::version;
            // The scan goes on, as a later --help still replaces --version.
            continue;
        }
        // The server does not consult the tables, so "-platform" falls through to the refusal
        // there.
        if (program == Program::desktop) {
            const std::string_view name = option_name(arg);
            if (listed(kToolkitFlags, name)) continue;
            if (listed(kToolkitOptionsWithValue, name)) {
                // "-style fusion" takes the next argument; "-style=fusion" holds its value.
                if (arg.find('=') == std::string::npos) ++i;
                // When the option was the last argument, the index is now past the end and the
                // loop just stops.
                continue;
            }
        }
        // A refusal wins over --version, but not over a --help further on.
        if (line.action != CommandLine::Action::refused) line = {CommandLine::Action::refused, arg};
    }
    // No arguments, or toolkit options only, leave the default action, run.
    return line;
}

std::string version_text(Program program) { return std::string(program_name(program)) + " " + version(); }

std::string usage_text(Program program) {
    Settings settings;
    std::string settings_problem;
    try {
        // A load that throws leaves `settings` with the defaults it was built with, and the text
        // below is printed from those.
        settings = get_settings();
    } catch (const std::exception& e) {
        settings_problem = e.what();
    }
    const std::string url = "http://" + settings.host + ":" + std::to_string(settings.port);
    const std::string name(program_name(program));

    std::ostringstream out;
    if (program == Program::desktop) {
        out << "Usage: " << name << " [--help] [--version] [toolkit options such as -platform NAME]\n\n"
            << "Starts the Quillon desktop application: a chat window over a local model, with the local HTTP\n"
            << "service running inside it.\n\n";
    } else {
        out << "Usage: " << name << " [--help] [--version]\n\n"
            << "Runs the Quillon local HTTP service without a window, for other programs on this machine.\n"
            << "It downloads the model on its first start when there is none, and stops on Ctrl-C or SIGTERM.\n\n";
    }
    out << "Options:\n"
        << "  -h, --help     print this help and exit\n"
        << "  --version      print the version and exit\n\n";

    const std::filesystem::path env_file = _find_env();
    std::error_code ec;
    out << "Settings are read from the environment and from a .env file (the environment wins; keys in\n"
        << "any letter case). The .env file read: ";
    // _find_env gives a bare ".env" when it finds no file, so existence is asked again here. The
    // error_code form reports a failed lookup as "not there" and does not throw.
    if (std::filesystem::exists(env_file, ec)) {
        out << paths::utf8_path(env_file) << "\n";
    } else {
        // Names the second place _find_env looks in; a change there has to be made here too.
        const std::string second = paths::is_packaged_build() ? "beside the program" : "in the working directory";
        out << "none (one in " << paths::utf8_path(paths::get_resource_root()) << " or " << second
            << " would be).\n";
    }
    out << "Keys:\n";
    std::string keys_line = " ";
    for (const std::string& key : setting_keys()) {
        // Wraps at 100 columns. The 1 is the blank before the key: a line of 90 characters still
        // takes a key of 9, while one of 10 starts a new line.
        if (keys_line.size() + key.size() + 1 > 100) {
            out << keys_line << "\n";
            keys_line = " ";
        }
        keys_line += " " + key;
    }
    // The last line is still pending when the loop ends.
    out << keys_line << "\n";
    if (!settings_problem.empty()) out << "The settings cannot be read now (" << settings_problem << "); defaults shown.\n";
    out << "\n";

    const std::filesystem::path data = paths::get_app_data_dir();
    out << "Data (models, knowledge base, chat history, log):\n"
        << "  " << paths::utf8_path(data) << "\n"
        << "  log file: " << paths::utf8_path(paths::get_log_path()) << "\n\n";

    out << "The service listens at " << url << "/ (HOST, PORT);\n"
        << "its API documentation is at " << url << "/docs.\n";
    return out.str();
}

std::optional<int> answer_command_line(Program program, int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::vector<std::string> args;
    // argv[0] is the program's own name, so the arguments start at 1.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const CommandLine line = parse_command_line(program, args);
    switch (line.action) {
        case CommandLine::Action::run:
            return std::nullopt;
        case CommandLine::Action::help:
            out << usage_text(program);
            // Flushed here, so the text is out however the caller ends the process.
            out.flush();
            return 0;
        case CommandLine::Action::version:
            out << version_text(program) << "\n";
            out.flush();
            return 0;
        case CommandLine::Action::refused:
            // The usage goes to `err` too, which leaves `out` empty for a script that reads it.
            err << program_name(program) << ": unknown argument: " << line.refused << "\n\n" << usage_text(program);
            err.flush();
            return 2;
    }
    // Reached only if the action held none of the enumerators; it gives every path a return value.
    return std::nullopt;
}

}  // namespace brightwick::config
