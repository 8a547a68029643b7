#include "zest/card.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/log.h"

namespace tyvo {
namespace {

using namespace zest;

// Room the card layer gives the enumeration; only the first entry is used.
constexpr uint32_t kIdentifierRoom = 16;
constexpr uint32_t kSerialNumberRoom = 16;
constexpr uint32_t kPartTypeRoom = 8;

// The largest byte count one driver read takes that is still whole words.
constexpr uint64_t kMaxReadBytes = 0xFFFFFFFC;

Err<ZestError> failed(uint32_t status) { return Err(ZestError::failed({static_cast<int32_t>(status)})); }

Result<CardIdentity, ZestError> first_card() {
  uint32_t count = 0;
  std::array<uint32_t, kIdentifierRoom> identifiers{};
  std::array<uint32_t, kSerialNumberRoom> serial_numbers{};
  std::array<uint32_t, kPartTypeRoom> part_types{};
  if (uint32_t status = ZestSC3CountCards(&count, identifiers.data(), kIdentifierRoom, serial_numbers.data(),
                                          kSerialNumberRoom, part_types.data(), kPartTypeRoom)) {
    return failed(status);
  }
  if (count == 0) return Err(ZestError::card_not_found());
  return CardIdentity{identifiers[0], serial_numbers[0]};
}

}  // namespace

Status<ZestError> Card::open() {
  if (uint32_t status = zest_register_error_handler(zest_error_handler)) return failed(status);
  auto found = first_card();
  if (!found) return Err(found.error());
  ZestHandle handle = nullptr;
  if (uint32_t status = ZestSC3OpenCard(found.value().identifier, &handle)) return failed(status);
  identifier_ = found.value().identifier;
  serial_number_ = found.value().serial_number;
  handle_.store(handle);
  return ok_status();
}

Status<ZestError> Card::configure(const std::string& firmware_path, uint32_t transfer_timeout_ms) {
  const ZestHandle handle = handle_.load();
  uint32_t status = kZestFileNotFound;
  if (firmware_path.find('\0') == std::string::npos) {
    status = ZestSC3ConfigureFromFile(handle, firmware_path.c_str());
  } else {
    // The driver never sees the path, so the record it would have written is written here.
    zest_error_handler("ZestSC3ConfigureFromFile", handle, status, zest_status_message(status));
  }
  if (status != kZestSuccess) {
    (void)close();
    return failed(status);
  }
  if (uint32_t timeout_status = ZestSC3SetTimeOut(handle, transfer_timeout_ms)) return failed(timeout_status);
  return ok_status();
}

Status<ZestError> Card::read(uint32_t* buffer, uint64_t length_bytes) {
  const ZestHandle handle = handle_.load();
  auto* bytes = reinterpret_cast<uint8_t*>(buffer);
  // Engine buffers fit one driver read; a larger one is read in several.
  uint64_t done = 0;
  do {
    const auto piece = static_cast<uint32_t>(std::min(length_bytes - done, kMaxReadBytes));
    if (uint32_t status = ZestSC3ReadData(handle, bytes + done, piece)) return failed(status);
    done += piece;
  } while (done < length_bytes);
  return ok_status();
}

Status<ZestError> Card::close() {
  const ZestHandle handle = handle_.exchange(nullptr);
  if (handle == nullptr) return ok_status();
  if (uint32_t status = ZestSC3CloseCard(handle)) return failed(status);
  return ok_status();
}

Result<CardIdentity, ZestError> count_cards() { return first_card(); }

void zest_error_handler(const char* function_name, ZestHandle, uint32_t status, const char* message) noexcept {
  if (std::strcmp(function_name, "ZestSC3ReadData") == 0 && status == kZestTimeout) return;
  try {
    const std::string_view status_name = ZestStatus{static_cast<int32_t>(status)}.code_name();
    log_record(LogLevel::Error, kCardTarget,
               std::string("Zest Error in ") + function_name + ": " + std::string(status_name) + ". " + message);
  } catch (...) {
    // The driver calls this from code that cannot unwind; a record that cannot be made is dropped.
  }
}

}  // namespace tyvo
