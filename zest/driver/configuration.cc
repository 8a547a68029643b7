#include "zest/driver/configuration.h"

#include "zest/driver/card_record.h"
#include "zest/driver/error_reporting.h"
#include "zest/driver/transfers.h"

namespace tyvo::zest {
namespace {

// Reply byte 1 of the configuration status request.
inline constexpr uint8_t kConfigurationDone = 0;
inline constexpr uint8_t kConfigurationNotDone = 1;

}  // namespace

uint32_t zest_configure(ZestHandle handle, const ZestImage* image) noexcept {
  CardUse card(handle);
  if (!card) return kZestIllegalHandle;
  if (image == nullptr || image->magic != kImageMagic) return kZestIllegalImageHandle;

  const auto padded = static_cast<uint32_t>(padded_length(image->length));
  uint8_t reply[2] = {};
  if (uint32_t status = zest_control(*card, kAnnounceConfigurationRequest, static_cast<uint16_t>(padded & 0xFFFF),
                                     static_cast<uint16_t>(padded >> 16), reply, sizeof reply)) {
    return status;
  }
  if (reply[1] != 0) return kZestTimeout;

  if (uint32_t status = zest_reset_pipes(*card)) return status;

  uint32_t written = 0;
  if (uint32_t status = zest_transfer(*card, kConfigurationTransfer, image->data.get(), padded, written)) return status;
  if (written < padded) return kZestInternalError;

  if (uint32_t status = zest_control(*card, kConfigurationStatusRequest, 0, 0, reply, sizeof reply)) return status;
  switch (reply[1]) {
    case kConfigurationDone: return kZestSuccess;
    case kConfigurationNotDone: return kZestTimeout;
    default: return kZestInternalError;
  }
}

uint32_t ZestSC3ConfigureFromFile(ZestHandle card, const char* path) noexcept {
  ZestImage* loaded = nullptr;
  uint32_t status = zest_load_bitstream(path, &loaded);
  ImageHolder image(loaded);
  // The handle is checked only when the image is sent, so a bad handle is
  // reported after the file was read.
  if (status == kZestSuccess) status = zest_configure(card, image.get());
  report_failure("ZestSC3ConfigureFromFile", card, status);
  return status;
}

}  // namespace tyvo::zest
