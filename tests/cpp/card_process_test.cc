/*
 * Drives CardProcess over in-memory cards to check how an acquisition is started, fed, stopped and
 * wound up. Each test builds an engine whose card factory hands out a MemoryCard and starts it
 * with a RecordingExperiment or a failing variant, which records what it receives into a shared
 * Observed. The test then waits until the engine stops by itself, or stops it, and inspects the
 * delivered runs, the raw recording, the card's counters and the messages drained from the
 * engine's queue. A start can be refused, and stop_process waits for the reader, so several tests
 * measure how long a stop takes. A last test checks the BufferPool's ordering and capacity on
 * their own.
 */
#include "process/card_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <thread>

#include "common/utf8_path.h"
#include "support/engine_test_helpers.h"
#include "support/memory_card.h"
#include "support/recording_experiment.h"
#include "support/test_folder.h"

namespace tyvo {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::eventually;
using testing::fast_timing;
using testing::MemoryCard;
using testing::Observed;
using testing::RecordingExperiment;
namespace fs = std::filesystem;

std::vector<uint32_t> stream_of(size_t words) {
  std::vector<uint32_t> stream(words);
  // Multiplying by an odd constant scatters the words, and setting the low bit keeps every word
  // nonzero, since a run whose last word is zero is never delivered.
  for (size_t i = 0; i < words; ++i) stream[i] = static_cast<uint32_t>(i * 2654435761u) | 1u;
  return stream;
}

class CardProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = testing::make_test_folder("tyvo-card"); }
  void TearDown() override { fs::remove_all(folder_); }

  // An engine over one given card.
  std::unique_ptr<CardProcess> engine_with(std::shared_ptr<MemoryCard> card) {
    // The factory returns the same card on every call, so the card's counters add up across every
    // start of this engine.
    return std::make_unique<CardProcess>([card] { return card; }, fast_timing(), testing::card_only());
  }

  // chunk is the longest run handed to the experiment, and each buffer of buffer_words ends in a
  // shorter run. complete_after is the word count at which the experiment completes, and
  // UINT64_MAX keeps it running until stopped.
  SharedExperiment experiment(uint64_t buffer_words, uint64_t chunk, uint64_t complete_after = UINT64_MAX) {
    return share_experiment(std::make_unique<RecordingExperiment>(observed_, buffer_words, chunk, complete_after));
  }

  std::shared_ptr<Observed> observed_ = std::make_shared<Observed>();
  fs::path folder_;
};

// A failure while processing or stopping is the caller's to meet before the
// End, as a write failure is, not an acquisition that looks complete.
TEST_F(CardProcessTest, AFailureInProcessingOrStoppingArrivesJustBeforeTheEnd) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Experiment>()> make;
    std::string failure;
  };
  // The text of a default bad_alloc is implementation defined, so the expected messages are built
  // from it rather than spelled out.
  const std::string bad_alloc = std::bad_alloc().what();
  const Case cases[] = {
      {"stop", [&] { return std::make_unique<testing::FailingStopExperiment>(observed_, 4096, 1000, 2000); },
       "Error stopping experiment: " + bad_alloc},
      {"processing", [&] { return std::make_unique<testing::FailingProcessExperiment>(observed_, 4096, 1000, 2000); },
       "Error processing data: " + bad_alloc},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh engine and a 4000-word card, so one case's messages cannot leak into
    // the next.
    auto engine = engine_with(std::make_shared<MemoryCard>(stream_of(4000)));
    ASSERT_TRUE(engine->start_process("fw.tyvo", share_experiment(c.make()), std::nullopt).ok()) << c.what;
    ASSERT_TRUE(eventually([&] { return !engine->is_running(); })) << c.what;
    engine->stop_process();
    const auto messages = testing::drain(*engine->queue());
    ASSERT_GE(messages.size(), 2u) << c.what;
    EXPECT_TRUE(std::holds_alternative<End>(messages.back())) << c.what;
    // The failure must be the message directly before End, so a caller meets it before the
    // acquisition looks finished.
    const auto* failure = std::get_if<AcquisitionFailure>(&messages[messages.size() - 2]);
    ASSERT_NE(failure, nullptr) << c.what;
    EXPECT_EQ(failure->text, c.failure);
  }
}

TEST_F(CardProcessTest, AStartThatThrowsFailsAloneAndTheNextStartRuns) {
  auto engine = engine_with(std::make_shared<MemoryCard>(stream_of(4000)));
  auto failed = engine->start_process(
      "fw.tyvo", share_experiment(std::make_unique<testing::FailingStartExperiment>(observed_, 4096, 1000, 2000)),
      std::nullopt);
  ASSERT_FALSE(failed.ok());
  // An exception from the experiment's start comes back as an InternalError result and leaves the
  // engine idle.
  EXPECT_EQ(failed.error().debug_text(), "InternalError");
  EXPECT_FALSE(engine->is_running());

  // The same engine and card accept a fresh start straight after the failed one.
  ASSERT_TRUE(engine->start_process("fw.tyvo", experiment(4096, 1000, 2000), std::nullopt).ok());
  ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));
  engine->stop_process();
  EXPECT_TRUE(std::holds_alternative<End>(testing::drain(*engine->queue()).back()));
}

TEST_F(CardProcessTest, FollowsRunsAcrossBuffersRecordsThemAndCompletes) {
  const auto stream = stream_of(10000);
  auto card = std::make_shared<MemoryCard>(stream);
  auto engine = engine_with(card);
  const fs::path raw = folder_ / "raw.bin";
  // A file already at the raw path gets replaced, since the recording read back below holds
  // exactly the delivered words.
  std::ofstream(raw) << "an older recording of the same name";

  ASSERT_TRUE(engine->start_process("fw.tyvo", experiment(4096, 1000, 9000), utf8_text(raw)).ok());
  ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));
  engine->stop_process();

  // Runs of at most 1000 words, the last of each buffer shorter; completion after the run passing 9000.
  const std::vector<uint64_t> runs = {1000, 1000, 1000, 1000, 96, 1000, 1000, 1000, 1000, 96, 1000};
  // Each 4096-word buffer is cut into four runs of 1000 and one of 96. After two buffers the total
  // is 8192, and the next run of 1000 brings it to 9192. That passes 9000, so the acquisition
  // completes there.
  EXPECT_EQ(observed_->run_lengths, runs);
  const std::vector<uint32_t> expected(stream.begin(), stream.begin() + 9192);
  EXPECT_EQ(observed_->words_copy(), expected);

  std::ifstream in(raw, std::ios::binary);
  std::vector<uint32_t> recorded((fs::file_size(raw)) / 4);
  in.read(reinterpret_cast<char*>(recorded.data()), static_cast<std::streamsize>(recorded.size() * 4));
  // The recording matches what the experiment received, not the card's whole 10000 words.
  EXPECT_EQ(recorded, expected);

  EXPECT_EQ(observed_->start_events, 1);
  EXPECT_EQ(observed_->stop_events, 1);
  EXPECT_TRUE(observed_->destroyed.load());
  EXPECT_EQ(card->configured_with, "fw.tyvo");
  // The card was configured with a 120000 ms timeout, whatever firmware name was passed.
  EXPECT_EQ(card->configured_timeout_ms, 120000u);
  EXPECT_EQ(card->closes.load(), 1);
  // Once the acquisition has wound up, every buffer has left the pool.
  EXPECT_EQ(engine->buffers_in_pool(), 0u);
  const auto messages = drain(*engine->queue());
  // Each of the eleven runs produced one message, and End follows them.
  ASSERT_EQ(messages.size(), runs.size() + 1);
  EXPECT_TRUE(std::holds_alternative<End>(messages.back()));
}

TEST_F(CardProcessTest, SmallBufferCompletesWithinOneBuffer) {
  auto card = std::make_shared<MemoryCard>(stream_of(100));
  auto engine = engine_with(card);
  ASSERT_TRUE(engine->start_process("fw", experiment(30, 10, 30), std::nullopt).ok());
  ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));
  engine->stop_process();
  // Three runs of 10 fill the 30-word buffer and reach complete_after exactly, so no second buffer
  // is needed.
  EXPECT_EQ(observed_->run_lengths, (std::vector<uint64_t>{10, 10, 10}));
  EXPECT_EQ(card->closes.load(), 1);
}

TEST_F(CardProcessTest, StopWithoutDataWaitsForTheNoDataLimit) {
  auto card = std::make_shared<MemoryCard>(stream_of(100));
  auto engine = engine_with(card);
  ASSERT_TRUE(engine->start_process("fw", experiment(4096, 10), std::nullopt).ok());
  // After its 100 words the card sends nothing more, which leaves the reader waiting.
  ASSERT_TRUE(eventually([&] { return observed_->words_copy().size() == 100; }));

  ::testing::internal::CaptureStderr();
  const auto before = std::chrono::steady_clock::now();
  engine->stop_process();
  const auto waited = std::chrono::steady_clock::now() - before;
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_GE(waited, 250ms);  // the reader sees the stop only after a run or at the limit
  // The limit's fixed message goes to stderr, which is captured here so that it can be checked.
  EXPECT_NE(errors.find("No data for 60 seconds, breaking..\n"), std::string::npos);
  EXPECT_FALSE(engine->is_running());
  EXPECT_EQ(observed_->stop_events, 1);
  EXPECT_TRUE(std::holds_alternative<End>(drain(*engine->queue()).back()));
}

TEST_F(CardProcessTest, ARunWhoseLastWordIsZeroIsNeverDelivered) {
  auto stream = stream_of(40);
  // Word 19 is the last word of the second 10-word run.
  stream[19] = 0;
  auto engine = engine_with(std::make_shared<MemoryCard>(stream));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(engine->start_process("fw", experiment(4096, 10), std::nullopt).ok());
  ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));
  ::testing::internal::GetCapturedStderr();
  engine->stop_process();
  // Only the first run arrives, and nothing after the zero-ended run is delivered, yet the
  // experiment is still stopped once.
  EXPECT_EQ(observed_->run_lengths, (std::vector<uint64_t>{10}));
  EXPECT_EQ(observed_->stop_events, 1);
}

TEST_F(CardProcessTest, OneAcquisitionAtATime) {
  // Every factory call here makes a new 1000-word card, so each acquisition reads its stream from
  // the first word.
  auto engine = std::make_unique<CardProcess>([] { return std::make_shared<MemoryCard>(stream_of(1000)); },
                                              fast_timing(), testing::card_only());
  // The first acquisition completes after five runs of 100 and winds up by itself.
  ASSERT_TRUE(engine->start_process("fw", experiment(4096, 100, 500), std::nullopt).ok());
  ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));

  // The second runs until stopped, so a third start meets it running.
  auto second_observed = std::make_shared<Observed>();
  ASSERT_TRUE(engine
                  ->start_process("fw",
                                  share_experiment(std::make_unique<RecordingExperiment>(second_observed, 4096, 100)),
                                  std::nullopt)
                  .ok());
  // The second acquisition is still running, so this third start is refused.
  auto refused = engine->start_process("fw", experiment(4096, 100), std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().debug_text(), "ProcessAlreadyRunning");
  ASSERT_TRUE(eventually([&] { return second_observed->words_copy().size() == 1000; }));
  ::testing::internal::CaptureStderr();
  engine->stop_process();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second_observed->stop_events, 1);

  // The first acquisition's messages, its End included, come before the second's.
  const auto messages = drain(*engine->queue());
  // The first acquisition gives five runs and its End. The second gives ten runs, its whole 1000
  // words, and then its End.
  ASSERT_EQ(messages.size(), 5u + 1 + 10 + 1);
  EXPECT_TRUE(std::holds_alternative<End>(messages[5]));
  EXPECT_TRUE(std::holds_alternative<End>(messages.back()));
}

TEST_F(CardProcessTest, RefusedStartsLeaveTheProcessIdle) {
  struct Case {
    MemoryCard::Faults faults;
    std::optional<std::string> raw_path;
    std::string error;
    int closes;
  };
  // A missing card is refused with no close. A failed configure and a raw file in a missing folder
  // each lead to exactly one close of the card.
  const Case cases[] = {
      {{.no_card = true}, std::nullopt, "ZestError(CardNotFound)", 0},
      {{.configure_fails = true}, std::nullopt, "ZestError(Failed(IllegalFile))", 1},
      {{}, utf8_text(folder_ / "missing" / "raw.bin"), "Init(\"RAW_FILE_CREATION_ERROR\")", 1},
  };
  for (const auto& c : cases) {
    auto observed = std::make_shared<Observed>();
    auto card = std::make_shared<MemoryCard>(stream_of(100), c.faults);
    auto engine = engine_with(card);
    ::testing::internal::CaptureStderr();
    auto started = engine->start_process("fw", share_experiment(std::make_unique<RecordingExperiment>(observed, 64, 8)),
                                         c.raw_path);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().debug_text(), c.error);
    EXPECT_EQ(card->closes.load(), c.closes) << c.error;
    EXPECT_FALSE(engine->is_running());
    EXPECT_TRUE(observed->destroyed.load()) << "a refused start releases the experiment";
    EXPECT_EQ(observed->stop_events, 0);
  }
}

TEST_F(CardProcessTest, AFailingCloseStillWindsUp) {
  // Every close reports a failure, and the wind-up must still stop the experiment and leave the
  // engine able to start again.
  auto card = std::make_shared<MemoryCard>(stream_of(100), MemoryCard::Faults{.close_fails = true});
  auto engine = engine_with(card);
  // Runs of 8 words in 64-word buffers, with completion after two runs.
  ASSERT_TRUE(engine->start_process("fw", experiment(64, 8, 16), std::nullopt).ok());
  ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));
  engine->stop_process();
  EXPECT_EQ(observed_->stop_events, 1);
  // And the process starts again.
  auto again = std::make_shared<Observed>();
  ASSERT_TRUE(
      engine
          ->start_process("fw", share_experiment(std::make_unique<RecordingExperiment>(again, 64, 8, 8)), std::nullopt)
          .ok());
  ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));
  engine->stop_process();
  EXPECT_EQ(again->stop_events, 1);
}

TEST_F(CardProcessTest, ACardThatFailsEveryReadEndsAtTheNoDataLimit) {
  // Every read fails, so no data ever arrives and only the no-data limit ends the acquisition.
  auto engine = engine_with(std::make_shared<MemoryCard>(stream_of(100), MemoryCard::Faults{.read_fails = true}));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(engine->start_process("fw", experiment(64, 8), std::nullopt).ok());
  ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));
  ::testing::internal::GetCapturedStderr();
  engine->stop_process();
  EXPECT_EQ(observed_->stop_events, 1);
  // Even after this wind-up, no buffer is left behind in the pool.
  EXPECT_EQ(engine->buffers_in_pool(), 0u);
}

TEST_F(CardProcessTest, WaitingForABufferThatCannotComeGivesWayToAStop) {
  // No memory for such a buffer: the writer ends before inserting anything.
  auto engine = engine_with(std::make_shared<MemoryCard>(stream_of(100)));
  ::testing::internal::CaptureStderr();
  // A buffer of 2^61 words can never be allocated, so nothing reaches the pool. A stop must then
  // return without waiting for it.
  ASSERT_TRUE(engine->start_process("fw", experiment(uint64_t{1} << 61, 8), std::nullopt).ok());
  std::this_thread::sleep_for(20ms);
  const auto before = std::chrono::steady_clock::now();
  engine->stop_process();
  ::testing::internal::GetCapturedStderr();
  // The stop returns in under 250 ms, far less than the stop-without-data test had to wait for the
  // reader's limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);
  EXPECT_EQ(observed_->stop_events, 1);
}

TEST(BufferPoolTest, TheOldestBufferComesFirstWhateverItsSlot) {
  BufferPool pool;
  auto first = PoolBuffer::create(4);
  auto second = PoolBuffer::create(4);
  auto third = PoolBuffer::create(4);
  // insert returns false only when every slot is taken.
  ASSERT_TRUE(pool.insert(first));
  ASSERT_TRUE(pool.insert(second));
  EXPECT_EQ(pool.oldest(), first);
  // release answers Released for a buffer held in the pool and NotFound once that buffer is gone.
  EXPECT_EQ(pool.release(first.get()), BufferPool::Release::Released);
  ASSERT_TRUE(pool.insert(third));  // takes the slot `first` left
  // Order follows insertion, not slot: third now fills the lowest slot, yet second is still the
  // oldest.
  EXPECT_EQ(pool.oldest(), second);
  EXPECT_EQ(pool.release(first.get()), BufferPool::Release::NotFound);

  // Two buffers are held, so kPoolSlots - 2 more fill every slot and the next insert fails.
  for (size_t i = 2; i < kPoolSlots; ++i) ASSERT_TRUE(pool.insert(PoolBuffer::create(1)));
  EXPECT_FALSE(pool.insert(PoolBuffer::create(1)));
  // clear empties every slot at once, whatever the buffers' ages.
  pool.clear();
  EXPECT_EQ(pool.occupied(), 0u);
}

}  // namespace
}  // namespace tyvo
