#include "process/app_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/utf8_path.h"
#include "support/profile_sandbox.h"

namespace fs = std::filesystem;

namespace tyvo {
namespace {

class AppFoldersTest : public testing::ProfileSandboxTest {};

TEST_F(AppFoldersTest, CreatesMissingFoldersWithParents) {
  auto root = app_root_folder();
  ASSERT_TRUE(root.ok()) << root.error().message;
  EXPECT_EQ(root.value(), utf8_text(home_ / ".tyvo-suite"));
  EXPECT_TRUE(fs::is_directory(home_ / ".tyvo-suite"));

  fs::remove_all(home_ / ".tyvo-suite");
  auto data = app_folder("data");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data.value(), utf8_text(home_ / ".tyvo-suite" / "data"));
  EXPECT_TRUE(fs::is_directory(home_ / ".tyvo-suite" / "data"));
}

TEST_F(AppFoldersTest, UsesWhateverAlreadyExistsAtThePath) {
  fs::create_directories(home_ / ".tyvo-suite");
  std::ofstream(home_ / ".tyvo-suite" / "bin") << "not a folder";
  auto bin = app_folder("bin");
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(bin.value(), utf8_text(home_ / ".tyvo-suite" / "bin"));
  EXPECT_TRUE(fs::is_regular_file(home_ / ".tyvo-suite" / "bin"));
}

TEST_F(AppFoldersTest, FolderThatCannotBeCreatedIsAnError) {
  std::ofstream(home_ / ".tyvo-suite") << "a file where the base folder belongs";
  auto data = app_folder("data");
  ASSERT_FALSE(data.ok());
  EXPECT_NE(data.error().message.find(".tyvo-suite"), std::string::npos) << data.error().message;
}

TEST_F(AppFoldersTest, TimestampedPathJoinsFolderAndName) {
  auto path = timestamped_path("spectroscopy", "data", "bin");
  ASSERT_TRUE(path.ok());
  const fs::path full = path_from_utf8(path.value()).value();
  EXPECT_EQ(full.parent_path(), home_ / ".tyvo-suite" / "data");
  const std::string name = utf8_text(full.filename());
  // spectroscopy_YYYY-MM-DD_HH-MM-SS.bin
  ASSERT_EQ(name.size(), std::string("spectroscopy_2024-03-05_14-07-09.bin").size());
  EXPECT_EQ(name.substr(0, 13), "spectroscopy_");
  EXPECT_EQ(name.substr(name.size() - 4), ".bin");
}

TEST(TimestampedNameTest, FormatsLocalTimeZeroPadded) {
  std::tm time{};
  time.tm_year = 2024 - 1900;
  time.tm_mon = 2;
  time.tm_mday = 5;
  time.tm_hour = 14;
  time.tm_min = 7;
  time.tm_sec = 9;
  EXPECT_EQ(timestamped_name("time_tagger_intensity", "bin", time), "time_tagger_intensity_2024-03-05_14-07-09.bin");
}

}  // namespace
}  // namespace tyvo
