/*
 * Tests how a model file is found, chosen and brought into the data directory. The fixture gives
 * each test two temporary trees, one standing for the installation with its bundled model and one
 * holding the models and the stored choice. Tests lay out files there, call the library with
 * get_app_data_dir(), and then compare the returned path, the contents and what is left in the
 * models directory. The data directory follows an environment variable held by the fixture, so a
 * test that needs another file system replaces that variable first.
 */
#include "brightwick/models/models.h"

#include "brightwick/core/errors.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include "brightwick/utils/paths.h"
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

TEST(Models, ModelUrlHasTheModelPathAndCanBeOverridden) {
    {
        // Takes the variable out of the environment, so that a value set on the developer's
        // machine cannot hide the default. The block ends this before the override below begins.
        ScopedEnv url("QUILLON_MODEL_URL", std::nullopt);
        EXPECT_EQ(brightwick::models::model_url().rfind("https://", 0), 0u);
        EXPECT_NE(brightwick::models::model_url().find("/utilities/llms/llm.gguf"), std::string::npos);
    }
    ScopedEnv url("QUILLON_MODEL_URL", "http://127.0.0.1:1/utilities/llms/llm.gguf");
    EXPECT_EQ(brightwick::models::model_url(), "http://127.0.0.1:1/utilities/llms/llm.gguf");
}

// Isolates each test from the real installation and the user's data. The variable takes its value
// from data, so data has to be declared before xdg.
class Provisioning : public ::testing::Test {
protected:
    void SetUp() override { paths::set_resource_root_override(resources.path()); }
    // The override outlives the fixture object unless it is cleared, and the next test would then
    // look into a directory that has been removed.
    void TearDown() override { paths::set_resource_root_override(std::nullopt); }

    fs::path bundled() const { return resources / "assets" / "models" / "llm.gguf"; }
    fs::path models() const { return data / "Quillon" / "models"; }

    TempDir data, resources;
    ScopedEnv xdg{quillon::testing::kDataHomeVariable, data.path().string()};
};

TEST_F(Provisioning, MissingEverywhereGivesModelNotFoundAndCreatesModelsDir) {
    try {
        // FAIL() only returns from the test and does not throw, so the handler below sees nothing
        // but what the library throws.
        brightwick::models::ensure_model_in_data_dir(brightwick::paths::get_app_data_dir());
        FAIL() << "expected ModelNotFoundError";
    } catch (const brightwick::ModelNotFoundError& e) {
        EXPECT_STREQ(e.what(), "MODEL_NOT_FOUND");
    }
    // The models directory must exist even though the call threw.
    EXPECT_TRUE(fs::is_directory(models()));
}

TEST_F(Provisioning, PresentModelIsReturnedWithoutLookingAtTheInstallation) {
    fs::create_directories(models());
    write_file(models() / "llm.gguf", "old");
    fs::create_directories(bundled().parent_path());
    // The bundled file differs in size and content and is written later, so a check based on any
    // of these would replace the old one and fail the test.
    write_file(bundled(), "newer and larger");
    EXPECT_EQ(brightwick::models::ensure_model_in_data_dir(brightwick::paths::get_app_data_dir()), models() / "llm.gguf");
    EXPECT_EQ(quillon::testing::read_file(models() / "llm.gguf"), "old");
}

TEST_F(Provisioning, InstalledModelIsCopiedWithTimesAndPermissionsOverAStaleTmp) {
    fs::create_directories(bundled().parent_path());
    write_file(bundled(), std::string(100000, 'g'));
    // An unusual mode, 0440, which a newly created file would not get by default; finding it on
    // the copy shows that it was carried over.
    fs::permissions(bundled(), fs::perms::owner_read | fs::perms::group_read);
    // A time long past, so that a copy which keeps its own time cannot match it by chance.
    const fs::file_time_type mtime =
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2021} / 6 / 1}});
    fs::last_write_time(bundled(), mtime);
    // Checks that the file system keeps the time exactly as set. Otherwise the comparison with the
    // copy would fail for a reason that has nothing to do with copying.
    ASSERT_EQ(fs::last_write_time(bundled()), mtime);
    fs::create_directories(models());
    // Left by a run killed after it had given the copy the installed file's read-only permissions.
    write_file(models() / "llm.tmp", "left by a killed run");
    // A read-only leftover cannot simply be opened for writing by an ordinary user, so the copy
    // has to deal with the old file first.
    fs::permissions(models() / "llm.tmp", fs::perms::owner_read);

    const fs::path got = brightwick::models::ensure_model_in_data_dir(brightwick::paths::get_app_data_dir());
    EXPECT_EQ(got, models() / "llm.gguf");
#if !defined(_WIN32)
    // Access times first: on a file system mounted with strictatime, reading the copy below moves its own.
    struct stat src {}, dst {};
    ASSERT_EQ(::stat(bundled().c_str(), &src), 0);
    ASSERT_EQ(::stat(got.c_str(), &dst), 0);
    // The access time is compared down to the nanosecond, so a copy that carries over only the
    // modification time is not enough.
    EXPECT_EQ(src.st_atim.tv_sec, dst.st_atim.tv_sec);
    EXPECT_EQ(src.st_atim.tv_nsec, dst.st_atim.tv_nsec);
#endif
    EXPECT_EQ(quillon::testing::read_file(got), std::string(100000, 'g'));
    EXPECT_EQ(fs::last_write_time(got), mtime);
#if defined(_WIN32)
    // Windows keeps only "read-only" of the permissions.
    EXPECT_EQ(fs::status(got).permissions() & fs::perms::owner_write, fs::perms::none);
#else
    EXPECT_EQ(fs::status(got).permissions(), fs::perms::owner_read | fs::perms::group_read);
#endif
    EXPECT_FALSE(fs::exists(models() / "llm.tmp"));

    // The next call finds it in place. (Windows deletes no read-only file.)
    fs::permissions(bundled(), fs::perms::owner_write, fs::perm_options::add);
    fs::remove(bundled());
    // With the installed file gone, this can succeed only by returning the copy that is already in
    // the models directory.
    EXPECT_EQ(brightwick::models::ensure_model_in_data_dir(brightwick::paths::get_app_data_dir()), got);
}

TEST_F(Provisioning, FailedCopyIsNotModelNotFoundAndLeavesNothing) {
    // The path exists, so the model does not count as missing, but its content cannot be copied as
    // a file. The inner directory also makes it non-empty.
    fs::create_directories(bundled() / "inner");  // a directory where the file should be: the copy fails
    try {
        brightwick::models::ensure_model_in_data_dir(brightwick::paths::get_app_data_dir());
        FAIL() << "expected a failure";
    } catch (const brightwick::ModelNotFoundError&) {
        // Handlers are tried in order, so this one has to stand before the general one, which
        // accepts any other standard exception.
        FAIL() << "a failed copy must not look like a missing model";
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(fs::exists(models() / "llm.gguf"));
    EXPECT_FALSE(fs::exists(models() / "llm.tmp"));
}

// The model to run: MODEL_FILE, else the stored choice, else llm.gguf; a named file that has gone
// is passed over with a warning.
TEST_F(Provisioning, ModelChoiceOrderAndFallback) {
    fs::create_directories(models());
    write_file(models() / "llm.gguf", "default");
    write_file(models() / "chosen.gguf", "chosen");
    const fs::path outside = data / "elsewhere.gguf";
    write_file(outside, "outside");

    // Before anything is stored, the choice is an empty optional and not an error. The empty first
    // argument of resolve_model_path stands for an unset MODEL_FILE.
    EXPECT_FALSE(brightwick::models::read_model_choice(brightwick::paths::get_app_data_dir()).has_value());
    EXPECT_EQ(brightwick::models::resolve_model_path("", brightwick::paths::get_app_data_dir()), models() / "llm.gguf");
    brightwick::models::write_model_choice("chosen.gguf", brightwick::paths::get_app_data_dir());
    EXPECT_EQ(brightwick::models::read_model_choice(brightwick::paths::get_app_data_dir()), std::optional<std::string>("chosen.gguf"));
    // The choice must not leave its temporary file behind once it has been written.
    EXPECT_FALSE(fs::exists(data / "Quillon" / "chosen_model.txt.tmp"));
    EXPECT_EQ(brightwick::models::resolve_model_path("", brightwick::paths::get_app_data_dir()), models() / "chosen.gguf");

    // MODEL_FILE wins over the stored choice: a name in models/ or an absolute path.
    EXPECT_EQ(brightwick::models::resolve_model_path("llm.gguf", brightwick::paths::get_app_data_dir()), models() / "llm.gguf");
    EXPECT_EQ(brightwick::models::resolve_model_path(outside.string(), brightwick::paths::get_app_data_dir()), outside);

    struct Gone {
        const char* name;
        std::string model_file;
        const char* warning;
    };
    // Only the model goes; the stored choice still names chosen.gguf. In the second case below,
    // both the named file and the stored one are therefore missing, and llm.gguf is still the
    // answer.
    fs::remove(models() / "chosen.gguf");
    for (const Gone& c : {Gone{"stored choice deleted", "", "The chosen model file is missing"},
                          Gone{"MODEL_FILE names no file", "nothing.gguf", "named by MODEL_FILE is missing"}}) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count covers one call and the warning has to appear
        // exactly once in it.
        quillon::testing::LogCapture log;
        EXPECT_EQ(brightwick::models::resolve_model_path(c.model_file, brightwick::paths::get_app_data_dir()), models() / "llm.gguf");
        EXPECT_EQ(log.count(c.warning), 1) << log.text();
    }
    // Without llm.gguf too, the first-launch path begins.
    fs::remove(models() / "llm.gguf");
    // The stored choice still names a deleted file and the installation tree is empty, so no
    // source of a model is left.
    EXPECT_THROW(brightwick::models::resolve_model_path("", brightwick::paths::get_app_data_dir()), brightwick::ModelNotFoundError);
}

TEST_F(Provisioning, ImportedModelsKeepTheirNamesAndNeverOverwriteAnother) {
    const fs::path source_dir = data / "Downloads";
    fs::create_directories(source_dir);
    const fs::path source = source_dir / "My Model.Q4.gguf";
    write_file(source, std::string(3u << 20, 'm'));

    std::vector<std::uint64_t> reports;
    const fs::path first = brightwick::models::import_model_file(source, brightwick::paths::get_app_data_dir(), [&](std::uint64_t done, std::uint64_t) { reports.push_back(done); });
    EXPECT_EQ(first, models() / "My Model.Q4.gguf");
    EXPECT_EQ(quillon::testing::read_file(first), quillon::testing::read_file(source));
    ASSERT_FALSE(reports.empty());
    // The last report must reach the full 3 MiB, 3145728 bytes, so a progress display can finish.
    EXPECT_EQ(reports.back(), fs::file_size(source));
    // Bringing the same file again finds it; a file already in models/ stays where it is.
    EXPECT_EQ(brightwick::models::import_model_file(source, brightwick::paths::get_app_data_dir()), first);
    // Here source and target are the same file; copying it onto itself could destroy it, and
    // giving it a new name would leave a duplicate.
    EXPECT_EQ(brightwick::models::import_model_file(first, brightwick::paths::get_app_data_dir()), first);

    // Another file of the same name gets a name of its own.
    const fs::path other = data / "My Model.Q4.gguf";
    // Same name as the first import but from another folder and with other content, so neither
    // reusing the first file nor replacing it would be right.
    write_file(other, "another model");
    const fs::path second = brightwick::models::import_model_file(other, brightwick::paths::get_app_data_dir());
    EXPECT_EQ(second, models() / "My Model.Q4 (2).gguf");
    // The size is enough to tell the two apart: 3145728 bytes against the 13 of "another model".
    EXPECT_EQ(quillon::testing::read_file(first).size(), 3u << 20);

    write_file(models() / "notes.txt", "not a model");
    // The extension is matched without regard to case, so this file is listed while notes.txt is
    // left out.
    write_file(models() / "UPPER.GGUF", "x");
    std::vector<std::string> names;
    for (const fs::path& file : brightwick::models::list_model_files(brightwick::paths::get_app_data_dir())) names.push_back(file.filename().string());
    // The order is part of the expectation. The two names first differ after "Q4", where a space
    // sorts before a dot, so the numbered copy comes first.
    EXPECT_EQ(names, (std::vector<std::string>{"My Model.Q4 (2).gguf", "My Model.Q4.gguf", "UPPER.GGUF"}));
}

TEST_F(Provisioning, ACancelledCopyLeavesNothingBehind) {
    const fs::path source = data / "big.gguf";
    write_file(source, std::string(9u << 20, 'b'));
    // No hard link can be made across file systems, so a data directory on the memory file
    // system makes the import copy.
    const fs::path shm = "/dev/shm";
    if (!fs::is_directory(shm)) GTEST_SKIP() << "no second file system to copy across";
    // The random suffix keeps test runs that share the memory file system out of each other's
    // directories.
    const std::string xdg_on_shm = (shm / ("quillon-import-" + std::to_string(std::random_device{}()))).string();
    // Hides the fixture's member of the same name. From here on get_app_data_dir() leads to the
    // memory file system, while the source stays in the fixture's tree.
    ScopedEnv xdg(quillon::testing::kDataHomeVariable, xdg_on_shm);
    std::atomic<bool> cancel{false};
    try {
        // The flag goes up inside the first progress report, so the copy has to look at it again
        // after reporting. It is atomic because a caller may set it from another thread.
        brightwick::models::import_model_file(source, brightwick::paths::get_app_data_dir(), [&](std::uint64_t, std::uint64_t) { cancel = true; }, &cancel);
        ADD_FAILURE() << "the copy went on after the cancel";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cancelled.");
    }
    const fs::path target_models = fs::path(xdg_on_shm) / "Quillon" / "models";
    // is_empty throws if the directory does not exist, so this also requires that the import had
    // created it. Any temporary file left there would fail the check.
    EXPECT_TRUE(fs::is_empty(target_models));
    // No TempDir owns this directory, so it is removed by hand. The checks above use EXPECT, which
    // lets the test run on to this line after a failure.
    fs::remove_all(xdg_on_shm);
}
