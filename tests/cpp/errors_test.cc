#include "common/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tyvo {
namespace {

using Kind = ProcessError::Kind;

struct ProcessErrorCase {
  ProcessError error;
  std::string debug;
  std::string code;
};

TEST(ProcessErrorTest, EveryKindHasItsDebugAndCodeText) {
  const std::vector<ProcessErrorCase> cases = {
      {ProcessError(Kind::ProcessAlreadyRunning), "ProcessAlreadyRunning", "ERR_ALREADY_RUNNING"},
      {ProcessError(Kind::ProcessNotRunning), "ProcessNotRunning", "ERR_NOT_RUNNING"},
      {ProcessError(Kind::InternalError), "InternalError", "ERR_INTERNAL"},
      {ProcessError(Kind::Timeout), "Timeout", "ERR_TIMEOUT"},
      {ProcessError::zest(ZestError::failed({0x800A})), "ZestError(Failed(Timeout))", "ERR_ZEST_TIMEOUT"},
      {ProcessError::zest(ZestError::card_not_found()), "ZestError(CardNotFound)", "ERR_ZEST_CARD_NOT_FOUND"},
      {ProcessError::init("BIN_WIDTH_OUT_OF_RANGE"), "Init(\"BIN_WIDTH_OUT_OF_RANGE\")",
       "ERR_INIT_BIN_WIDTH_OUT_OF_RANGE"},
      {ProcessError::init("NO_SPECTROSCOPY_FILE_FOUND"), "Init(\"NO_SPECTROSCOPY_FILE_FOUND\")",
       "ERR_INIT_NO_SPECTROSCOPY_FILE_FOUND"},
      {ProcessError(Kind::ImagingWrongExperimentType), "ImagingWrongExperimentType",
       "ERR_IMAGING_WRONG_EXPERIMENT_TYPE"},
      {ProcessError(Kind::ImagingNoFrequency), "ImagingNoFrequency", "ERR_IMAGING_NO_FREQUENCY"},
      {ProcessError(Kind::ImagingFrequencyAndLaserPeriodFilled), "ImagingFrequencyAndLaserPeriodFilled",
       "ERR_IMAGING_FREQUENCY_AND_LASER_PERIOD_FILLED"},
      {ProcessError(Kind::ImagingNoHarmonics), "ImagingNoHarmonics", "ERR_IMAGING_NO_HARMONICS"},
      {ProcessError(Kind::ImagingNoTau), "ImagingNoTau", "ERR_IMAGING_NO_TAU"},
      {ProcessError(Kind::ImagingNoCalibrationOffsets), "ImagingNoCalibrationOffsets",
       "ERR_IMAGING_NO_CALIBRATION_OFFSETS"},
      {ProcessError(Kind::ImagingWrongCalibrationOffsets), "ImagingWrongCalibrationOffsets",
       "ERR_IMAGING_WRONG_CALIBRATION_OFFSETS"},
      {ProcessError(Kind::ImagingWrongImageSize), "ImagingWrongImageSize", "ERR_IMAGING_WRONG_IMAGE_SIZE"},
      {ProcessError(Kind::ImagingNoDwellTime), "ImagingNoDwellTime", "ERR_IMAGING_NO_DWELL_TIME"},
      {ProcessError::laser_period_detection(ZestError::card_not_found()),
       "ImagingLaserPeriodDetectionError(CardNotFound)", "ERR_IMAGING_LASER_PERIOD_DETECTION_CARD_NOT_FOUND"},
      {ProcessError::laser_period_detection(ZestError::failed({0x8003})),
       "ImagingLaserPeriodDetectionError(Failed(DeviceInUse))", "ERR_IMAGING_LASER_PERIOD_DETECTION_DEVICE_IN_USE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug_text(), c.debug);
    EXPECT_EQ(c.error.code_text(), c.code) << c.debug;
  }
}

TEST(ProcessErrorTest, KindsKeepTheirDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(Kind::ProcessAlreadyRunning), 0);
  EXPECT_EQ(static_cast<int>(Kind::ZestError), 4);
  EXPECT_EQ(static_cast<int>(Kind::Init), 5);
  EXPECT_EQ(static_cast<int>(Kind::ImagingLaserPeriodDetectionError), ProcessError::kKindCount - 1);
}

TEST(ProcessErrorTest, InitCodeIsQuotedWithEscapes) {
  EXPECT_EQ(ProcessError::init("a\"b\\c\td\re\nf").debug_text(), "Init(\"a\\\"b\\\\c\\td\\re\\nf\")");
  // The code text carries the code unchanged.
  EXPECT_EQ(ProcessError::init("a\"b").code_text(), "ERR_INIT_a\"b");
}

struct StatusCase {
  int32_t value;
  const char* debug;
  const char* code;
};

TEST(ZestStatusTest, EveryValueIsNamed) {
  const StatusCase cases[] = {
      {0, "Success", "SUCCESS"},
      {1, "MaxInfo", "MAX_INFO"},
      {2, "MaxWarning", "MAX_WARNING"},
      {0x4000, "MaxWarning", "MAX_WARNING"},
      {0x7FFF, "MaxWarning", "MAX_WARNING"},
      {-1, "MaxWarning", "MAX_WARNING"},
      {0x8000, "IllegalHandle", "ILLEGAL_HANDLE"},
      {0x8001, "IllegalStatusCode", "ILLEGAL_STATUS_CODE"},
      {0x8002, "NullParameter", "NULL_PARAMETER"},
      {0x8003, "DeviceInUse", "DEVICE_IN_USE"},
      {0x8004, "IllegalCardId", "ILLEGAL_CARD_ID"},
      {0x8005, "InternalError", "INTERNAL_ERROR"},
      {0x8006, "OutOfMemory", "OUT_OF_MEMORY"},
      {0x8007, "FileNotFound", "FILE_NOT_FOUND"},
      {0x8008, "FileError", "FILE_ERROR"},
      {0x8009, "IllegalFile", "ILLEGAL_FILE"},
      {0x800A, "Timeout", "TIMEOUT"},
      {0x800B, "DriverMissing", "DRIVER_MISSING"},
      {0x800C, "SignalIsInput", "SIGNAL_IS_INPUT"},
      {0x800D, "SignalIsOutput", "SIGNAL_IS_OUTPUT"},
      {0x800E, "IllegalImageHandle", "ILLEGAL_IMAGE_HANDLE"},
      {0x800F, "InvalidPartType", "INVALID_PART_TYPE"},
      {0x8010, "MaxError", "MAX_ERROR"},
      {0x9000, "MaxError", "MAX_ERROR"},
  };
  for (const auto& c : cases) {
    const ZestStatus status{c.value};
    EXPECT_EQ(status.debug_name(), c.debug) << c.value;
    EXPECT_EQ(status.code_name(), c.code) << c.value;
  }
}

TEST(ZestErrorTest, FailedAndCardNotFoundTexts) {
  EXPECT_EQ(ZestError::failed({0x800A}).debug_text(), "Failed(Timeout)");
  EXPECT_EQ(ZestError::failed({0x800A}).code_text(), "TIMEOUT");
  EXPECT_EQ(ZestError::failed({0x800B}).debug_text(), "Failed(DriverMissing)");
  EXPECT_EQ(ZestError::card_not_found().debug_text(), "CardNotFound");
  EXPECT_EQ(ZestError::card_not_found().code_text(), "CARD_NOT_FOUND");
}

TEST(FirmwareErrorTest, DebugTextIsTheKindName) {
  const std::pair<FirmwareError, const char*> cases[] = {
      {FirmwareError::NotDownloadable, "NotDownloadable"},
      {FirmwareError::ErrorCreatingFolder, "ErrorCreatingFolder"},
      {FirmwareError::ErrorCreatingFile, "ErrorCreatingFile"},
      {FirmwareError::ErrorDownloading, "ErrorDownloading"},
      {FirmwareError::ErrorCopying, "ErrorCopying"},
      {FirmwareError::ErrorConvertingPath, "ErrorConvertingPath"},
      {FirmwareError::ImpossibleToResolve, "ImpossibleToResolve"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(debug_text(error), text);
  EXPECT_EQ(kPoisonErrorText, "PoisonError { .. }");
}

}  // namespace
}  // namespace tyvo
