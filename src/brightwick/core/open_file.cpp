/*
 * Reads a file to its end in 64 KiB blocks; the owning handle closes it on return and on a throw
 * alike.
 */
#include "brightwick/core/open_file.h"

#include "brightwick/core/path_text.h"

#include <cerrno>
#include <system_error>

namespace brightwick {

std::string read_binary_file(const std::filesystem::path& path) {
    const UniqueFile file(open_file(path, "rb"));
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + paths::utf8_path(path));
    std::string bytes;
    char buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
        bytes.append(buf, n);
        // A short count means end or error, told apart below; 65536 bytes exactly need a second,
        // empty read.
        if (n < sizeof buf) break;
    }
    if (std::ferror(file.get())) throw std::system_error(errno, std::generic_category(), "cannot read " + paths::utf8_path(path));
    return bytes;
}

}  // namespace brightwick
