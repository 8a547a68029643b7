#pragma once

#include <cstdint>
#include <string_view>

namespace tyvo {

// A status of the card driver: 0 success, 0x8000 upward errors. The one list
// of the values, their names and the driver's messages: the driver returns
// and reports them (zest/driver aliases these values under its own names),
// the library names them in its errors. Any 32-bit value can arrive here, so
// naming is total.
struct ZestStatus {
  int32_t value = 0;

  static constexpr int32_t kSuccess = 0;
  static constexpr int32_t kMaxInfo = 1;
  static constexpr int32_t kIllegalHandle = 0x8000;
  static constexpr int32_t kIllegalStatusCode = 0x8001;
  static constexpr int32_t kNullParameter = 0x8002;
  static constexpr int32_t kDeviceInUse = 0x8003;
  static constexpr int32_t kIllegalCardId = 0x8004;
  static constexpr int32_t kInternalError = 0x8005;
  static constexpr int32_t kOutOfMemory = 0x8006;
  static constexpr int32_t kFileNotFound = 0x8007;
  static constexpr int32_t kFileError = 0x8008;
  static constexpr int32_t kIllegalFile = 0x8009;
  static constexpr int32_t kTimeout = 0x800A;
  static constexpr int32_t kDriverMissing = 0x800B;
  static constexpr int32_t kSignalIsInput = 0x800C;
  static constexpr int32_t kSignalIsOutput = 0x800D;
  static constexpr int32_t kIllegalImageHandle = 0x800E;
  static constexpr int32_t kInvalidPartType = 0x800F;
  static constexpr int32_t kMaxError = 0x8010;  // bounds the errors; never returned

  std::string_view debug_name() const;  // "IllegalHandle"
  std::string_view code_name() const;   // "ILLEGAL_HANDLE"
  // The driver's fixed message ("Operation timed out"); null for a value the
  // driver never returns (the limits, warnings, unknown values).
  const char* message() const;

  friend bool operator==(ZestStatus, ZestStatus) = default;
};

}  // namespace tyvo
