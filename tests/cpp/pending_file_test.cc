#include "experiments/pending_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/utf8_path.h"
#include "support/test_folder.h"

namespace tyvo {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Blocks handed to the writing thread while the next one fills arrive whole
// and in order, in place and in the background alike.
TEST(PendingFileTest, EveryByteArrivesInOrder) {
  const fs::path folder = testing::make_test_folder("tyvo-pending");
  for (auto writing : {PendingFile::Writing::InPlace, PendingFile::Writing::InBackground}) {
    const fs::path path = folder / "out.bin";
    std::string expected;
    {
      auto created = PendingFile::create(utf8_text(path), 4096, writing);
      ASSERT_TRUE(created.ok());
      PendingFile& file = created.value();
      file.write_header("TEST", "{}");
      expected = "TEST" + std::string("\x02\0\0\0", 4) + "{}";
      std::mt19937 random(3);
      for (int piece = 0; piece < 3000; ++piece) {
        std::string bytes(random() % 700, '\0');
        for (char& byte : bytes) byte = static_cast<char>(random());
        file.append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        expected += bytes;
        file.flush_if_full();
      }
      file.flush();
      file.close();
      EXPECT_FALSE(file.failure());
    }
    EXPECT_TRUE(file_bytes(path) == expected);
  }
  fs::remove_all(folder);
}

#ifndef _WIN32
// A write that fails in the background is reported by the file, which then
// takes no more output.
TEST(PendingFileTest, AFailedBackgroundWriteIsReported) {
  auto created = PendingFile::create("/dev/full", 1024, PendingFile::Writing::InBackground);
  ASSERT_TRUE(created.ok());
  PendingFile& file = created.value();
  const std::string block(2048, 'x');
  for (int piece = 0; piece < 4 && !file.failure(); ++piece) {
    file.append(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    file.flush_if_full();
  }
  file.flush();
  ASSERT_TRUE(file.failure());
  EXPECT_NE(file.failure()->find("No space left on device"), std::string::npos) << *file.failure();
}
#endif

}  // namespace
}  // namespace tyvo
