#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/result.h"
#include "process/https_client.h"

namespace tyvo {

// A reserved name that resolves nowhere: each lab points FIRMWARES_URL at its
// own repository.
inline constexpr std::string_view kDefaultFirmwaresUrl = "https://firmware.tyvo-suite.invalid/";

// Fetches one URL; tests stand in their own for the network.
using FirmwareDownloader = std::function<HttpsResult(const std::string& url)>;

// The local path of the firmware `name`: the name itself when it names an
// existing file, else the file of that name in the firmware folder, downloaded
// from the repository (FIRMWARES_URL + name) when missing. A download lands
// whole or not at all, and only when it reads as a bitstream for the card: a
// body that does not is ErrorDownloading. Blocks for the whole lookup and
// download, which the downloader's limits bound.
Result<std::string, FirmwareError> find_firmware(const std::string& name);
Result<std::string, FirmwareError> find_firmware(const std::string& name, const FirmwareDownloader& download);

}  // namespace tyvo
