#include "common/errors.h"

#include <array>
#include <utility>

namespace tyvo {
namespace {

struct KindTexts {
  std::string_view debug;
  std::string_view code;
};

constexpr std::array<KindTexts, ProcessError::kKindCount> kKindTexts{{
    {"ProcessAlreadyRunning", "ERR_ALREADY_RUNNING"},
    {"ProcessNotRunning", "ERR_NOT_RUNNING"},
    {"InternalError", "ERR_INTERNAL"},
    {"Timeout", "ERR_TIMEOUT"},
    {"ZestError", "ERR_ZEST_"},
    {"Init", "ERR_INIT_"},
    {"ImagingWrongExperimentType", "ERR_IMAGING_WRONG_EXPERIMENT_TYPE"},
    {"ImagingNoFrequency", "ERR_IMAGING_NO_FREQUENCY"},
    {"ImagingFrequencyAndLaserPeriodFilled", "ERR_IMAGING_FREQUENCY_AND_LASER_PERIOD_FILLED"},
    {"ImagingNoHarmonics", "ERR_IMAGING_NO_HARMONICS"},
    {"ImagingNoTau", "ERR_IMAGING_NO_TAU"},
    {"ImagingNoCalibrationOffsets", "ERR_IMAGING_NO_CALIBRATION_OFFSETS"},
    {"ImagingWrongCalibrationOffsets", "ERR_IMAGING_WRONG_CALIBRATION_OFFSETS"},
    {"ImagingWrongImageSize", "ERR_IMAGING_WRONG_IMAGE_SIZE"},
    {"ImagingNoDwellTime", "ERR_IMAGING_NO_DWELL_TIME"},
    {"ImagingLaserPeriodDetectionError", "ERR_IMAGING_LASER_PERIOD_DETECTION_"},
}};

const KindTexts& texts_of(ProcessError::Kind kind) { return kKindTexts[static_cast<size_t>(kind)]; }

}  // namespace

std::string ZestError::debug_text() const {
  if (kind_ == Kind::CardNotFound) return "CardNotFound";
  return "Failed(" + std::string(status_.debug_name()) + ")";
}

std::string ZestError::code_text() const {
  if (kind_ == Kind::CardNotFound) return "CARD_NOT_FOUND";
  return std::string(status_.code_name());
}

ProcessError::ProcessError(Kind kind) : ProcessError(kind, ZestError::card_not_found(), {}) {}

ProcessError ProcessError::zest(ZestError error) { return ProcessError(Kind::ZestError, error, {}); }

ProcessError ProcessError::init(std::string code) {
  return ProcessError(Kind::Init, ZestError::card_not_found(), std::move(code));
}

ProcessError ProcessError::laser_period_detection(ZestError error) {
  return ProcessError(Kind::ImagingLaserPeriodDetectionError, error, {});
}

std::string ProcessError::debug_text() const {
  std::string name(texts_of(kind_).debug);
  switch (kind_) {
    case Kind::ZestError:
    case Kind::ImagingLaserPeriodDetectionError: return name + "(" + zest_.debug_text() + ")";
    case Kind::Init: return name + "(" + quoted(init_code_) + ")";
    default: return name;
  }
}

std::string ProcessError::code_text() const {
  std::string code(texts_of(kind_).code);
  switch (kind_) {
    case Kind::ZestError:
    case Kind::ImagingLaserPeriodDetectionError: return code + zest_.code_text();
    case Kind::Init: return code + init_code_;
    default: return code;
  }
}

std::string_view debug_text(FirmwareError error) {
  static constexpr std::array<std::string_view, 7> kNames{
      "NotDownloadable", "ErrorCreatingFolder", "ErrorCreatingFile",   "ErrorDownloading",
      "ErrorCopying",    "ErrorConvertingPath", "ImpossibleToResolve",
  };
  return kNames[static_cast<size_t>(error)];
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace tyvo
