#pragma once

#include <cstdint>

#include "zest/driver/card_record.h"

namespace tyvo::zest {

// Selectors of a pipe and a direction; bit 7 set reads.
inline constexpr uint32_t kOutPipe2Transfer = 0x02;
inline constexpr uint32_t kConfigurationTransfer = 0x03;
inline constexpr uint32_t kDataTransfer = 0x82;
inline constexpr uint32_t kInPipe3Transfer = 0x83;

// The largest single transfer handed to the transport.
inline constexpr uint32_t kMaxPieceBytes = 0x1000000;

// Vendor requests, all device to host.
inline constexpr uint8_t kAnnounceConfigurationRequest = 0xD0;
inline constexpr uint8_t kConfigurationStatusRequest = 0xD1;
inline constexpr uint8_t kReadInformationRequest = 0xD5;

// Information memory: identifier and serial number most significant byte first.
inline constexpr uint32_t kPartTypeAddress = 0x3FFF4;
inline constexpr uint32_t kCardIdAddress = 0x3FFF8;
inline constexpr uint32_t kSerialNumberAddress = 0x3FFFC;

// A vendor request reading `length` bytes, within the card's time-out.
uint32_t zest_control(ZestCard& card, uint8_t request, uint16_t value, uint16_t index, uint8_t* reply,
                      uint16_t length) noexcept;

// One byte of the information memory (18-bit addresses).
uint32_t zest_read_byte(ZestCard& card, uint32_t address, uint8_t& value) noexcept;

// Moves `length_bytes` in pieces of at most kMaxPieceBytes, each continuing
// where the one before ended (a short piece is followed by one asking for
// the rest). `moved` holds the bytes moved whatever the outcome. A length of
// 0 makes one transfer of 0 bytes.
uint32_t zest_transfer(ZestCard& card, uint32_t kind, uint8_t* buffer, uint32_t length_bytes, uint32_t& moved) noexcept;

uint32_t zest_set_timeout(ZestCard& card, uint32_t timeout_ms) noexcept;

// Abandons what the pipes hold before a configuration.
uint32_t zest_reset_pipes(ZestCard& card) noexcept;

}  // namespace tyvo::zest
