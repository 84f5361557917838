// The back end: llama.cpp and ggml set up once for the process, the GPU device models are put on,
// and the first error message llama.cpp gave on the calling thread (so a failed load can say why).
// Internal to llm/: it includes ggml's headers.
#pragma once

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <string>

namespace brightwick::llm::engine {

// The thread-pool functions of the CPU back end, looked up through its registration rather than
// linked, because the portable build loads that back end at run time.
struct CpuThreadpoolApi {
    decltype(&ggml_threadpool_new) create = nullptr;
    decltype(&ggml_threadpool_free) destroy = nullptr;
};

class Backend {
public:
    // Sets llama.cpp up, once for the process (see engine::init_backend).
    static void init();

    // The GPU device models are offloaded to: the first discrete one ggml has, else the first
    // integrated one; nullptr without either.
    static ggml_backend_dev_t gpu_device();

    // A device's name as people know it (the card's), else ggml's name for it ("Vulkan0").
    static std::string device_name(ggml_backend_dev_t dev);

    // Throws std::runtime_error when ggml has no CPU back end for this processor.
    static CpuThreadpoolApi cpu_threadpool_api();

    // llama.cpp's and ggml's first error message on this thread since it was last taken, trimmed,
    // or empty; forgotten once read.
    static std::string take_first_error();

private:
    static void log_devices();
};

}  // namespace brightwick::llm::engine
