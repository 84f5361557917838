// A target for checking scripts/fuzz.sh itself, never run as part of the fuzzing: it stands for a
// target whose input is slow every time, one that stalled once (as a loaded machine makes any
// target do), and one that crashed once. Which input does what:
//   "slow"   sleeps longer than the check's timeout, every time;
//   "stall"  sleeps as long, but only while the file QUILLON_STALL_MARKER names exists (it is
//            removed first, so the input is quick when run again);
//   "crash"  aborts, also only while that file exists;
//   "hog"    asks for more memory than the check's limit at once, also only while that file exists.
// Anything else returns at once. The inputs are known by a hash of their bytes, not by comparing
// them: libFuzzer learns the texts a target compares its input with and would soon make the "slow"
// input of its own in the cases meant to pass.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

// Longer than the timeout the check gives one input. (std::this_thread::sleep_for sleeps on through
// libFuzzer's alarm signals, which cut a bare sleep() short.)
constexpr std::chrono::seconds kSleep{8};
// Just more than the 2048 MB that scripts/fuzz.sh allows one input (the sanitizer maps and clears
// a few hundred MB for it, briefly).
constexpr std::size_t kHogBytes = (std::size_t{2048} + 1) << 20;

constexpr std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

// Whether this is the first time the marker was seen, taking it away.
bool take_marker() {
    const char* marker = std::getenv("QUILLON_STALL_MARKER");
    return marker != nullptr && std::remove(marker) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t input = fnv1a({reinterpret_cast<const char*>(data), size});
    if (input == fnv1a("slow")) {
        std::this_thread::sleep_for(kSleep);
    } else if (input == fnv1a("stall")) {
        if (take_marker()) std::this_thread::sleep_for(kSleep);
    } else if (input == fnv1a("crash")) {
        if (take_marker()) std::abort();
    } else if (input == fnv1a("hog")) {
        if (take_marker()) {
            // Touched, so the request is not optimised away.
            auto* volatile bytes = static_cast<char*>(std::malloc(kHogBytes));
            if (bytes != nullptr) bytes[0] = 1;
            std::free(bytes);
        }
    }
    return 0;
}
