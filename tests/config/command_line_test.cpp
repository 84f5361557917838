// The programs' command line: what each argument list asks for, and what the usage tells.
#include "brightwick/config/command_line.h"
#include "brightwick/config/settings.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace brightwick::config;
using Action = CommandLine::Action;
using quillon::testing::ScopedEnv;
using quillon::testing::TempDir;

TEST(CommandLine, ArgumentsAskForRunHelpVersionOrAreRefused) {
    // The field refused holds the offending argument exactly as typed, and is empty for the other
    // three actions.
    struct Case {
        Program program;
        std::vector<std::string> args;
        Action action;
        std::string refused;
    };
    const Program d = Program::desktop, s = Program::server;
    // Values matter to the outcome: for {"-platform", "offscreen", "--nope"} the desktop takes
    // offscreen as the value of -platform and refuses --nope, while the server already refuses
    // -platform. In "-style=fusion" the value is attached, so the --version after it is still read
    // as an option.
    const Case cases[] = {
        {s, {}, Action::run, ""},
        {d, {}, Action::run, ""},
        {s, {"--help"}, Action::help, ""},
        {d, {"-h"}, Action::help, ""},
        {s, {"--version"}, Action::version, ""},
        {d, {"--version"}, Action::version, ""},
        {s, {"--bogus"}, Action::refused, "--bogus"},
        {s, {"serve"}, Action::refused, "serve"},
        {s, {"--help=yes"}, Action::refused, "--help=yes"},
        // --help wins wherever it stands; a refused argument wins over --version.
        {s, {"--bogus", "--help"}, Action::help, ""},
        {s, {"--version", "--bogus"}, Action::refused, "--bogus"},
        // The toolkit's own options are the desktop's, with their values, in either form.
        {d, {"-platform", "offscreen"}, Action::run, ""},
        {d, {"--platform", "offscreen", "-reverse"}, Action::run, ""},
        {d, {"-style=fusion", "--version"}, Action::version, ""},
        {d, {"-platform", "offscreen", "--nope"}, Action::refused, "--nope"},
        {s, {"-platform", "offscreen"}, Action::refused, "-platform"},
        {d, {"-"}, Action::refused, "-"},
    };
    for (const Case& c : cases) {
        const CommandLine line = parse_command_line(c.program, c.args);
        // Joined for the failure message alone, to tell which row of the table failed.
        std::string args;
        for (const auto& a : c.args) args += a + " ";
        EXPECT_EQ(line.action, c.action) << args;
        EXPECT_EQ(line.refused, c.refused) << args;
    }
}

// The usage names the settings it reads, where the data lives and the service's address, and each
// answer goes to its stream with its exit code.
TEST(CommandLine, UsageVersionAndRefusalAnswers) {
    TempDir data;
    // Set before the settings and the usage are asked for, because the data and log paths expected
    // below lie under this directory.
    ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
    const Settings& settings = get_settings();
    // Built from the settings in force, so the check holds whatever host and port the environment
    // gives.
    const std::string url = "http://" + settings.host + ":" + std::to_string(settings.port);

    for (const Program program : {Program::server, Program::desktop}) {
        const std::string name = program == Program::server ? "quillon-server" : "quillon";
        const std::string usage = usage_text(program);
        EXPECT_EQ(usage.rfind("Usage: " + name + " [--help] [--version]", 0), 0u) << usage;
        // The space after url + "/" matters: without it the longer address ending in /docs would
        // satisfy the check for the plain one too.
        for (const std::string& part : {std::string(".env"), std::string("the environment wins"),
                                        std::string("HOST"), std::string("BRIGHTWICK_API_KEY"),
                                        std::string("RAG_ENABLED"), (data.path() / "Quillon").string(),
                                        (data.path() / "Quillon" / "logs" / "quillon.log").string(),
                                        url + "/ ", url + "/docs"})
            EXPECT_NE(usage.find(part), std::string::npos) << name << " lacks " << part << ":\n" << usage;

        // Builds an argv with the program's name in front, as main receives it; parse_command_line
        // above is given the arguments without it. The pointers stay valid because name outlives
        // every call.
        auto answer = [&](std::vector<const char*> args, std::string& out, std::string& err) {
            args.insert(args.begin(), name.c_str());
            std::ostringstream o, e;
            const auto code = answer_command_line(program, static_cast<int>(args.size()),
                                                  const_cast<char**>(args.data()), o, e);
            out = o.str();
            err = e.str();
            return code;
        };
        std::string out, err;
        // No value means there is nothing to answer and the program should go on to run, so both
        // streams must stay empty.
        EXPECT_EQ(answer({}, out, err), std::nullopt);
        EXPECT_EQ(out + err, "");
        EXPECT_EQ(answer({"--help"}, out, err), 0);
        EXPECT_EQ(out, usage);
        EXPECT_EQ(err, "");
        EXPECT_EQ(answer({"--version"}, out, err), 0);
        EXPECT_EQ(out, name + " " + QUILLON_EXPECTED_VERSION + "\n");
        // A refusal ends with code 2 and writes to the error stream alone: first the argument,
        // then a blank line and the full usage. Requested help goes to standard output with code
        // 0.
        EXPECT_EQ(answer({"--frobnicate"}, out, err), 2);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, name + ": unknown argument: --frobnicate\n\n" + usage);
    }
}
