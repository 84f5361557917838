#include "brightwick/utils/paths.h"

#include "brightwick/core/errors.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
namespace paths = brightwick::paths;
using quillon::testing::ScopedEnv;
using quillon::testing::TempDir;
using quillon::testing::write_file;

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
    EXPECT_EQ(paths::get_model_filename(), "llm.gguf");
    EXPECT_FALSE(fs::exists("/srv/data/Quillon")) << "accessors must not create directories";
}

TEST(Paths, DevelopmentRunUsesTheSourceTreeAsResourceRoot) {
    EXPECT_FALSE(paths::is_packaged_build());
    EXPECT_TRUE(fs::exists(paths::get_resource_root() / "CMakeLists.txt"));
    EXPECT_EQ(paths::get_bundled_models_dir(), paths::get_resource_root() / "assets" / "models");
}

TEST(Paths, ModelUrlHasTheModelPathAndCanBeOverridden) {
    {
        ScopedEnv url("QUILLON_MODEL_URL", std::nullopt);
        EXPECT_EQ(paths::model_url().rfind("https://", 0), 0u);
        EXPECT_NE(paths::model_url().find("/utilities/llms/llm.gguf"), std::string::npos);
    }
    ScopedEnv url("QUILLON_MODEL_URL", "http://127.0.0.1:1/utilities/llms/llm.gguf");
    EXPECT_EQ(paths::model_url(), "http://127.0.0.1:1/utilities/llms/llm.gguf");
}

class Provisioning : public ::testing::Test {
protected:
    void SetUp() override { paths::set_resource_root_override(resources.path()); }
    void TearDown() override { paths::set_resource_root_override(std::nullopt); }

    fs::path bundled() const { return resources / "assets" / "models" / "llm.gguf"; }
    fs::path models() const { return data / "Quillon" / "models"; }

    TempDir data, resources;
    ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
};

TEST_F(Provisioning, MissingEverywhereGivesModelNotFoundAndCreatesModelsDir) {
    try {
        paths::ensure_model_in_data_dir();
        FAIL() << "expected ModelNotFoundError";
    } catch (const brightwick::ModelNotFoundError& e) {
        EXPECT_STREQ(e.what(), "MODEL_NOT_FOUND");
    }
    EXPECT_TRUE(fs::is_directory(models()));
}

TEST_F(Provisioning, PresentModelIsReturnedWithoutLookingAtTheInstallation) {
    fs::create_directories(models());
    write_file(models() / "llm.gguf", "old");
    fs::create_directories(bundled().parent_path());
    write_file(bundled(), "newer and larger");
    EXPECT_EQ(paths::ensure_model_in_data_dir(), models() / "llm.gguf");
    EXPECT_EQ(quillon::testing::read_file(models() / "llm.gguf"), "old");
}

TEST_F(Provisioning, InstalledModelIsCopiedWithTimesAndPermissionsOverAStaleTmp) {
    fs::create_directories(bundled().parent_path());
    write_file(bundled(), std::string(100000, 'g'));
    fs::permissions(bundled(), fs::perms::owner_read | fs::perms::group_read);
    const auto mtime = fs::file_time_type(std::chrono::sys_days{std::chrono::year{2021} / 6 / 1}.time_since_epoch());
    fs::last_write_time(bundled(), mtime);
    fs::create_directories(models());
    write_file(models() / "llm.tmp", "left by a killed run");

    const fs::path got = paths::ensure_model_in_data_dir();
    EXPECT_EQ(got, models() / "llm.gguf");
    EXPECT_EQ(quillon::testing::read_file(got), std::string(100000, 'g'));
    EXPECT_EQ(fs::last_write_time(got), mtime);
    EXPECT_EQ(fs::status(got).permissions(), fs::perms::owner_read | fs::perms::group_read);
    struct stat src {}, dst {};
    ASSERT_EQ(::stat(bundled().c_str(), &src), 0);
    ASSERT_EQ(::stat(got.c_str(), &dst), 0);
    EXPECT_EQ(src.st_atim.tv_sec, dst.st_atim.tv_sec);
    EXPECT_FALSE(fs::exists(models() / "llm.tmp"));

    // The next call finds it in place.
    fs::remove(bundled());
    EXPECT_EQ(paths::ensure_model_in_data_dir(), got);
}

TEST_F(Provisioning, FailedCopyIsNotModelNotFoundAndLeavesNothing) {
    fs::create_directories(bundled() / "inner");  // a directory where the file should be: the copy fails
    try {
        paths::ensure_model_in_data_dir();
        FAIL() << "expected a failure";
    } catch (const brightwick::ModelNotFoundError&) {
        FAIL() << "a failed copy must not look like a missing model";
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(fs::exists(models() / "llm.gguf"));
    EXPECT_FALSE(fs::exists(models() / "llm.tmp"));
}
