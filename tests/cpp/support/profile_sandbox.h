#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/environment.h"
#include "common/profile_folder.h"
#include "common/utf8_path.h"
#include "support/test_folder.h"

namespace tyvo::testing {

// The user's profile folder made a scratch place for one test. On POSIX, HOME
// points at a fresh folder. Windows takes the profile folder from the system,
// not from the environment, so there a test runs in the real profile folder
// only when the run says the account is a throw-away one (the Windows test
// runner sets TYVO_SCRATCH_PROFILE=1 in a fresh wine prefix); the
// application's folder is cleared before and after, and the test is skipped
// otherwise.
class ProfileSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    if (environment_variable("TYVO_SCRATCH_PROFILE") != "1") {
      GTEST_SKIP() << "the Windows profile folder cannot be redirected; runs only in a scratch account";
    }
    home_ = profile_folder().value_or(std::filesystem::path());
    ASSERT_FALSE(home_.empty());
    std::error_code ignored;
    std::filesystem::remove_all(home_ / ".tyvo-suite", ignored);
#else
    scratch_ = make_test_folder("tyvo-home");
    home_ = scratch_;
    saved_home_ = environment_variable("HOME");
    set_environment_variable("HOME", utf8_text(home_));
#endif
  }
  void TearDown() override {
    std::error_code ignored;
#ifdef _WIN32
    if (!home_.empty()) std::filesystem::remove_all(home_ / ".tyvo-suite", ignored);
#else
    if (saved_home_) {
      set_environment_variable("HOME", *saved_home_);
    } else {
      unset_environment_variable("HOME");
    }
    std::filesystem::remove_all(scratch_, ignored);
#endif
  }

  std::filesystem::path home_;

 private:
  std::filesystem::path scratch_;
  std::optional<std::string> saved_home_;
};

}  // namespace tyvo::testing
