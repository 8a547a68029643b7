#include <memory>
#include <new>
#include <string>
#include <vector>

#include "zest/driver/card_record.h"
#include "zest/driver/error_reporting.h"
#include "zest/driver/transfers.h"

namespace tyvo::zest {
namespace {

struct CardInformation {
  uint32_t card_id = 0;
  uint32_t serial_number = 0;
  uint32_t part_type = 0;
};

uint32_t read_word(ZestCard& card, uint32_t address, uint32_t& word) {
  word = 0;
  for (uint32_t offset = 0; offset < 4; ++offset) {
    uint8_t byte = 0;
    if (uint32_t status = zest_read_byte(card, address + offset, byte)) return status;
    word = (word << 8) | byte;
  }
  return kZestSuccess;
}

uint32_t read_information(ZestCard& card, CardInformation& information) {
  if (uint32_t status = read_word(card, kCardIdAddress, information.card_id)) return status;
  if (uint32_t status = read_word(card, kSerialNumberAddress, information.serial_number)) return status;
  uint8_t part_type = 0;
  if (uint32_t status = zest_read_byte(card, kPartTypeAddress, part_type)) return status;
  information.part_type = part_type;
  return kZestSuccess;
}

std::unique_ptr<ZestCard> open_device(const std::string& path) {
  std::unique_ptr<UsbDevice> device;
  if (usb_backend().open(path, device) != kZestSuccess || !device) return nullptr;
  return std::unique_ptr<ZestCard>(new (std::nothrow) ZestCard(std::move(device)));
}

// Opens each listed device in turn and reads what it says of itself; a device
// that cannot be opened (held by this or another program) or read is passed
// over. `visit` takes the opened card and its information and returns true to
// stop. False when the list of devices cannot be obtained.
template <class Visit>
bool visit_cards(Visit visit) {
  std::vector<std::string> paths;
  try {
    if (usb_backend().list_devices(paths) != kZestSuccess) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (const std::string& path : paths) {
    std::unique_ptr<ZestCard> card = open_device(path);
    if (!card) continue;
    CardInformation information;
    if (read_information(*card, information) != kZestSuccess) continue;
    if (visit(card, information)) return true;
  }
  return true;
}

}  // namespace

uint32_t ZestSC3CountCards(uint32_t* card_count, uint32_t* card_ids, uint32_t card_id_capacity,
                           uint32_t* serial_numbers, uint32_t serial_number_capacity, uint32_t* part_types,
                           uint32_t part_type_capacity) noexcept {
  uint32_t count = 0;
  visit_cards([&](std::unique_ptr<ZestCard>&, const CardInformation& information) {
    if (card_ids != nullptr && count < card_id_capacity) card_ids[count] = information.card_id;
    if (serial_numbers != nullptr && count < serial_number_capacity) serial_numbers[count] = information.serial_number;
    if (part_types != nullptr && count < part_type_capacity) part_types[count] = information.part_type;
    ++count;
    return false;  // the card is closed as `visit_cards` moves on
  });
  if (card_count != nullptr) *card_count = count;
  return kZestSuccess;
}

uint32_t ZestSC3OpenCard(uint32_t card_id, ZestHandle* card) noexcept {
  if (card == nullptr) {
    report_failure("ZestSC3OpenCard", nullptr, kZestNullParameter);
    return kZestNullParameter;
  }
  std::unique_ptr<ZestCard> found;
  visit_cards([&](std::unique_ptr<ZestCard>& opened, const CardInformation& information) {
    if (information.card_id != card_id) return false;
    found = std::move(opened);
    return true;
  });
  if (!found) {
    report_failure("ZestSC3OpenCard", nullptr, kZestIllegalCardId);
    return kZestIllegalCardId;
  }
  // Asked once after opening, as the card family's driver does; the answer does not matter.
  uint8_t reply[2] = {};
  (void)zest_control(*found, kConfigurationStatusRequest, 0, 0, reply, sizeof reply);
  ZestHandle handle = register_card(std::move(found));
  if (handle == nullptr) {
    report_failure("ZestSC3OpenCard", nullptr, kZestOutOfMemory);
    return kZestOutOfMemory;
  }
  *card = handle;
  return kZestSuccess;
}

}  // namespace tyvo::zest
