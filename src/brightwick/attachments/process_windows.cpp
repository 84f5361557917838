#include "brightwick/attachments/process.h"
#include "brightwick/utils/paths.h"
#include "brightwick/utils/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace brightwick::attachments {
namespace {

// Owns one Windows handle. Both null and INVALID_HANDLE_VALUE count as empty, because CreateFileW
// reports failure with the latter while other calls use null. Moving empties the source, so a
// handle is closed once.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : _h(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            _h = other._h;
            other._h = nullptr;
        }
        return *this;
    }
    HANDLE get() const { return _h; }
    // For calls that write a handle through a pointer. The object must be empty, since an old
    // value would be overwritten without being closed.
    HANDLE* out() { return &_h; }
    void reset() {
        if (_h && _h != INVALID_HANDLE_VALUE) CloseHandle(_h);
        _h = nullptr;
    }

private:
    HANDLE _h = nullptr;
};

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Quotes one argument so that the C run-time's command-line parser gives it back unchanged.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
    if (!cmd.empty()) cmd += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            cmd.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            cmd.append(backslashes * 2 + 1, L'\\');
        } else {
            cmd.append(backslashes, L'\\');
        }
        cmd += *it;
    }
    cmd += L'"';
}

// Writes `data` to the pipe and closes it; stops early when the program no longer reads.
void write_all(Handle& pipe, const std::string& data) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - offset, 1 << 20));
        DWORD n = 0;
        if (!WriteFile(pipe.get(), data.data() + offset, chunk, &n, nullptr) || n == 0) break;
        offset += n;
    }
    pipe.reset();
}

// Reads until ReadFile fails, which it does once the last write end is closed. Output beyond the
// cap is still read, then dropped, so that the program doesn't block on a full pipe.
void read_all(HANDLE pipe, std::string& into, std::size_t cap) {
    char buf[16384];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
        const std::size_t room = cap > into.size() ? cap - into.size() : 0;
        into.append(buf, std::min<std::size_t>(room, n));
    }
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& given_program, const std::vector<std::string>& args,
                          std::chrono::milliseconds time_limit, const ProcessInput& input) {
    // A program named with a directory part is started by its absolute path, which a change of
    // working directory does not move.
    const std::filesystem::path program =
        given_program.has_parent_path() ? std::filesystem::absolute(given_program) : given_program;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write, in_write;
    if (!CreatePipe(out_read.out(), out_write.out(), &inherit, 0)) throw_last_error("CreatePipe");
    if (!CreatePipe(err_read.out(), err_write.out(), &inherit, 0)) throw_last_error("CreatePipe");
    SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    // Standard input: a pipe this process writes the input to, or the null device.
    Handle null_in;
    if (!input.standard_input.empty()) {
        if (!CreatePipe(null_in.out(), in_write.out(), &inherit, 0)) throw_last_error("CreatePipe");
        SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);
    } else {
        *null_in.out() = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                     0, nullptr);
    }

    // A job object ends the program and everything it started when the time limit runs out.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.get()) throw_last_error("CreateJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

    // Only the three standard handles are inherited, whatever else this process has open.
    HANDLE inherited[3] = {null_in.get(), out_write.get(), err_write.get()};
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_storage(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) throw_last_error("attribute list");
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                              nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = attrs;

    std::wstring cmd;
    append_quoted(cmd, program.wstring());
    for (const std::string& a : args) append_quoted(cmd, platform::widen(a));

    // With a directory part the program is started by its path; without one CreateProcessW searches
    // the system path for it (the application name must then be left out).
    const std::wstring app = program.has_parent_path() ? program.wstring() : std::wstring();
    const std::wstring directory = input.working_directory.wstring();
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(app.empty() ? nullptr : app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                        nullptr, directory.empty() ? nullptr : directory.c_str(),
                                        &startup.StartupInfo, &info);
    DeleteProcThreadAttributeList(attrs);
    if (!started) throw_last_error("cannot run " + paths::utf8_path(given_program));
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());
    out_write.reset();
    err_write.reset();
    null_in.reset();

    ProcessResult result;
    std::thread out_reader([&] { read_all(out_read.get(), result.out, std::string::npos); });
    std::thread err_reader([&] { read_all(err_read.get(), result.err, kMaxErrorBytes); });
    // Once the program has ended (or been ended) its end of the pipe is closed and a write fails.
    std::thread writer;
    if (in_write.get()) writer = std::thread([&] { write_all(in_write, input.standard_input); });

    // The wait is cut into short slices when there is a stop check to ask between them.
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    DWORD waited = WAIT_TIMEOUT;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const long long slice = input.stop ? std::min<long long>(left.count(), 50) : left.count();
        waited = WaitForSingleObject(process.get(), static_cast<DWORD>(slice));
        if (waited != WAIT_TIMEOUT) break;
        if (input.stop && input.stop()) {
            result.stopped = true;
            break;
        }
    }
    result.timed_out = waited != WAIT_OBJECT_0 && !result.stopped;
    // Ending the job also ends anything the program left running that still holds the pipes; once
    // every process of the job has ended, the write ends are closed and the readers finish.
    TerminateJobObject(job.get(), 1);
    if (result.timed_out || result.stopped) WaitForSingleObject(process.get(), INFINITE);
    out_reader.join();
    err_reader.join();
    if (writer.joinable()) writer.join();

    DWORD code = 0;
    if (!result.timed_out && !result.stopped && GetExitCodeProcess(process.get(), &code)) result.exit_code = static_cast<int>(code);
    return result;
}

}  // namespace brightwick::attachments
