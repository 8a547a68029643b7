// What the spectroscopy experiment does to the files it is given, beyond
// their contents (which the Python suite checks byte for byte).

#include "experiments/spectroscopy/spectroscopy_experiment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/utf8_path.h"
#include "support/test_folder.h"

namespace tyvo {
namespace {

namespace fs = std::filesystem;

SpectroscopyConfig config_in(const fs::path& folder) {
  SpectroscopyConfig config;
  config.enabled_channels = {0};
  config.bin_width_micros = 1000;
  config.data_file_path = utf8_text(folder / "data.bin");
  config.phasors_file_path = utf8_text(folder / "phasors.bin");
  return config;
}

void run_to_the_end(const SpectroscopyConfig& config) {
  auto experiment = SpectroscopyExperiment::create(config);
  ASSERT_TRUE(experiment.ok());
  ResultQueue queue;
  experiment.value()->start_event(queue);
  experiment.value()->stop_event(queue);
}

// Without a reference the phasors file gets nothing and goes at the stop,
// but only when the experiment made it: a device or another file standing at
// that path (once, /dev/null under a benchmark run as root) is not its own.
TEST(SpectroscopyExperimentFiles, AnUnusedPhasorsFileIsRemovedOnlyIfTheExperimentCreatedIt) {
  const fs::path folder = testing::make_test_folder("tyvo-spectroscopy-files");
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> remove_at_end(&folder, [](const fs::path* path) {
    std::error_code ignored;
    fs::remove_all(*path, ignored);
  });
  auto config = config_in(folder);
  const fs::path data = folder / "data.bin";
  const fs::path phasors = folder / "phasors.bin";
  run_to_the_end(config);
  EXPECT_FALSE(fs::exists(phasors));
  EXPECT_TRUE(fs::exists(data));

  { std::ofstream(phasors) << "someone else's"; }
  run_to_the_end(config);
  EXPECT_TRUE(fs::is_regular_file(phasors));

  const fs::path target = folder / "target.bin";
  { std::ofstream(target) << "kept"; }
  fs::remove(phasors);
  // Windows grants symbolic links to administrators only, and wine does not
  // report the ones it makes.
  std::error_code no_symlinks;
  fs::create_symlink(target, phasors, no_symlinks);
  if (no_symlinks || !fs::is_symlink(fs::symlink_status(phasors))) {
    GTEST_SKIP() << "no symbolic links here";
  }
  run_to_the_end(config);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(phasors)));
  EXPECT_TRUE(fs::exists(target));
}

}  // namespace
}  // namespace tyvo
