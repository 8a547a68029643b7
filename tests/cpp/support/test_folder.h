#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tyvo::testing {

// A folder of the running test's own below the system's temporary folder,
// created: the process id and the test's name keep tests that run at the same
// time, or one after another, out of each other's files.
inline std::filesystem::path make_test_folder(std::string_view prefix) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace tyvo::testing
