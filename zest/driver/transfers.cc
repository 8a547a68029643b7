#include "zest/driver/transfers.h"

#include <algorithm>

namespace tyvo::zest {
namespace {

// The interrupt pipe (selector 0x81) is not carried: no entry point reads it,
// and the transport does not name its address.
bool endpoint_of(uint32_t kind, uint8_t& endpoint) {
  switch (kind) {
    case kOutPipe2Transfer: endpoint = kOutPipe2; return true;
    case kConfigurationTransfer: endpoint = kConfigurationOutPipe; return true;
    case kDataTransfer: endpoint = kDataInPipe; return true;
    case kInPipe3Transfer: endpoint = kInPipe3; return true;
    default: return false;
  }
}

}  // namespace

uint32_t zest_control(ZestCard& card, uint8_t request, uint16_t value, uint16_t index, uint8_t* reply,
                      uint16_t length) noexcept {
  return card.device->control_in(request, value, index, reply, length, card.timeout_ms.load());
}

uint32_t zest_read_byte(ZestCard& card, uint32_t address, uint8_t& value) noexcept {
  uint8_t reply[3] = {};
  const auto address_low = static_cast<uint16_t>(address & 0xFFFF);
  const auto address_high = static_cast<uint16_t>(((address >> 16) & 3) << 8);
  if (uint32_t status = zest_control(card, kReadInformationRequest, address_low, address_high, reply, sizeof reply)) {
    return status;
  }
  if (reply[1] != 0) return kZestInternalError;
  value = reply[2];
  return kZestSuccess;
}

uint32_t zest_transfer(ZestCard& card, uint32_t kind, uint8_t* buffer, uint32_t length_bytes,
                       uint32_t& moved) noexcept {
  moved = 0;
  uint8_t endpoint = 0;
  if (!endpoint_of(kind, endpoint)) return kZestInternalError;
  do {
    const uint32_t piece = std::min(length_bytes - moved, kMaxPieceBytes);
    uint32_t piece_moved = 0;
    const uint32_t status = card.device->transfer(endpoint, buffer + moved, piece, card.timeout_ms.load(), piece_moved);
    moved += std::min(piece_moved, piece);  // a transport never moves more than asked; the count is kept in bounds
    if (status != kZestSuccess) return status;
  } while (moved < length_bytes);
  return kZestSuccess;
}

uint32_t zest_set_timeout(ZestCard& card, uint32_t timeout_ms) noexcept {
  // The transport takes the time-out with each transfer, so storing it is the whole policy.
  card.timeout_ms.store(timeout_ms);
  return kZestSuccess;
}

uint32_t zest_reset_pipes(ZestCard& card) noexcept {
  for (uint8_t pipe : {kDataInPipe, kOutPipe2, kInPipe3, kConfigurationOutPipe}) {
    if (card.device->abort_pipe(pipe) != kZestSuccess) return kZestInternalError;
  }
  for (uint8_t pipe : {kDataInPipe, kInPipe3}) {
    if (card.device->flush_pipe(pipe) != kZestSuccess) return kZestInternalError;
  }
  return kZestSuccess;
}

}  // namespace tyvo::zest
