// The stand-in OCR engine the extraction tests install as <root>/vendor/tesseract/tesseract (see
// FakeEngine in fixtures.h for what it does in each mode). A program of its own rather than a
// script, so it runs wherever the real engine would, Windows included. The process-runner tests
// call it directly with a first argument that selects a helper behaviour:
//   --args A...            prints each argument followed by "|"
//   --streams OUT ERR CODE reads standard input, then writes ERR "e"s to standard error and OUT "o"s
//                          to standard output (interleaved), then "[<input>]", and exits with CODE
//   --sleep                prints "partial" and sleeps for 30 s
//   --echo                 copies standard input to standard output and prints the working directory
//                          after it, on a line of its own
//   --exit-at-once         exits without reading standard input
#include <algorithm>
#include <chrono>
#include <random>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

fs::path own_path() {
#if defined(_WIN32)
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return fs::path(buf);
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Starts a child that sleeps for 30 s and returns its process id.
long start_sleeper() {
#if defined(_WIN32)
    std::wstring command = L"\"" + own_path().wstring() + L"\" --sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<long>(pi.dwProcessId);
#else
    const pid_t child = ::fork();
    if (child == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        ::_exit(0);
    }
    return static_cast<long>(child);
#endif
}

// The arguments as UTF-8 text. On Windows they come from the wide command line: argv holds them in
// the ANSI code page, which cannot carry every file name.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; wide && i < count; ++i) {
        const std::u8string text = fs::path(wide[i]).u8string();
        out.emplace_back(text.begin(), text.end());
    }
    LocalFree(wide);
    return out;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
    const std::vector<std::string> args = utf8_arguments(raw_argc, raw_argv);
    const int argc = static_cast<int>(args.size());
    const auto argv = [&args](int i) { return args[static_cast<std::size_t>(i)].c_str(); };
    const std::string first = argc > 1 ? argv(1) : "";
    if (first == "--sleep") {
        std::fputs("partial", stdout);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 0;
    }
    if (first == "--echo") {
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) std::fwrite(buf, 1, n, stdout);
        std::printf("\n%s", reinterpret_cast<const char*>(fs::current_path().u8string().c_str()));
        return 0;
    }
    if (first == "--exit-at-once") return 7;
    if (first == "--args") {
        for (int i = 2; i < argc; ++i) std::printf("%s|", argv(i));
        return 0;
    }
    if (first == "--streams" && argc == 5) {
        std::string input;
        for (int c; (c = std::getchar()) != EOF;) input += static_cast<char>(c);
        long out = std::stol(argv(2)), err = std::stol(argv(3));
        const std::string out_piece(4096, 'o'), err_piece(4096, 'e');
        while (out > 0 || err > 0) {
            const long e = std::min<long>(err, 4096), o = std::min<long>(out, 4096);
            std::fwrite(err_piece.data(), 1, static_cast<std::size_t>(e), stderr);
            std::fwrite(out_piece.data(), 1, static_cast<std::size_t>(o), stdout);
            err -= e;
            out -= o;
        }
        std::printf("[%s]", input.c_str());
        return std::stoi(argv(4));
    }
    const fs::path root = own_path().parent_path().parent_path().parent_path();
    const std::string mode = read_all(root / "mode");
    if (first == "--version") {
        if (mode == "unavailable") {
            std::cerr << "broken engine\n";
            return 1;
        }
        std::cout << "tesseract 5.3.0\n";
        return 0;
    }

    std::string call = std::to_string(argc - 1);
    for (int i = 1; i < argc; ++i) call += std::string(" ") + argv(i);
    {
        // Engines run side by side: appends to one file are not atomic on Windows, so one writer at
        // a time, behind a lock folder (creating a folder is atomic on every platform).
        const fs::path lock = root / "calls.lock";
        std::error_code ec;
        while (!fs::create_directory(lock, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::ofstream(root / "calls", std::ios::app | std::ios::binary) << call << '\n';
        fs::remove(lock, ec);
    }
    // The image comes on standard input ("stdin" in place of its name): kept under a name of its own
    // in <root>/images/, with the working directory the engine was started in.
    if (std::find(args.begin(), args.end(), "stdin") != args.end()) {
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        std::string image;
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) image.append(buf, n);
        const std::string name = "stdin-" + std::to_string(std::random_device{}()) + "-" +
                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".png";
        std::ofstream(root / "images" / name, std::ios::binary) << image;
        std::ofstream(root / "cwd", std::ios::binary) << reinterpret_cast<const char*>(fs::current_path().u8string().c_str());
    }

    if (mode == "words") {
        std::fputs("  recognised words\n\f", stdout);
    } else if (mode == "blank") {
        std::fputs(" \n\f", stdout);
    } else if (mode == "fail") {
        std::cerr << "cannot decode\n";
        return 1;
    } else if (mode == "hang") {
        const long child = start_sleeper();
        std::ofstream(root / "child.pid") << child;
        std::this_thread::sleep_for(std::chrono::seconds(30));
#if !defined(_WIN32)
        ::waitpid(static_cast<pid_t>(child), nullptr, 0);
#endif
    }
    return 0;
}
