#include "common/zest_status.h"

#include <array>

namespace tyvo {
namespace {

struct StatusRow {
  int32_t value;
  std::string_view debug;
  std::string_view code;
  const char* message;
};

constexpr std::array<StatusRow, 19> kStatusRows{{
    {ZestStatus::kSuccess, "Success", "SUCCESS", "Success (no error)"},
    {ZestStatus::kMaxInfo, "MaxInfo", "MAX_INFO", nullptr},
    {ZestStatus::kIllegalHandle, "IllegalHandle", "ILLEGAL_HANDLE", "Attempt to use illegal card handle"},
    {ZestStatus::kIllegalStatusCode, "IllegalStatusCode", "ILLEGAL_STATUS_CODE", "Status code is out of range"},
    {ZestStatus::kNullParameter, "NullParameter", "NULL_PARAMETER",
     "NULL was used illegally as one of the parameter values"},
    {ZestStatus::kDeviceInUse, "DeviceInUse", "DEVICE_IN_USE",
     "The requested device is being used by another application"},
    {ZestStatus::kIllegalCardId, "IllegalCardId", "ILLEGAL_CARD_ID",
     "The requested card ID does not correspond to any devices in the system"},
    {ZestStatus::kInternalError, "InternalError", "INTERNAL_ERROR",
     "An unspecified internal error occurred while communicating with the driver"},
    {ZestStatus::kOutOfMemory, "OutOfMemory", "OUT_OF_MEMORY", "Not enough memory to complete the requested operation"},
    {ZestStatus::kFileNotFound, "FileNotFound", "FILE_NOT_FOUND", "File not found"},
    {ZestStatus::kFileError, "FileError", "FILE_ERROR", "Error while reading file"},
    {ZestStatus::kIllegalFile, "IllegalFile", "ILLEGAL_FILE", "File format is not recognised"},
    {ZestStatus::kTimeout, "Timeout", "TIMEOUT", "Operation timed out"},
    {ZestStatus::kDriverMissing, "DriverMissing", "DRIVER_MISSING",
     "The device driver has not been installed correctly"},
    {ZestStatus::kSignalIsInput, "SignalIsInput", "SIGNAL_IS_INPUT",
     "One of the requested signals is an input and cannot be set"},
    {ZestStatus::kSignalIsOutput, "SignalIsOutput", "SIGNAL_IS_OUTPUT",
     "One of the requested signals is an output and cannot be waited for"},
    {ZestStatus::kIllegalImageHandle, "IllegalImageHandle", "ILLEGAL_IMAGE_HANDLE",
     "The image handle does not point to valid configuration data"},
    {ZestStatus::kInvalidPartType, "InvalidPartType", "INVALID_PART_TYPE",
     "The configuration part type does not match the FPGA fitted to this board"},
    {ZestStatus::kMaxError, "MaxError", "MAX_ERROR", nullptr},
}};

const StatusRow* row_of(ZestStatus status) {
  for (const auto& row : kStatusRows) {
    if (row.value == status.value) return &row;
  }
  return nullptr;
}

// Values without a row of their own: below 0x8000 they are warnings; above the
// last error the driver defines nothing, and they are named like its limit.
const StatusRow& names_of(ZestStatus status) {
  if (const StatusRow* row = row_of(status)) return *row;
  static constexpr StatusRow kWarning{0, "MaxWarning", "MAX_WARNING", nullptr};
  return status.value < 0x8000 ? kWarning : kStatusRows.back();
}

}  // namespace

std::string_view ZestStatus::debug_name() const { return names_of(*this).debug; }
std::string_view ZestStatus::code_name() const { return names_of(*this).code; }

const char* ZestStatus::message() const {
  const StatusRow* row = row_of(*this);
  return row != nullptr ? row->message : nullptr;
}

}  // namespace tyvo
