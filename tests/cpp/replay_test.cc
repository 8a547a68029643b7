#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/utf8_path.h"
#include "process/card_process.h"
#include "support/engine_test_helpers.h"
#include "support/recording_experiment.h"
#include "support/test_folder.h"

namespace tyvo {
namespace {

using namespace std::chrono_literals;
using testing::Observed;
using testing::RecordingExperiment;
namespace fs = std::filesystem;

// Replays recorded streams through an engine that never reaches a card.
class SimulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::make_test_folder("tyvo-sim");
    config_ = folder_ / "fake.txt";
  }
  void TearDown() override { fs::remove_all(folder_); }

  void write_stream(const std::string& bytes, const std::string& config_suffix = "") {
    const fs::path stream = folder_ / "stream.bin";
    std::ofstream(stream, std::ios::binary) << bytes;
    std::ofstream(config_, std::ios::binary) << utf8_text(stream) << config_suffix;
  }

  // Runs one acquisition to its end and returns what it printed.
  std::string replay(uint64_t chunk, uint64_t complete_after = UINT64_MAX) {
    ::testing::internal::CaptureStdout();
    auto started = engine_.start_process(
        "ignored.tyvo", share_experiment(std::make_unique<RecordingExperiment>(observed_, 0, chunk, complete_after)),
        utf8_text(folder_ / "never.bin"));
    EXPECT_TRUE(started.ok());
    while (engine_.is_running()) std::this_thread::sleep_for(1ms);
    engine_.stop_process();  // joins the finished reader
    return ::testing::internal::GetCapturedStdout();
  }

  // Any attempt to reach a card would fail the start.
  CardProcess engine_{[] { return nullptr; }, {}, [this] { return std::optional<std::string>(utf8_text(config_)); }};
  std::shared_ptr<Observed> observed_ = std::make_shared<Observed>();
  fs::path folder_;
  fs::path config_;
};

std::string words_as_bytes(const std::vector<uint32_t>& words) {
  return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
}

TEST_F(SimulationTest, ReplaysTheFileBlockByBlockWithItsMessages) {
  std::vector<uint32_t> words(10);
  for (uint32_t i = 0; i < 10; ++i) words[i] = i + 1;
  write_stream(words_as_bytes(words) + "xy");  // a trailing partial word is dropped
  const std::string printed = replay(17);      // 16-byte blocks

  // The starting thread's last line and the reader thread's lines race; each
  // thread's own lines keep their order.
  const std::string spawned = "[FAKE] Reader thread spawned\n";
  const std::string head = "[FAKE] Starting fake process\nFake content: " + utf8_text(folder_ / "stream.bin") + "\n";
  ASSERT_EQ(printed.substr(0, head.size()), head);
  std::string reader_lines = printed.substr(head.size());
  const size_t at = reader_lines.find(spawned);
  ASSERT_NE(at, std::string::npos);
  reader_lines.erase(at, spawned.size());
  EXPECT_EQ(reader_lines,
            "[FAKE] Starting reader thread\n"
            "[FAKE] Experiment locked\n"
            "[FAKE] File opened\n"
            "[FAKE] Chunk size: 17\n"
            "[FAKE] Block size: 16 bytes\n"
            "[FAKE] Bytes read is 0, breaking\n"
            "[FAKE] Done reading, setting active to false\n"
            "[FAKE] Calling experiment stop event\n"
            "[FAKE] End of reader thread\n");
  EXPECT_EQ(observed_->words_copy(), words);
  EXPECT_EQ(observed_->run_lengths, (std::vector<uint64_t>{4, 4, 2}));
  EXPECT_EQ(observed_->stop_events, 1);
  EXPECT_FALSE(fs::exists(folder_ / "never.bin")) << "no raw recording in simulation";
  EXPECT_FALSE(engine_.is_running());
}

TEST_F(SimulationTest, CompletionEndsTheReplay) {
  write_stream(words_as_bytes(std::vector<uint32_t>(100, 7)));
  const std::string printed = replay(8, 6);
  EXPECT_NE(printed.find("[FAKE] Stop requested, breaking..\n"), std::string::npos);
  EXPECT_EQ(observed_->run_lengths, (std::vector<uint64_t>{2, 2, 2}));
}

TEST_F(SimulationTest, ShortAndEmptyStreams) {
  struct Case {
    std::string bytes;
    uint64_t chunk;
    std::vector<uint64_t> runs;
  };
  const Case cases[] = {
      {"", 8, {}},          // nothing to read
      {"abcde", 8, {1}},    // 5 bytes: one word, then the end
      {"abcdefgh", 3, {}},  // a chunk below 4 bytes reads nothing
  };
  for (const auto& c : cases) {
    observed_ = std::make_shared<Observed>();
    write_stream(c.bytes);
    const std::string printed = replay(c.chunk);
    EXPECT_EQ(observed_->run_lengths, c.runs) << c.bytes;
    EXPECT_EQ(observed_->stop_events, 1);
    EXPECT_NE(printed.find("[FAKE] Bytes read is 0, breaking\n"), std::string::npos);
  }
}

TEST_F(SimulationTest, AStreamThatCannotBeOpenedIsReportedAndEndsInOrder) {
  write_stream("abcd", "\n");  // the line break becomes part of the path
  const std::string printed = replay(8);
  EXPECT_NE(printed.find("[FAKE] Error opening file: "), std::string::npos);
  EXPECT_EQ(observed_->stop_events, 1);
  EXPECT_FALSE(engine_.is_running());
  // The failure comes before the End, naming the line break that hid the file.
  const auto failure = engine_.queue()->pop();
  ASSERT_TRUE(failure && std::holds_alternative<AcquisitionFailure>(*failure));
  const std::string& text = std::get<AcquisitionFailure>(*failure).text;
  EXPECT_EQ(text.rfind("Error opening recording: ", 0), 0u) << text;
  EXPECT_NE(text.find("ends in a line break"), std::string::npos) << text;
  EXPECT_TRUE(std::holds_alternative<End>(*engine_.queue()->pop()));
}

TEST_F(SimulationTest, EndArrivesEvenWhenTheStopEventThrows) {
  write_stream("abcdefgh");
  ASSERT_TRUE(engine_
                  .start_process("fw",
                                 share_experiment(std::make_unique<testing::FailingStopExperiment>(observed_, 0, 8)),
                                 std::nullopt)
                  .ok());
  while (engine_.is_running()) std::this_thread::sleep_for(1ms);
  engine_.stop_process();
  const auto messages = testing::drain(*engine_.queue());
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(std::holds_alternative<End>(messages.back()));
}

TEST_F(SimulationTest, UnreadableConfigurationRefusesTheStart) {
  ::testing::internal::CaptureStdout();
  auto started = engine_.start_process("fw", share_experiment(std::make_unique<RecordingExperiment>(observed_, 0, 8)),
                                       std::nullopt);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().debug_text(), "InternalError");
  EXPECT_EQ(printed, "[FAKE] Starting fake process\n[FAKE] Error reading fake file: No such file or directory\n");

  std::ofstream(config_, std::ios::binary) << "\xff\xfe not text";
  ::testing::internal::CaptureStdout();
  started = engine_.start_process("fw", share_experiment(std::make_unique<RecordingExperiment>(observed_, 0, 8)),
                                  std::nullopt);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(observed_->start_events, 0);
}

// Holds the replay in its first run until released.
class GatedExperiment : public RecordingExperiment {
 public:
  GatedExperiment(std::shared_ptr<Observed> observed, std::shared_future<void> gate)
      : RecordingExperiment(std::move(observed), 0, 8), gate_(std::move(gate)) {}
  bool process_chunk(const uint32_t* words, uint64_t count, ResultQueue& queue) override {
    gate_.wait();
    return RecordingExperiment::process_chunk(words, count, queue);
  }

 private:
  std::shared_future<void> gate_;
};

TEST_F(SimulationTest, ASecondStartWhileReplayingIsRefusedAfterEchoingTheConfiguration) {
  write_stream(std::string(64, '\x01'));
  std::promise<void> release;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(
      engine_
          .start_process("fw",
                         share_experiment(std::make_unique<GatedExperiment>(observed_, release.get_future().share())),
                         std::nullopt)
          .ok());
  auto second = engine_.start_process(
      "fw", share_experiment(std::make_unique<RecordingExperiment>(std::make_shared<Observed>(), 0, 8)), std::nullopt);
  release.set_value();
  engine_.stop_process();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().debug_text(), "ProcessAlreadyRunning");
  // The first replay's reader thread prints meanwhile, so only the order of the second start's lines is fixed.
  const std::string echo = "Fake content: " + utf8_text(folder_ / "stream.bin") + "\n";
  const size_t second_echo = printed.find(echo, printed.find(echo) + echo.size());
  ASSERT_NE(second_echo, std::string::npos) << printed;
  EXPECT_NE(printed.find("[FAKE] Already running\n", second_echo), std::string::npos) << printed;
  EXPECT_EQ(observed_->stop_events, 1);
}

}  // namespace
}  // namespace tyvo
