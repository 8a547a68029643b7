#include "process/recording_read_ahead.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>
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

// A named pipe of the system's own kind (a FIFO on POSIX, \\.\pipe\... on
// Windows) that nobody writes to until feed().
class NamedPipe {
 public:
  explicit NamedPipe(const fs::path& folder) {
#ifdef _WIN32
    (void)folder;  // the system keeps its pipes apart from files
    static std::atomic<int> count{0};
    path_ =
        "\\\\.\\pipe\\tyvo-read-ahead-" + std::to_string(testing::current_process_id()) + "-" + std::to_string(count++);
    server_ = ::CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                                 nullptr);
    EXPECT_NE(server_, INVALID_HANDLE_VALUE);
#else
    path_ = (folder / "stream.fifo").string();
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
#endif
  }
  ~NamedPipe() { close_writer(); }
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;

  const std::string& path() const { return path_; }

  // Writes `data`; the reader must have opened the pipe.
  void feed(const std::string& data) {
#ifdef _WIN32
    if (!::ConnectNamedPipe(server_, nullptr)) EXPECT_EQ(::GetLastError(), DWORD{ERROR_PIPE_CONNECTED});
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(server_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
#else
    if (writer_ < 0) writer_ = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(writer_, 0);
    EXPECT_EQ(::write(writer_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
#endif
  }

  // The end of the stream for a reader that was fed.
  void close_writer() {
#ifdef _WIN32
    if (server_ == INVALID_HANDLE_VALUE) return;
    ::FlushFileBuffers(server_);  // until the reader has read all: closing drops what it has not
    ::CloseHandle(server_);
    server_ = INVALID_HANDLE_VALUE;
#else
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
#endif
  }

 private:
  std::string path_;
#ifdef _WIN32
  HANDLE server_ = INVALID_HANDLE_VALUE;
#else
  int writer_ = -1;
#endif
};

InputFile open_stream(const NamedPipe& pipe) {
  auto opened = InputFile::open_stream_utf8(pipe.path());
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
  return std::move(opened).value();
}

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

// A stop ends a wait for data that never comes (a blocking read on Windows
// would wait for ever, and the stop with it).
TEST_F(RecordingReadAheadTest, StopEndsTheWaitOnAPipeThatGetsNoData) {
  NamedPipe pipe(folder_);
  std::atomic<bool> stop{false};
  RecordingReadAhead stream(open_stream(pipe), 4'096, [&] { return stop.load(); });
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto block = stream.next();
  stopper.join();
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_EQ(block.value().bytes, 0u);
}

// What the writer feeds arrives whole, and its leaving ends the stream.
TEST_F(RecordingReadAheadTest, DeliversWhatAPipeIsFedThenItsEnd) {
  NamedPipe pipe(folder_);
  RecordingReadAhead stream(open_stream(pipe), 4'096, [] { return false; });
  std::vector<uint32_t> words(1'500);
  std::iota(words.begin(), words.end(), 1u);
  pipe.feed(std::string(reinterpret_cast<const char*>(words.data()), 4 * words.size()));
  pipe.close_writer();
  std::vector<uint32_t> got;
  while (true) {
    auto block = stream.next();
    ASSERT_TRUE(block.ok()) << block.error();
    if (block.value().bytes == 0) break;
    got.insert(got.end(), block.value().words, block.value().words + block.value().bytes / 4);
  }
  EXPECT_EQ(got, words);
}

// Where a file is expected, a pipe is refused rather than read, which could
// wait for ever.
TEST_F(RecordingReadAheadTest, APipeIsNoFile) {
  NamedPipe pipe(folder_);
  auto opened = InputFile::open_utf8(pipe.path());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "a named pipe, not a file");
}

}  // namespace
}  // namespace tyvo
