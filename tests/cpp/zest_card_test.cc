#include "common/utf8_path.h"
#include "zest/card.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "support/test_folder.h"
#include "support/zest_bitstream_files.h"
#include "zest/card_factory.h"
#include "zest/driver/card_model.h"

namespace tyvo {
namespace {

using namespace std::chrono_literals;
using testing::bit_file;
using testing::bitstream_bytes;
using zest::CardModel;
using zest::ModelCardSettings;
namespace fs = std::filesystem;

struct Record {
  LogLevel level;
  std::string target;
  std::string message;
};

class ZestCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink([this](LogLevel level, std::string_view target, std::string_view message) {
      std::lock_guard lock(records_mutex_);
      records_.push_back({level, std::string(target), std::string(message)});
    });
    folder_ = testing::make_test_folder("tyvo-card-layer");
    firmware_ = folder_ / "firmware.bit";
    testing::write_bytes(firmware_, bit_file(bitstream_bytes(1000)));
  }
  void TearDown() override {
    set_log_sink(nullptr);
    zest::zest_register_error_handler(nullptr);
    fs::remove_all(folder_);
  }

  std::vector<std::string> messages() {
    std::lock_guard lock(records_mutex_);
    std::vector<std::string> texts;
    for (const auto& record : std::exchange(records_, {})) {
      EXPECT_EQ(record.level, LogLevel::Error);
      EXPECT_EQ(record.target, "tyvo_lib::zest::card");
      texts.push_back(record.message);
    }
    return texts;
  }

  size_t plug(uint32_t card_id, uint32_t serial_number, std::vector<uint32_t> words = {}) {
    return model_.plug(ModelCardSettings::streaming(card_id, serial_number, std::move(words)));
  }

  std::mutex records_mutex_;
  std::vector<Record> records_;
  CardModel model_;
  zest::ScopedUsbBackend installed_{model_};
  fs::path folder_;
  fs::path firmware_;
};

TEST_F(ZestCardTest, TheErrorHandlerWritesOneRecordPerFailureButNotForAReadTimeOut) {
  struct Case {
    const char* function;
    uint32_t status;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ZestSC3OpenCard",
       zest::kZestIllegalCardId,
       {"Zest Error in ZestSC3OpenCard: ILLEGAL_CARD_ID. The requested card ID does not correspond to any devices in "
        "the system"}},
      {"ZestSC3ReadData", zest::kZestTimeout, {}},
      {"ZestSC3ReadData",
       zest::kZestInternalError,
       {"Zest Error in ZestSC3ReadData: INTERNAL_ERROR. An unspecified internal error occurred while communicating "
        "with the driver"}},
      {"ZestSC3SetTimeout", zest::kZestTimeout, {"Zest Error in ZestSC3SetTimeout: TIMEOUT. Operation timed out"}},
      {"ZestSC3ConfigureFromFile",
       zest::kZestTimeout,
       {"Zest Error in ZestSC3ConfigureFromFile: TIMEOUT. Operation timed out"}},
      {"ZestSC3CloseCard", 2, {"Zest Error in ZestSC3CloseCard: MAX_WARNING. Status code is out of range"}},
      {"ZestSC3CloseCard", 1, {"Zest Error in ZestSC3CloseCard: MAX_INFO. Status code is out of range"}},
  };
  for (const auto& c : cases) {
    zest_error_handler(c.function, nullptr, c.status, zest::zest_status_message(c.status));
    EXPECT_EQ(messages(), c.expected) << c.function << " " << c.status;
  }
}

TEST_F(ZestCardTest, CountCardsGivesTheFirstCardFound) {
  auto first = count_cards();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().debug_text(), "CardNotFound");

  const size_t busy = plug(0x10, 0x1000);
  plug(0x20, 0x2000);
  plug(0x30, 0x3000);
  auto found = count_cards();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().identifier, 0x10u);
  EXPECT_EQ(found.value().serial_number, 0x1000u);

  model_.set_held_elsewhere(busy, true);
  found = count_cards();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().serial_number, 0x2000u);
  EXPECT_TRUE(messages().empty());
}

TEST_F(ZestCardTest, OpenConfigureReadAndClose) {
  std::vector<uint32_t> words(5000);
  for (uint32_t i = 0; i < words.size(); ++i) words[i] = i * 7 + 1;
  plug(0x10, 0x1000);
  const size_t card = plug(0x20, 0x2000, words);
  model_.set_held_elsewhere(0, true);

  Card opened;
  ASSERT_TRUE(opened.open().ok());
  EXPECT_EQ(opened.identifier(), 0x20u);
  EXPECT_EQ(opened.serial_number(), 0x2000u);
  EXPECT_TRUE(model_.is_open(card));
  ASSERT_TRUE(opened.configure(utf8_text(firmware_), 25).ok());
  EXPECT_EQ(model_.configuration_received(card).size(), 2048u);

  std::vector<uint32_t> buffer(5000);
  ASSERT_TRUE(opened.read(buffer.data(), buffer.size() * 4).ok());
  EXPECT_EQ(buffer, words);
  // The stream has ended: the next read times out after the 25 ms set at configuration, silently.
  auto timed_out = opened.read(buffer.data(), 16);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().debug_text(), "Failed(Timeout)");
  EXPECT_TRUE(messages().empty());

  ASSERT_TRUE(opened.close().ok());
  EXPECT_FALSE(model_.is_open(card));
  EXPECT_TRUE(opened.close().ok()) << "closing again is harmless";
  auto after = opened.read(buffer.data(), 16);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().debug_text(), "Failed(IllegalHandle)");
}

TEST_F(ZestCardTest, OpeningWithoutACardFindsNone) {
  Card card;
  auto opened = card.open();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().debug_text(), "CardNotFound");
  EXPECT_TRUE(messages().empty());
}

TEST_F(ZestCardTest, AFailedConfigurationClosesTheCard) {
  const fs::path wrong_part = folder_ / "other.bit";
  testing::write_bytes(wrong_part, bit_file(bitstream_bytes(1000), "7k325tffg900"));
  struct Case {
    std::string path;
    std::string error;
    std::string record;
  };
  const Case cases[] = {
      {utf8_text(folder_ / "missing.bit"), "Failed(FileNotFound)",
       "Zest Error in ZestSC3ConfigureFromFile: FILE_NOT_FOUND. File not found"},
      // A NUL cannot reach the driver; no file has such a name.
      {utf8_text(firmware_) + std::string(1, '\0') + "tail", "Failed(FileNotFound)",
       "Zest Error in ZestSC3ConfigureFromFile: FILE_NOT_FOUND. File not found"},
      {utf8_text(wrong_part), "Failed(InvalidPartType)",
       "Zest Error in ZestSC3ConfigureFromFile: INVALID_PART_TYPE. The configuration part type does not match the "
       "FPGA fitted to this board"},
  };
  const size_t card = plug(0x20, 0x2000);
  for (const auto& c : cases) {
    Card opened;
    ASSERT_TRUE(opened.open().ok());
    auto configured = opened.configure(c.path, 1000);
    ASSERT_FALSE(configured.ok());
    EXPECT_EQ(configured.error().debug_text(), c.error);
    EXPECT_FALSE(model_.is_open(card)) << c.error;
    EXPECT_EQ(messages(), std::vector<std::string>{c.record});
    EXPECT_TRUE(opened.close().ok()) << "the engine closes again after a failed configuration";
    EXPECT_TRUE(messages().empty());
  }
}

TEST_F(ZestCardTest, ACloseEndsAReadInFlightOnAnotherThread) {
  const size_t card = plug(0x20, 0x2000, std::vector<uint32_t>(100, 9));
  auto shared = system_card_factory()();
  ASSERT_TRUE(shared->open().ok());
  ASSERT_TRUE(shared->configure(utf8_text(firmware_), 120000).ok());
  std::vector<uint32_t> buffer(1 << 20);
  std::optional<Status<ZestError>> read;
  std::thread writer([&, shared] { read.emplace(shared->read(buffer.data(), buffer.size() * 4)); });
  auto waiting = [&] { return model_.transfers_waiting(card) == 1; };
  while (!waiting()) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(shared->close().ok());
  writer.join();
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error().debug_text(), "Failed(InternalError)");
  EXPECT_EQ(buffer[99], 9u);
  EXPECT_FALSE(model_.is_open(card));
}

}  // namespace
}  // namespace tyvo
