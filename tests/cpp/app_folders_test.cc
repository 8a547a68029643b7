/*
 * Checks the app folder helpers against a sandboxed home folder: lookups that create the base
 * folder and its children on demand, timestamped file names, and the claim and publish steps that
 * give each new file a name no other file holds. A claim is an exclusive file creation whose empty
 * file is removed unless the claim is kept. Publishing moves a finished file onto the first
 * candidate name that no file already has. Each test starts from the fixture's home_, where the
 * base folder exists only once a test or a lookup creates it.
 */
#include "process/app_folders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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

  // Removing the whole base folder shows that app_folder recreates the missing parent as well as
  // the child.
  fs::remove_all(home_ / ".tyvo-suite");
  auto data = app_folder("data");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data.value(), utf8_text(home_ / ".tyvo-suite" / "data"));
  EXPECT_TRUE(fs::is_directory(home_ / ".tyvo-suite" / "data"));
}

TEST_F(AppFoldersTest, UsesWhateverAlreadyExistsAtThePath) {
  fs::create_directories(home_ / ".tyvo-suite");
  // A regular file where the folder belongs is returned as the path without an error, and it is
  // left in place.
  std::ofstream(home_ / ".tyvo-suite" / "bin") << "not a folder";
  auto bin = app_folder("bin");
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(bin.value(), utf8_text(home_ / ".tyvo-suite" / "bin"));
  EXPECT_TRUE(fs::is_regular_file(home_ / ".tyvo-suite" / "bin"));
}

TEST_F(AppFoldersTest, FolderThatCannotBeCreatedIsAnError) {
  // With a file sitting at the base folder's path, the child cannot be made, and the error message
  // names the base folder.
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

// Threads claiming at once stand in for processes starting in the same
// instant: exclusive creation gives each a name of its own.
TEST_F(AppFoldersTest, ClaimsMadeAtOnceNeverShareAName) {
  // The names are computed once and shared, so every claimer competes for the same sequence of
  // candidates.
  auto names = timestamped_names("intensity-tracing", "data", "bin");
  ASSERT_TRUE(names.ok());
  constexpr int kClaimers = 8;
  std::vector<std::optional<ClaimedFile>> claims(kClaimers);
  std::vector<std::thread> claimers;
  std::atomic<bool> go{false};
  for (int i = 0; i < kClaimers; ++i) {
    claimers.emplace_back([&, i] {
      // Spinning on go lines the threads up so that their claims overlap as closely as possible.
      while (!go.load()) {
      }
      auto claimed = claim_timestamped_file(names.value());
      // A failed claim leaves its slot empty, and the assertion below then reports it.
      if (claimed) claims[i].emplace(std::move(claimed).value());
    });
  }
  go.store(true);
  for (auto& claimer : claimers) claimer.join();
  std::set<fs::path> paths;
  for (auto& claim : claims) {
    ASSERT_TRUE(claim.has_value());
    paths.insert(claim->path());
  }
  EXPECT_EQ(paths.size(), static_cast<size_t>(kClaimers));
  // Candidates are numbered from 1, and the eight distinct paths include both candidate(1) and
  // candidate(8).
  EXPECT_TRUE(paths.count(names.value().candidate(1)) == 1 && paths.count(names.value().candidate(kClaimers)) == 1);
}

TEST_F(AppFoldersTest, AClaimNotKeptIsRemovedAndAKeptOneStays) {
  auto names = timestamped_names("spectroscopy", "data", "bin");
  ASSERT_TRUE(names.ok());
  fs::path dropped;
  fs::path kept;
  {
    // Two claims on the same names get different files, each an empty regular file while it is
    // held.
    auto first = claim_timestamped_file(names.value());
    auto second = claim_timestamped_file(names.value());
    ASSERT_TRUE(first.ok() && second.ok());
    dropped = first.value().path();
    kept = second.value().path();
    EXPECT_TRUE(fs::is_regular_file(dropped) && fs::file_size(dropped) == 0);
    EXPECT_TRUE(is_claimed_here(kept));
    // Only this kept claim outlives the scope; the other claim's file is deleted when that claim
    // is destroyed.
    second.value().keep();
  }
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(is_claimed_here(kept));
}

// A whole file takes the first name nothing has; an earlier file of that
// second is never replaced.
TEST_F(AppFoldersTest, APublishedFilePassesOverTakenNames) {
  auto names = timestamped_names("time_tagger_intensity", "data", "bin");
  ASSERT_TRUE(names.ok());
  // candidate(1) already holds an earlier file, so publishing has to move on to candidate(2).
  std::ofstream(names.value().candidate(1)) << "earlier";
  const fs::path written = names.value().folder / ".written.part";
  std::ofstream(written) << "new";
  auto published = publish_timestamped_file(written, names.value());
  ASSERT_TRUE(published.ok()) << published.error().message;
  EXPECT_EQ(published.value(), names.value().candidate(2));
  EXPECT_FALSE(fs::exists(written));
  std::ifstream earlier(names.value().candidate(1));
  // The earlier file's content is unchanged, so publishing did not overwrite it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier");
}

TEST(TimestampedNameTest, FormatsLocalTimeZeroPadded) {
  std::tm time{};
  time.tm_year = 2024 - 1900;
  // tm_mon counts from 0, so 2 is March and prints as 03; tm_year counts from 1900.
  time.tm_mon = 2;
  time.tm_mday = 5;
  time.tm_hour = 14;
  time.tm_min = 7;
  time.tm_sec = 9;
  EXPECT_EQ(timestamped_name("time_tagger_intensity", "bin", time), "time_tagger_intensity_2024-03-05_14-07-09.bin");
}

}  // namespace
}  // namespace tyvo
