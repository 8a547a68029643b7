#include "zest/driver/card_model.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "zest/driver/zest_driver.h"

namespace tyvo::zest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPartTypeAddress = 0x3FFF4;
constexpr uint32_t kCardIdAddress = 0x3FFF8;
constexpr uint32_t kSerialNumberAddress = 0x3FFFC;
constexpr uint8_t kConfigurationOutPipe = 0x03;
constexpr uint8_t kDataInPipe = 0x82;
constexpr const char* kPathPrefix = "model:";

// Words are handed out in batches so that a reader following the buffer sees
// them land while the transfer runs, and a cancel is noticed between batches.
constexpr uint64_t kBatchBytes = 1 << 20;
// How often a rate-limited stream looks whether more words are due.
constexpr std::chrono::milliseconds kRateTick{1};

std::string hex_text(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[48];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

uint8_t byte_of(uint32_t word, uint64_t byte) { return static_cast<uint8_t>(word >> (8 * byte)); }

}  // namespace

ModelCardSettings ModelCardSettings::streaming(uint32_t card_id, uint32_t serial_number, std::vector<uint32_t> words) {
  ModelCardSettings settings;
  settings.card_id = card_id;
  settings.serial_number = serial_number;
  auto shared = std::make_shared<const std::vector<uint32_t>>(std::move(words));
  settings.stream_words = shared->size();
  settings.word_at = [shared](uint64_t index) { return (*shared)[index]; };
  return settings;
}

struct CardModel::ModelCard {
  explicit ModelCard(ModelCardSettings card_settings) : settings(std::move(card_settings)) {}

  uint8_t information_byte(uint32_t address) const {
    auto byte_of_word = [](uint32_t word, uint32_t offset) { return static_cast<uint8_t>(word >> (24 - 8 * offset)); };
    if (address >= kCardIdAddress && address < kCardIdAddress + 4) {
      return byte_of_word(settings.card_id, address - kCardIdAddress);
    }
    if (address >= kSerialNumberAddress && address < kSerialNumberAddress + 4) {
      return byte_of_word(settings.serial_number, address - kSerialNumberAddress);
    }
    if (address == kPartTypeAddress) return settings.part_type;
    return 0xFF;  // erased memory
  }

  uint8_t configuration_status() const {
    if (settings.forced_status) return *settings.forced_status;
    if (!announced_bytes || received.size() < *announced_bytes) return kModelConfigurationNotDone;
    if (received.size() > *announced_bytes) return kModelConfigurationFailed;
    if (settings.expected_bitstream) {
      const auto& expected = *settings.expected_bitstream;
      const bool matches =
          expected.size() <= received.size() && std::equal(expected.begin(), expected.end(), received.begin()) &&
          std::all_of(received.begin() + expected.size(), received.end(), [](uint8_t byte) { return byte == 0; });
      if (!matches) return kModelConfigurationFailed;
    }
    return kModelConfigurationDone;
  }

  // Stream bytes due by now, counted from the first data transfer.
  uint64_t bytes_due(Clock::time_point now) const {
    const uint64_t all = settings.stream_words == kEndlessStream ? UINT64_MAX : settings.stream_words * 4;
    if (settings.words_per_second <= 0) return all;
    const double seconds = std::chrono::duration<double>(now - *stream_start).count();
    return std::min<uint64_t>(all, static_cast<uint64_t>(seconds * settings.words_per_second) * 4);
  }

  // Writes stream bytes [from, from + count) to `out`. Whole aligned words are
  // stored atomically: a reader following the buffer polls words while they land.
  void write_stream(uint8_t* out, uint64_t from, uint64_t count) const {
    uint64_t i = 0;
    while (i < count) {
      const uint64_t at = from + i;
      const uint32_t word = settings.word_at(at / 4);
      if (at % 4 == 0 && count - i >= 4 && reinterpret_cast<uintptr_t>(out + i) % alignof(uint32_t) == 0) {
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(out + i)).store(word, std::memory_order_release);
        i += 4;
      } else {
        out[i] = byte_of(word, at % 4);
        ++i;
      }
    }
  }

  ModelCardSettings settings;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> conversation;
  bool open = false;
  bool gone = false;
  uint64_t session = 0;  // which opening the current device belongs to
  std::optional<uint32_t> announced_bytes;
  std::vector<uint8_t> received;
  std::optional<Clock::time_point> stream_start;
  uint64_t stream_position = 0;  // bytes handed out
  int waiting = 0;
};

namespace {

using ModelCard = CardModel::ModelCard;

class ModelDevice final : public UsbDevice {
 public:
  ModelDevice(std::shared_ptr<ModelCard> card, uint64_t session) : card_(std::move(card)), session_(session) {}

  ~ModelDevice() override {
    std::lock_guard lock(card_->mutex);
    if (card_->session == session_) card_->open = false;
    card_->changed.notify_all();
  }

  uint32_t control_in(uint8_t request, uint16_t value, uint16_t index, uint8_t* reply, uint16_t length,
                      uint32_t) override {
    std::lock_guard lock(card_->mutex);
    card_->conversation.push_back(hex_text("%02X %04X %04X", request, value, index));
    if (!usable()) return kZestInternalError;
    std::vector<uint8_t> answer;
    switch (request) {
      case 0xD0:
        card_->announced_bytes = value | (uint32_t{index} << 16);
        card_->received.clear();
        answer = {0, card_->settings.announce_reply};
        break;
      case 0xD1: answer = {0, card_->configuration_status()}; break;
      case 0xD5: {
        const uint32_t address = value | (uint32_t{(index >> 8) & 3u} << 16);
        answer = {0, static_cast<uint8_t>(card_->settings.information_fails ? 1 : 0), card_->information_byte(address)};
        break;
      }
      default: return kZestInternalError;  // the card stalls requests it does not know
    }
    if (answer.size() != length) return kZestInternalError;
    std::memcpy(reply, answer.data(), length);
    return kZestSuccess;
  }

  uint32_t transfer(uint8_t endpoint, uint8_t* buffer, uint32_t length, uint32_t timeout_ms, uint32_t& moved) override {
    moved = 0;
    std::unique_lock lock(card_->mutex);
    card_->conversation.push_back(hex_text(endpoint & 0x80 ? "in %02X %u" : "out %02X %u", endpoint, length));
    if (!usable()) return kZestInternalError;
    const uint32_t limit =
        card_->settings.max_transfer_bytes ? std::min(length, card_->settings.max_transfer_bytes) : length;
    if (endpoint == kConfigurationOutPipe) {
      card_->received.insert(card_->received.end(), buffer, buffer + limit);
      moved = limit;
      return kZestSuccess;
    }
    if (!(endpoint & 0x80)) {
      moved = limit;  // out pipe 2 takes whatever it is given
      return kZestSuccess;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (endpoint == kDataInPipe && !card_->stream_start) card_->stream_start = Clock::now();
    while (moved < limit) {
      if (!usable()) return kZestInternalError;
      const auto now = Clock::now();
      const uint64_t due = endpoint == kDataInPipe ? card_->bytes_due(now) : 0;
      if (due > card_->stream_position) {
        // Reserve the bytes, then write them with the lock released.
        const uint64_t count = std::min({due - card_->stream_position, uint64_t{limit - moved}, kBatchBytes});
        const uint64_t from = card_->stream_position;
        card_->stream_position += count;
        lock.unlock();
        card_->write_stream(buffer + moved, from, count);
        lock.lock();
        moved += static_cast<uint32_t>(count);
        continue;
      }
      if (now >= deadline) return kZestTimeout;
      ++card_->waiting;
      if (card_->settings.words_per_second > 0) {
        card_->changed.wait_until(lock, std::min(deadline, now + kRateTick));
      } else {
        card_->changed.wait_until(lock, deadline);
      }
      --card_->waiting;
    }
    return kZestSuccess;
  }

  uint32_t abort_pipe(uint8_t endpoint) override { return reset("abort %02X", endpoint); }
  uint32_t flush_pipe(uint8_t endpoint) override { return reset("flush %02X", endpoint); }

  void cancel_all() override {
    std::lock_guard lock(card_->mutex);
    cancelled_ = true;
    card_->changed.notify_all();
  }

 private:
  // Guarded by the card's lock.
  bool usable() const { return !cancelled_ && !card_->gone; }

  uint32_t reset(const char* format, uint8_t endpoint) {
    std::lock_guard lock(card_->mutex);
    card_->conversation.push_back(hex_text(format, endpoint));
    if (!usable() || card_->settings.pipe_reset_fails) return kZestInternalError;
    return kZestSuccess;
  }

  std::shared_ptr<ModelCard> card_;
  uint64_t session_;
  bool cancelled_ = false;  // guarded by the card's lock
};

}  // namespace

CardModel::CardModel() = default;
CardModel::~CardModel() = default;

size_t CardModel::plug(ModelCardSettings settings) {
  std::lock_guard lock(mutex_);
  cards_.push_back(std::make_shared<ModelCard>(std::move(settings)));
  return cards_.size() - 1;
}

std::shared_ptr<CardModel::ModelCard> CardModel::card_at(size_t card) const {
  std::lock_guard lock(mutex_);
  return cards_.at(card);
}

void CardModel::unplug(size_t card) {
  auto model = card_at(card);
  std::lock_guard lock(model->mutex);
  model->gone = true;
  model->changed.notify_all();
}

void CardModel::set_held_elsewhere(size_t card, bool held) {
  auto model = card_at(card);
  std::lock_guard lock(model->mutex);
  model->settings.held_elsewhere = held;
}

std::vector<std::string> CardModel::conversation(size_t card) const {
  auto model = card_at(card);
  std::lock_guard lock(model->mutex);
  return model->conversation;
}

void CardModel::clear_conversation(size_t card) {
  auto model = card_at(card);
  std::lock_guard lock(model->mutex);
  model->conversation.clear();
}

std::vector<uint8_t> CardModel::configuration_received(size_t card) const {
  auto model = card_at(card);
  std::lock_guard lock(model->mutex);
  return model->received;
}

bool CardModel::is_open(size_t card) const {
  auto model = card_at(card);
  std::lock_guard lock(model->mutex);
  return model->open;
}

int CardModel::transfers_waiting(size_t card) const {
  auto model = card_at(card);
  std::lock_guard lock(model->mutex);
  return model->waiting;
}

uint64_t CardModel::bytes_sent(size_t card) const {
  auto model = card_at(card);
  std::lock_guard lock(model->mutex);
  return model->stream_position;
}

uint32_t CardModel::list_devices(std::vector<std::string>& paths) {
  paths.clear();
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < cards_.size(); ++i) {
    std::lock_guard card_lock(cards_[i]->mutex);
    if (!cards_[i]->gone) paths.push_back(kPathPrefix + std::to_string(i));
  }
  return kZestSuccess;
}

uint32_t CardModel::open(const std::string& path, std::unique_ptr<UsbDevice>& device) {
  device.reset();
  if (path.rfind(kPathPrefix, 0) != 0) return kZestInternalError;
  std::shared_ptr<ModelCard> card;
  {
    std::lock_guard lock(mutex_);
    const size_t index = std::strtoull(path.c_str() + std::strlen(kPathPrefix), nullptr, 10);
    if (index >= cards_.size()) return kZestInternalError;
    card = cards_[index];
  }
  std::lock_guard lock(card->mutex);
  if (card->gone) return kZestInternalError;
  if (card->open || card->settings.held_elsewhere) return kZestDeviceInUse;
  card->open = true;
  device = std::make_unique<ModelDevice>(card, ++card->session);
  return kZestSuccess;
}

}  // namespace tyvo::zest
