// How many processors a cgroup's CPU limit leaves a process, read from a cgroup tree laid out in a
// temporary folder as the kernel lays it out under /sys/fs/cgroup.
#include "brightwick/utils/platform.h"

#include "testing/testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#if defined(__linux__)

using quillon::testing::TempDir;
using quillon::testing::write_file;

TEST(Platform, CgroupProcessorLimit) {
    struct Case {
        const char* what;
        std::string membership;                      // the process's /proc/self/cgroup
        std::map<std::string, std::string> cpu_max;  // group folder -> its cpu.max
        unsigned expected;
    };
    const Case cases[] = {
        {"two processors' worth", "0::/app\n", {{"app", "200000 100000\n"}}, 2},
        {"a part of a processor counts whole", "0::/app\n", {{"app", "150000 100000\n"}}, 2},
        {"less than one is one", "0::/app\n", {{"app", "1000 100000\n"}}, 1},
        {"no limit", "0::/app\n", {{"app", "max 100000\n"}}, 0},
        {"a parent's tighter limit holds", "0::/outer/inner\n", {{"outer", "100000 100000\n"}, {"outer/inner", "400000 100000\n"}}, 1},
        {"a child's tighter limit holds", "0::/outer/inner\n", {{"outer", "800000 100000\n"}, {"outer/inner", "300000 100000\n"}}, 3},
        {"the root group of a container", "0::/\n", {{"", "300000 100000\n"}}, 3},
        {"cgroup v1 lines only", "4:cpu:/app\n1:name=systemd:/\n", {{"app", "200000 100000\n"}}, 0},
        {"a damaged file", "0::/app\n", {{"app", "lots 100000\n"}}, 0},
        {"a zero period", "0::/app\n", {{"app", "200000 0\n"}}, 0},
        {"no cpu.max at all", "0::/app\n", {}, 0},
        {"a group that climbs out", "0::/../../etc\n", {{"", "100000 100000\n"}}, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::filesystem::path root = dir / "cgroup";
        std::filesystem::create_directories(root / "app");
        write_file(dir / "self", c.membership);
        for (const auto& [group, text] : c.cpu_max) {
            std::filesystem::create_directories(root / group);
            write_file(root / group / "cpu.max", text);
        }
        EXPECT_EQ(brightwick::platform::cgroup_processor_limit(dir / "self", root), c.expected) << c.what;
    }
}

#endif
