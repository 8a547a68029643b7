#include "zest/driver/card_record.h"
#include "zest/driver/error_reporting.h"
#include "zest/driver/transfers.h"

namespace tyvo::zest {

uint32_t ZestSC3SetTimeOut(ZestHandle handle, uint32_t timeout_ms) noexcept {
  CardUse card(handle);
  if (!card) {
    report_failure("ZestSC3SetTimeOut", handle, kZestIllegalHandle);
    return kZestIllegalHandle;
  }
  const uint32_t status = zest_set_timeout(*card, timeout_ms);
  // The card family's driver spells its own name this way after the handle check.
  report_failure("ZestSC3SetTimeout", handle, status);
  return status;
}

uint32_t ZestSC3CloseCard(ZestHandle handle) noexcept {
  CardUse card(handle);
  if (!card) {
    report_failure("ZestSC3CloseCard", handle, kZestIllegalHandle);
    return kZestIllegalHandle;
  }
  // A read in flight on another thread ends now; the record goes with the last use.
  card.retire();
  return kZestSuccess;
}

uint32_t ZestSC3ReadData(ZestHandle handle, void* buffer, uint32_t length_bytes) noexcept {
  CardUse card(handle);
  uint32_t status = kZestSuccess;
  if (!card) {
    status = kZestIllegalHandle;
  } else if (buffer == nullptr && length_bytes != 0) {
    status = kZestNullParameter;
  } else {
    uint32_t moved = 0;
    status = zest_transfer(*card, kDataTransfer, static_cast<uint8_t*>(buffer), length_bytes, moved);
  }
  report_failure("ZestSC3ReadData", handle, status);
  return status;
}

}  // namespace tyvo::zest
