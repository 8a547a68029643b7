#pragma once

// The card driver: a C-style library whose entry points keep the card family's
// names. Every entry point returns a status (0 success, 0x8000 upward errors),
// never throws, and reports each failure once to the process-wide error
// handler, on the failing caller's thread, before returning.
//
// The protocol (enumeration, information memory, 16 MiB pieces, the
// configuration sequence) lives in this folder once; the system's USB access
// sits behind transport.h.

#include <cstdint>

#include "common/zest_status.h"

namespace tyvo::zest {

// The statuses under the driver's names; their values, names and messages
// live once, in common/zest_status.h.
inline constexpr uint32_t kZestSuccess = ZestStatus::kSuccess;
inline constexpr uint32_t kZestIllegalHandle = ZestStatus::kIllegalHandle;
inline constexpr uint32_t kZestIllegalStatusCode = ZestStatus::kIllegalStatusCode;
inline constexpr uint32_t kZestNullParameter = ZestStatus::kNullParameter;
inline constexpr uint32_t kZestDeviceInUse = ZestStatus::kDeviceInUse;
inline constexpr uint32_t kZestIllegalCardId = ZestStatus::kIllegalCardId;
inline constexpr uint32_t kZestInternalError = ZestStatus::kInternalError;
inline constexpr uint32_t kZestOutOfMemory = ZestStatus::kOutOfMemory;
inline constexpr uint32_t kZestFileNotFound = ZestStatus::kFileNotFound;
inline constexpr uint32_t kZestFileError = ZestStatus::kFileError;
inline constexpr uint32_t kZestIllegalFile = ZestStatus::kIllegalFile;
inline constexpr uint32_t kZestTimeout = ZestStatus::kTimeout;
inline constexpr uint32_t kZestDriverMissing = ZestStatus::kDriverMissing;
inline constexpr uint32_t kZestSignalIsInput = ZestStatus::kSignalIsInput;
inline constexpr uint32_t kZestSignalIsOutput = ZestStatus::kSignalIsOutput;
inline constexpr uint32_t kZestIllegalImageHandle = ZestStatus::kIllegalImageHandle;
inline constexpr uint32_t kZestInvalidPartType = ZestStatus::kInvalidPartType;
inline constexpr uint32_t kZestMaxError = ZestStatus::kMaxError;

// An open card. Callers only pass the pointer around; it stays usable from
// ZestSC3OpenCard until ZestSC3CloseCard.
struct ZestCard;
typedef ZestCard* ZestHandle;

// Receives the failing entry point's name, its card handle argument (null for
// ZestSC3CountCards), the status and the status's message. It must not throw.
typedef void (*ZestErrorHandler)(const char* function_name, ZestHandle card, uint32_t status, const char* message);

extern "C" {

// The fixed message of a status; out-of-range codes get the message of
// ILLEGAL_STATUS_CODE. Never null.
const char* zest_status_message(uint32_t status) noexcept;

// Replaces the process-wide handler (null: failures are only returned).
uint32_t zest_register_error_handler(ZestErrorHandler handler) noexcept;

// Counts the cards that can be opened now (a card open here or in another
// program is not counted). Each array may be null; each receives at most its
// capacity in entries, the first cards found first, while `card_count`
// receives every card found, so a count above a capacity tells the caller
// that entries were left out.
uint32_t ZestSC3CountCards(uint32_t* card_count, uint32_t* card_ids, uint32_t card_id_capacity,
                           uint32_t* serial_numbers, uint32_t serial_number_capacity, uint32_t* part_types,
                           uint32_t part_type_capacity) noexcept;

// Opens, exclusively, the first card found whose identifier is `card_id`.
uint32_t ZestSC3OpenCard(uint32_t card_id, ZestHandle* card) noexcept;

// The time-out of each later transfer on this card, in milliseconds
// (10,000 after opening).
uint32_t ZestSC3SetTimeOut(ZestHandle card, uint32_t timeout_ms) noexcept;

// Closes the card. Safe while another thread is inside ZestSC3ReadData on the
// same handle: that read ends at once with an error, and the card's resources
// are released when it has returned.
uint32_t ZestSC3CloseCard(ZestHandle card) noexcept;

// Loads a bitstream (.bit) file and configures the card's FPGA with it.
uint32_t ZestSC3ConfigureFromFile(ZestHandle card, const char* path) noexcept;

// Fills `buffer` with `length_bytes` of the card's data stream, in pieces of
// at most 16 MiB written in place as they arrive.
uint32_t ZestSC3ReadData(ZestHandle card, void* buffer, uint32_t length_bytes) noexcept;

}  // extern "C"

}  // namespace tyvo::zest
