#pragma once

// The module's functions and class constructors as Python sees them: names,
// parameter order, and which parameters are optional. The text signatures
// Python reports are built from these.

#include <string_view>

#include "python/arg_parser.h"

namespace tyvo::py::signatures {

inline constexpr std::string_view kStrSumParams[] = {"a", "b"};
inline constexpr Signature kStrSum{"str_sum", kStrSumParams, 2};

inline constexpr Signature kCheckCard{"check_card", {}, 0};
inline constexpr Signature kRequestStop{"request_stop", {}, 0};

inline constexpr std::string_view kStartIntensityTracingParams[] = {
    "enabled_channels", "bin_width_micros", "acquisition_time_millis", "firmware_file", "time_tagger",
    "write_bin",        "write_data",       "output_frequency_ms"};
inline constexpr Signature kStartIntensityTracing{"start_intensity_tracing", kStartIntensityTracingParams, 2};

inline constexpr std::string_view kStartSpectroscopyParams[] = {
    "enabled_channels", "bin_width_micros", "frequency_mhz", "firmware_file", "acquisition_time_millis",
    "write_data",       "write_bin",        "time_tagger",   "tau_ns",        "reference_file",
    "harmonics"};
inline constexpr Signature kStartSpectroscopy{"start_spectroscopy", kStartSpectroscopyParams, 4};

inline constexpr std::string_view kReadFromQueueParams[] = {"process_data"};
inline constexpr Signature kReadFromQueue{"read_from_queue", kReadFromQueueParams, 1};

inline constexpr Signature kPullFromQueue{"pull_from_queue", {}, 0};

inline constexpr std::string_view kSetFakeParams[] = {"fake_config"};
inline constexpr Signature kSetFake{"set_fake", kSetFakeParams, 1};

inline constexpr std::string_view kGetSpectroscopyFirmwareParams[] = {"sync", "frequency_mhz", "channels", "channel",
                                                                      "sync_connection"};
inline constexpr Signature kGetSpectroscopyFirmware{"get_spectroscopy_firmware", kGetSpectroscopyFirmwareParams, 3};

inline constexpr Signature kDetectLaserFrequency{"detect_laser_frequency", {}, 0};
inline constexpr Signature kDetectChannelsConnections{"detect_channels_connections", {}, 0};
inline constexpr Signature kGetVersion{"get_version", {}, 0};

inline constexpr std::string_view kFluorescenceCorrelationSpectroscopyParams[] = {
    "correlations", "num_acquisitions", "enabled_channels", "bin_width", "acquisition_time", "export_data", "notes"};
inline constexpr Signature kFluorescenceCorrelationSpectroscopy{"fluorescence_correlation_spectroscopy",
                                                                kFluorescenceCorrelationSpectroscopyParams, 7};

inline constexpr std::string_view kAverageFcsParams[] = {"num_acquisitions"};
inline constexpr Signature kAverageFluorescenceCorrelationSpectroscopy{"average_fluorescence_correlation_spectroscopy",
                                                                       kAverageFcsParams, 1};

inline constexpr std::string_view kSpectroscopyTimeTaggerParams[] = {"enabled_channels", "bin_width_micros",
                                                                     "frequency_mhz"};
inline constexpr Signature kSpectroscopyTimeTagger{"spectroscopy_time_tagger", kSpectroscopyTimeTaggerParams, 3};

inline constexpr std::string_view kIntensityTimeTaggerParams[] = {"enabled_channels", "bin_width_micros"};
inline constexpr Signature kIntensityTimeTagger{"intensity_time_tagger", kIntensityTimeTaggerParams, 2};

// Constructors of the result classes.
inline constexpr std::string_view kIntensityDataParams[] = {"index", "data"};
inline constexpr Signature kIntensityData{"IntensityData", kIntensityDataParams, 2};

inline constexpr std::string_view kGtCorrelationResultParams[] = {"lag_index", "g2_correlations"};
inline constexpr Signature kGtCorrelationResult{"GtCorrelationResult", kGtCorrelationResultParams, 2};

inline constexpr std::string_view kPostProcessingFCSOutputParams[] = {
    "export_data",      "num_acquisitions", "correlations", "enabled_channels",   "bin_width",
    "acquisition_time", "lag_index",        "notes",        "intensities_length", "g2_correlations"};
inline constexpr Signature kPostProcessingFCSOutput{"PostProcessingFCSOutput", kPostProcessingFCSOutputParams, 10};

}  // namespace tyvo::py::signatures
