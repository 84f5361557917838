#include "brightwick/llm/backend.h"

#include "brightwick/core/log.h"
#include "brightwick/llm/engine.h"

#include <llama.h>

#if defined(QUILLON_GGML_BACKEND_DL) && !defined(_WIN32)
#include <dlfcn.h>
#endif

// llama.cpp's helper library has a logger of its own, which is paused here.
#include <log.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace brightwick::llm::engine {
namespace {

const std::shared_ptr<spdlog::logger>& engine_logger() {
    static const auto instance = brightwick::log::get_logger("brightwick.llm.engine");
    return instance;
}

#if defined(QUILLON_GGML_BACKEND_DL) && !defined(_WIN32)
// The directory ggml's own library was loaded from; empty when it cannot be told.
std::string ggml_library_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ggml_backend_load_all_from_path), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return std::filesystem::path(info.dli_fname).parent_path().string();
}
#endif

// The first error message on this thread (a load runs on one thread), so a failed load can say why:
// the first names the cause, the later ones only that the load failed. The rest of llama.cpp's
// output is dropped.
// Kept in a plain buffer: a thread_local object with a destructor corrupts the heap when its thread
// ends in a MinGW build (the storage is freed before the destructor runs), and loads run on short-
// lived threads too.
struct FirstError {
    static constexpr std::size_t kCapacity = 1024;
    char text[kCapacity];
    std::size_t size;
    bool in_error;

    static FirstError& of_this_thread() {
        thread_local FirstError error{{}, 0, false};
        return error;
    }

    void append(const char* more) {
        const std::size_t n = std::min(std::strlen(more), kCapacity - size);
        std::memcpy(text + size, more, n);
        size += n;
    }
};

void keep_first_error(ggml_log_level level, const char* text, void*) {
    FirstError& error = FirstError::of_this_thread();
    if (level == GGML_LOG_LEVEL_ERROR) {
        error.in_error = error.size == 0;
        if (error.in_error && text != nullptr) error.append(text);
    } else if (level == GGML_LOG_LEVEL_CONT && error.in_error) {
        if (text != nullptr) error.append(text);
    } else {
        error.in_error = false;
    }
}

}  // namespace

std::string Backend::take_first_error() {
    FirstError& error = FirstError::of_this_thread();
    std::string message(error.text, error.size);
    error.size = 0;
    error.in_error = false;
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
    return message;
}

ggml_backend_dev_t Backend::gpu_device() {
    ggml_backend_dev_t integrated = nullptr;
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const enum ggml_backend_dev_type type = ggml_backend_dev_type(dev);
        if (type == GGML_BACKEND_DEVICE_TYPE_GPU) return dev;
        if (type == GGML_BACKEND_DEVICE_TYPE_IGPU && integrated == nullptr) integrated = dev;
    }
    return integrated;
}

std::string Backend::device_name(ggml_backend_dev_t dev) {
    const char* description = ggml_backend_dev_description(dev);
    if (description != nullptr && *description != '\0') return description;
    return ggml_backend_dev_name(dev);
}

// One line on the devices the back ends found, written once when they are loaded.
void Backend::log_devices() {
    if (ggml_backend_dev_t gpu = gpu_device()) {
        std::size_t free = 0, total = 0;
        ggml_backend_dev_memory(gpu, &free, &total);
        engine_logger()->info("GPU device: {} ({}, {} MiB of memory).", device_name(gpu), ggml_backend_dev_name(gpu),
                              total / (1024 * 1024));
        return;
    }
#if defined(QUILLON_GGML_BACKEND_DL)
    // The Vulkan module registers itself only when the Vulkan loader and a driver are there; with
    // them but without a usable device it registers with none.
    if (ggml_backend_reg_by_name("Vulkan") == nullptr)
        engine_logger()->info("No GPU device: the Vulkan back end is not available (no Vulkan loader or driver on "
                              "this computer); models run on the CPU.");
    else
        engine_logger()->info("No GPU device: Vulkan found no usable device; models run on the CPU.");
#else
    engine_logger()->info("No GPU device: this build has no GPU back end; models run on the CPU.");
#endif
}

void Backend::init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // llama.cpp and ggml write diagnostics to stderr unless given a sink; the common library
        // has a logger of its own. The system's log is ours alone.
        llama_log_set(keep_first_error, nullptr);
        common_log_set_verbosity_thold(-1);
        common_log_pause(common_log_main());
#if defined(QUILLON_GGML_BACKEND_DL)
        // The portable build carries ggml's CPU back end once per instruction-set level, each a
        // library beside ggml's own; ggml loads the one that runs best on this processor. On
        // Windows they lie beside the executable, where ggml looks by itself.
#if defined(_WIN32)
        const std::string dir;
#else
        const std::string dir = ggml_library_dir();
#endif
        if (dir.empty())
            ggml_backend_load_all();
        else
            ggml_backend_load_all_from_path(dir.c_str());
#endif
        llama_backend_init();
        log_devices();
    });
}

CpuThreadpoolApi Backend::cpu_threadpool_api() {
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) throw std::runtime_error("No CPU back end of ggml was found for this processor");
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu);
    CpuThreadpoolApi api;
    api.create = reinterpret_cast<decltype(&ggml_threadpool_new)>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
    api.destroy = reinterpret_cast<decltype(&ggml_threadpool_free)>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
    return api;
}

void init_backend() { Backend::init(); }

}  // namespace brightwick::llm::engine
