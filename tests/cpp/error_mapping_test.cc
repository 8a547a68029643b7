#include "python/error_mapping.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tyvo::py {
namespace {

struct MappingCase {
  const char* what;
  PythonError mapped;
  PythonError expected;
};

constexpr ExceptionType kRuntimeError = ExceptionType::RuntimeError;

// The errors that tests/python/test_error_mapping.py cannot provoke through
// the module: they need a failing card, a broken lock, a minute's wait or a
// failing system. The rest of the table is there.
TEST(ErrorMappingTest, ErrorsPythonCannotProvokeMapToTheirExceptionAndText) {
  const std::vector<MappingCase> cases = {
      {"card in use at check_card",
       python_error(ZestError::failed({ZestStatus::kDeviceInUse})),
       {kRuntimeError, "Failed(DeviceInUse)"}},
      {"card failing a start",
       python_error(ProcessError::zest(ZestError::failed({ZestStatus::kTimeout}))),
       {kRuntimeError, "ZestError(Failed(Timeout))"}},
      {"broken process lock", python_error(PoisonError{}), {kRuntimeError, "PoisonError { .. }"}},
      {"firmware folder", python_error(FirmwareError::ErrorCreatingFolder), {kRuntimeError, "ErrorCreatingFolder"}},
      {"firmware file", python_error(FirmwareError::ErrorCreatingFile), {kRuntimeError, "ErrorCreatingFile"}},
      {"firmware download", python_error(FirmwareError::ErrorDownloading), {kRuntimeError, "ErrorDownloading"}},
      {"firmware copy", python_error(FirmwareError::ErrorCopying), {kRuntimeError, "ErrorCopying"}},
      {"firmware path", python_error(FirmwareError::ErrorConvertingPath), {kRuntimeError, "ErrorConvertingPath"}},
      {"firmware name", python_error(FirmwareError::ImpossibleToResolve), {kRuntimeError, "ImpossibleToResolve"}},
      {"detection time-out", python_error(DetectionFailure::Timeout), {kRuntimeError, "Timeout"}},
      {"detection met another message",
       python_error(DetectionFailure::UnexpectedMessage),
       {kRuntimeError, "Unexpected message"}},
      {"exception caught in a start",
       python_error(std::runtime_error("thread refused")),
       {kRuntimeError, "thread refused"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.mapped.type, c.expected.type) << c.what;
    EXPECT_EQ(c.mapped.text, c.expected.text) << c.what;
  }
}

}  // namespace
}  // namespace tyvo::py
