// Times, in milliseconds, on the offscreen platform over a temporary data directory:
//   open      the chat screen's _load_session of a stored conversation of 200 messages (half of them replies with a
//             code block, the last one a Markdown reply of 5,000 lines: headings, lists, tables,
//             emphasis, links), including the sidebar refresh that follows it, until the window
//             shows the end of the conversation, and again until every bubble has been built;
//   refresh   the history sidebar's _refresh_history_sidebar over 1,000 session files;
//   search    one keystroke in the sidebar's search box over those 1,000 conversations (titles
//             and every message compared, the list rebuilt), goal under 100 ms;
//   save      one save_session of the 200-message conversation, as after each reply (its data and
//             the history directory flushed to the disk).
// Goal: each under 300 ms unless said otherwise. Usage: gui_bench [runs]   (default 7; the median and the slowest run
// are printed).
#include "brightwick/gui/chat/chat_screen.h"
#include "brightwick/utils/paths.h"
#include "brightwick/gui/history/history_sidebar.h"
#include "brightwick/gui/main_window/main_window.h"
#include "brightwick/gui/main_window/application.h"
#include "brightwick/gui/history/session_store.h"

#include <QLineEdit>

#include <QCoreApplication>
#include <QLayout>
#include <QScrollArea>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace brightwick;
using namespace brightwick::gui;

namespace {

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string reply(int i) {
    return "Here is step " + std::to_string(i) +
           " of the answer. It explains what the code does and why, in a paragraph long enough to wrap "
           "over a couple of lines in the chat view.\n\n```python\ndef step_" +
           std::to_string(i) +
           "(values):\n    total = 0\n    for v in values:\n        total += v * v\n    return total\n\nprint(step_" +
           std::to_string(i) + "([1, 2, 3]))\n```\n\nThat gives 14, since 1 \\times 1 + 2 \\times 2 + 3 \\times 3 = 14.";
}

// A long Markdown answer of `lines` lines: sections, each a heading, a paragraph with emphasis,
// inline code and a link, a nested list, a numbered list and a small table.
std::string long_markdown_reply(int lines) {
    static const char* const kSection[] = {
        "### Section {n}",
        "",
        "This part explains **step {n}** in *some* detail, with `value_{n}` and a [reference](https://example.com/{n}).",
        "The paragraph goes on over a second line so that it wraps in the chat view like a real answer does.",
        "",
        "- first point of {n}",
        "- second point, ~~struck~~ and **bold**",
        "  - a nested point",
        "  - another nested point",
        "1. ordered one",
        "2. ordered two",
        "",
        "| name | value | note |",
        "|---|---:|---|",
        "| alpha | {n} | fine |",
        "| beta | 2 | also fine |",
        "",
    };
    constexpr int kSectionLines = sizeof kSection / sizeof kSection[0];
    std::string out;
    for (int i = 0; i < lines; ++i) {
        std::string line = kSection[i % kSectionLines];
        for (std::size_t at; (at = line.find("{n}")) != std::string::npos;) line.replace(at, 3, std::to_string(i / kSectionLines));
        if (i) out += '\n';
        out += line;
    }
    return out;
}

Session make_session(const std::string& id, const std::string& created, int messages) {
    Session s;
    s.record["id"] = id;
    s.record["title"] = "Conversation " + id;
    s.record["created"] = created;
    auto list = nlohmann::ordered_json::array();
    for (int i = 0; i < messages; ++i) {
        if (i % 2 == 0)
            list.push_back({{"role", "user"}, {"content", "Question number " + std::to_string(i) + ": how does this work?"}});
        else
            list.push_back({{"role", "assistant"}, {"content", reply(i)}});
    }
    // The long conversation ends with a very long answer, drawn among the newest messages at once.
    if (messages >= 200) list.back()["content"] = long_markdown_reply(5000);
    s.record["messages"] = std::move(list);
    return s;
}

struct Figures {
    double median, slowest;
};

Figures time_runs(int runs, const std::function<void()>& body) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        QCoreApplication::processEvents();  // let deferred deletions of the replaced widgets run between runs
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

// The chat view's grid of bubbles; a new one each time a conversation is shown.
QWidget* chat_rows(BrightwickApp& window) {
    return window.findChild<QScrollArea*>(QStringLiteral("chatContainer"))->widget()->findChild<QWidget*>(QStringLiteral("chatRows"));
}

// Typing into the history's search box: each step is one keystroke (the box's text grows by a
// letter, or is emptied), timed until the list shows what matches.
Figures measure_search(BrightwickApp& window, int runs) {
    QLineEdit* box = window.findChild<QLineEdit*>(QStringLiteral("historySearch"));
    // A word in every conversation, one in a hundred titles, one in a single message, an accented
    // spelling of a plain word, and one found nowhere.
    const std::vector<QString> words = {"question", "2025-03-05", "step_199", "QU\u00C9STION", "zebra"};
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        for (const QString& word : words) {
            for (int length = 1; length <= word.size(); ++length) {
                const auto start = std::chrono::steady_clock::now();
                box->setText(word.left(length));
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
            box->clear();
            QCoreApplication::processEvents();
        }
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char dir_template[] = "/tmp/quillon_gui_bench_XXXXXX";
    const std::filesystem::path data = ::mkdtemp(dir_template);
    setenv("XDG_DATA_HOME", data.c_str(), 1);

    Application app(argc, argv);
    config::Settings settings;
    settings.port = free_port();

    // 1,000 stored conversations of four messages over ten days, and one long one.
    SessionStore store(paths::get_history_dir_path());
    const std::filesystem::path history = store.get_history_dir();
    for (int i = 0; i < 1000; ++i) {
        char id[32], created[40];
        std::snprintf(id, sizeof id, "2025-03-%02d_%02d-%02d-%02d", 1 + i / 100, (i / 60) % 24, i % 60, i % 60);
        std::snprintf(created, sizeof created, "2025-03-%02dT%02d:%02d:%02d.500000", 1 + i / 100, (i / 60) % 24, i % 60, i % 60);
        store.save_session(make_session(id, created, 4));
    }
    store.save_session(make_session("2025-03-20_12-00-00", "2025-03-20T12:00:00", 200));
    const auto sessions = store.load_all_sessions();
    std::printf("session files: %zu\n", sessions.size());

    BrightwickApp window(settings);
    window.resize(1100, 720);
    window.show();
    QCoreApplication::processEvents();

    const Figures loading = time_runs(runs, [&] { (void)store.load_all_sessions(); });
    const Figures refresh = time_runs(runs, [&] { window.history().refresh(); });
    // The same refresh until every row exists (the rows below the first screenful are built in
    // chunks from the event loop).
    const Figures refresh_all = time_runs(runs, [&] {
        window.history().refresh();
        for (int i = 0; i < 15; ++i) QCoreApplication::processEvents();
    });
    window.history().refresh();
    const Figures search = measure_search(window, runs);
    std::shared_ptr<Session> long_one = sessions.front();
    const Figures open = time_runs(runs, [&] { window.chat().open_session(long_one); });
    // The same open until every bubble exists (the older messages are drawn in slices from the
    // event loop, above the newest ones).
    const Figures open_all = time_runs(runs, [&] {
        window.chat().open_session(long_one);
        QWidget* rows = chat_rows(window);
        while (rows->layout()->count() < 200) QCoreApplication::processEvents();
    });

    std::printf("refresh sidebar, 1,000 files: median %.1f ms, slowest %.1f ms (goal < 300)\n", refresh.median, refresh.slowest);
    std::printf("  until all rows are built: median %.1f ms, slowest %.1f ms\n", refresh_all.median, refresh_all.slowest);
    std::printf("  of which reading and parsing the files: median %.1f ms\n", loading.median);
    std::printf("search 1,000 conversations, one keystroke: median %.1f ms, slowest %.1f ms (goal < 100)\n", search.median,
                search.slowest);
    std::printf("open 200 messages, one of 5,000 lines (with its sidebar refresh): median %.1f ms, slowest %.1f ms (goal < 300)\n", open.median,
                open.slowest);
    std::printf("  until all 200 bubbles are built: median %.1f ms, slowest %.1f ms\n", open_all.median, open_all.slowest);
    std::printf("bubbles drawn: %d\n", chat_rows(window)->layout()->count());
    const Figures save = time_runs(runs, [&] { store.save_session(*long_one); });
    std::printf("save 200 messages (flushed to the disk): median %.1f ms, slowest %.1f ms\n", save.median, save.slowest);
    std::filesystem::remove_all(data);
    return 0;
}
