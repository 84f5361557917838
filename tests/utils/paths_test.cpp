#include "brightwick/utils/paths.h"
#include "brightwick/models/models.h"

#include "brightwick/core/errors.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include "brightwick/utils/platform.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <random>

namespace fs = std::filesystem;
namespace paths = brightwick::paths;
using quillon::testing::ScopedEnv;
using quillon::testing::TempDir;
using quillon::testing::write_file;

#if defined(_WIN32)
TEST(Paths, AppDataDirectoryFollowsLocalAppData) {
    {
        ScopedEnv local("LOCALAPPDATA", "D:\\Users\\ana\\AppData\\Local");
        EXPECT_EQ(paths::get_app_data_dir(), fs::path("D:\\Users\\ana\\AppData\\Local\\Quillon"));
        EXPECT_EQ(paths::get_models_dir(), fs::path("D:\\Users\\ana\\AppData\\Local\\Quillon\\models"));
        EXPECT_EQ(paths::get_log_path(), fs::path("D:\\Users\\ana\\AppData\\Local\\Quillon\\logs\\quillon.log"));
    }
    {
        // Set but empty: the data lies in Quillon under the working directory.
        ScopedEnv local("LOCALAPPDATA", "");
        EXPECT_EQ(paths::get_app_data_dir(), fs::path("Quillon"));
    }
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(paths::get_app_data_dir(), brightwick::platform::home_dir() / "AppData" / "Local" / "Quillon");
}
#else
TEST(Paths, AppDataDirectoryFollowsXdgDataHome) {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(paths::get_app_data_dir(), fs::path("/srv/data/Quillon"));
    }
    for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv xdg("XDG_DATA_HOME", value);
        EXPECT_EQ(paths::get_app_data_dir(), home.path() / ".local" / "share" / "Quillon");
    }
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(paths::get_models_dir(), fs::path("/srv/data/Quillon/models"));
    EXPECT_EQ(paths::get_rag_dir(), fs::path("/srv/data/Quillon/rag"));
    EXPECT_EQ(paths::get_log_path(), fs::path("/srv/data/Quillon/logs/quillon.log"));
    EXPECT_EQ(brightwick::models::get_model_filename(), "llm.gguf");
    EXPECT_FALSE(fs::exists("/srv/data/Quillon")) << "accessors must not create directories";
}
#endif

TEST(Paths, DevelopmentRunUsesTheSourceTreeAsResourceRoot) {
    EXPECT_FALSE(paths::is_packaged_build());
    EXPECT_TRUE(fs::exists(paths::get_resource_root() / "CMakeLists.txt"));
    EXPECT_EQ(brightwick::models::get_bundled_models_dir(), paths::get_resource_root() / "assets" / "models");
}

