#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/zest_status.h"

namespace tyvo {

// The card layer's error: a driver call that failed, or no card at all.
class ZestError {
 public:
  enum class Kind { Failed, CardNotFound };

  static ZestError failed(ZestStatus status) { return ZestError(Kind::Failed, status); }
  static ZestError card_not_found() { return ZestError(Kind::CardNotFound, {}); }

  Kind kind() const { return kind_; }
  ZestStatus status() const { return status_; }  // meaningful for Failed only

  std::string debug_text() const;  // "Failed(Timeout)", "CardNotFound"
  std::string code_text() const;   // "TIMEOUT", "CARD_NOT_FOUND"

  friend bool operator==(const ZestError&, const ZestError&) = default;

 private:
  ZestError(Kind kind, ZestStatus status) : kind_(kind), status_(status) {}
  Kind kind_;
  ZestStatus status_;
};

// The library's error. The kinds keep their declaration order: callers and
// stored reports may rely on it.
class ProcessError {
 public:
  enum class Kind {
    ProcessAlreadyRunning,
    ProcessNotRunning,
    InternalError,
    Timeout,
    ZestError,
    Init,
    ImagingWrongExperimentType,
    ImagingNoFrequency,
    ImagingFrequencyAndLaserPeriodFilled,
    ImagingNoHarmonics,
    ImagingNoTau,
    ImagingNoCalibrationOffsets,
    ImagingWrongCalibrationOffsets,
    ImagingWrongImageSize,
    ImagingNoDwellTime,
    ImagingLaserPeriodDetectionError,
  };
  static constexpr int kKindCount = 16;

  // For the kinds without payload.
  explicit ProcessError(Kind kind);
  static ProcessError zest(ZestError error);
  static ProcessError init(std::string code);
  static ProcessError laser_period_detection(ZestError error);

  Kind kind() const { return kind_; }
  const ZestError& zest_error() const { return zest_; }        // ZestError and ImagingLaserPeriodDetectionError
  const std::string& init_code() const { return init_code_; }  // Init

  std::string debug_text() const;  // "ZestError(Failed(Timeout))", "Init(\"BIN_WIDTH_OUT_OF_RANGE\")"
  std::string code_text() const;   // "ERR_ZEST_TIMEOUT", "ERR_INIT_BIN_WIDTH_OUT_OF_RANGE"

 private:
  ProcessError(Kind kind, ZestError zest, std::string init_code)
      : kind_(kind), zest_(zest), init_code_(std::move(init_code)) {}
  Kind kind_;
  ZestError zest_;
  std::string init_code_;
};

// The firmware finder's error. No payload and no code text.
enum class FirmwareError {
  NotDownloadable,
  ErrorCreatingFolder,
  ErrorCreatingFile,
  ErrorDownloading,
  ErrorCopying,
  ErrorConvertingPath,
  ImpossibleToResolve,
};

std::string_view debug_text(FirmwareError error);

// The text of a lock left broken by a holder that failed while holding it.
inline constexpr std::string_view kPoisonErrorText = "PoisonError { .. }";

// Text between double quotes, with the escapes a debug rendering of a string uses.
std::string quoted(std::string_view text);

}  // namespace tyvo
