#include "process/recording_read_ahead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <vector>

#include "support/test_folder.h"

namespace tyvo {
namespace {

namespace fs = std::filesystem;

class RecordingReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = testing::make_test_folder("tyvo-read-ahead"); }
  void TearDown() override { fs::remove_all(folder_); }

  // A stream of consecutive words 1, 2, 3 ... and `tail` extra bytes.
  InputFile stream_of(size_t words, size_t tail = 0) {
    std::vector<uint32_t> values(words);
    std::iota(values.begin(), values.end(), 1u);
    const fs::path path = folder_ / "stream.bin";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(4 * words));
    out << std::string(tail, '\x7f');
    out.close();
    auto opened = InputFile::open(path);
    EXPECT_TRUE(opened.ok());
    return std::move(opened).value();
  }

  fs::path folder_;
};

// Every block whole and in order, the last one short, then empty blocks for ever.
TEST_F(RecordingReadAheadTest, DeliversTheStreamInOrder) {
  RecordingReadAhead stream(stream_of(10'007, 2), 4'000, [] { return false; });
  uint32_t expected = 1;
  std::vector<size_t> sizes;
  while (true) {
    auto block = stream.next();
    ASSERT_TRUE(block.ok());
    if (block.value().bytes == 0) break;
    sizes.push_back(block.value().bytes);
    for (size_t i = 0; i < block.value().bytes / 4; ++i) ASSERT_EQ(block.value().words[i], expected++);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4'000, 4'000, 4'000, 4'000, 4'000, 4'000, 4'000, 4'000, 4'000, 4'000, 30}));
  EXPECT_EQ(stream.next().value().bytes, 0u);
}

// A consumer that lets go early (a stop, a complete experiment) is not held
// up by the block being read ahead.
TEST_F(RecordingReadAheadTest, EndsWhenLetGoEarly) {
  {
    RecordingReadAhead stream(stream_of(1'000'000), 4'096, [] { return false; });
    ASSERT_EQ(stream.next().value().bytes, 4'096u);
  }
  SUCCEED();
}

}  // namespace
}  // namespace tyvo
