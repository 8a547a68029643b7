#include "process/firmware_finder.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "common/c_file.h"
#include "common/environment.h"
#include "common/profile_folder.h"
#include "common/utf8_path.h"
#include "common/whole_file.h"
#include "process/app_folders.h"
#include "zest/driver/bitstream.h"
#include "zest/driver/zest_driver.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tyvo {
namespace {

constexpr const char* kFirmwaresRootVariable = "FIRMWARES_ROOT";
constexpr const char* kFirmwaresUrlVariable = "FIRMWARES_URL";
constexpr std::string_view kFirmwareFolderName = "firmwares";
constexpr int kTemporaryNameAttempts = 16;

std::optional<std::string> non_empty_variable(const char* name) {
  auto value = environment_variable(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Re-read at every call so that a change of FIRMWARES_ROOT counts at once.
std::optional<fs::path> firmware_folder() {
  if (auto root = non_empty_variable(kFirmwaresRootVariable)) return path_from_utf8(*root);
  const auto profile = profile_folder();
  return (profile ? *profile : fs::path(".")) / fs::path(kBaseFolderName) / fs::path(kFirmwareFolderName);
}

std::string repository_url() {
  auto url = non_empty_variable(kFirmwaresUrlVariable);
  return url ? *url : std::string(kDefaultFirmwaresUrl);
}

// Creates each missing folder of the chain in turn. Whatever already exists
// at a step, folder or not, is passed over; a file there makes the next
// creation fail instead. The walk starts from the whole root (a drive with
// its separator on Windows, "/" on POSIX): a bare drive "C:" is no folder.
bool create_folder_chain(const fs::path& folder) {
  fs::path chain = folder.root_path();
  for (const fs::path& component : folder.relative_path()) {
    chain /= component;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(chain, ec))) continue;
    fs::create_directory(chain, ec);
    if (ec) return false;
  }
  return true;
}

// Fails when the file exists already, so concurrent resolutions of one name
// never write into the same temporary file. Opened for reading too: what was
// written is parsed back before it is kept.
CFile create_new_file(const fs::path& path) {
#ifdef _WIN32
  std::FILE* file = nullptr;
  if (_wfopen_s(&file, path.c_str(), L"w+bx") != 0) return nullptr;
  return CFile(file);
#else
  return CFile(std::fopen(path.c_str(), "w+bx"));
#endif
}

// The data must be on disk before the rename publishes it: after a crash the
// target must hold the whole firmware or not exist.
bool flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return ::fsync(::fileno(file)) == 0;
#endif
}

// A repository may answer 200 with an error text, a portal page or a cut-off
// file; stored, it would be returned by every later resolution and only fail
// when loaded into the card. So the body must read as a bitstream for the
// card's FPGA, with the card configuration's own parser. It reads a stream:
// the temporary file just written, since Windows has no memory streams.
Status<FirmwareError> check_is_firmware(std::FILE* written) {
  if (std::fseek(written, 0, SEEK_SET) != 0) return Err(FirmwareError::ErrorCopying);
  zest::ZestImage* parsed = nullptr;
  const uint32_t status = zest::zest_parse_bitstream(written, &parsed);
  zest::zest_release_image(parsed);
  if (status == zest::kZestSuccess) return ok_status();
  return Err(status == zest::kZestFileError ? FirmwareError::ErrorCopying : FirmwareError::ErrorDownloading);
}

// Writes, checks, then makes durable: a refused body costs no sync to disk.
Status<FirmwareError> write_firmware(std::FILE* file, std::string_view body) {
  if (std::fwrite(body.data(), 1, body.size(), file) != body.size()) return Err(FirmwareError::ErrorCopying);
  if (Status<FirmwareError> checked = check_is_firmware(file); !checked) return checked;
  if (!flush_to_disk(file)) return Err(FirmwareError::ErrorCopying);
  return ok_status();
}

class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
  ~RemoveUnlessKept() {
    if (kept_) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// The target appears only once the whole body is written and found to be
// firmware; any failure leaves nothing behind, neither at the target nor the
// temporary file.
Status<FirmwareError> store_whole(const fs::path& target, std::string_view body) {
  fs::path temporary;
  CFile file;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !file; ++attempt) {
    temporary = temporary_path_beside(target);
    file = create_new_file(temporary);
  }
  if (!file) return Err(FirmwareError::ErrorCreatingFile);
  RemoveUnlessKept cleanup(temporary);

  // Closed before the cleanup runs: Windows cannot remove an open file.
  const Status<FirmwareError> written = write_firmware(file.get(), body);
  const bool closed = std::fclose(file.release()) == 0;
  if (!written) return written;
  if (!closed) return Err(FirmwareError::ErrorCopying);

  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) return Err(FirmwareError::ErrorCopying);
  cleanup.keep();
  return ok_status();
}

}  // namespace

Result<std::string, FirmwareError> find_firmware(const std::string& name) {
  return find_firmware(name, [](const std::string& url) { return https_get(url); });
}

Result<std::string, FirmwareError> find_firmware(const std::string& name, const FirmwareDownloader& download) {
  const std::optional<fs::path> given = path_from_utf8(name);
  if (!given) return Err(FirmwareError::ErrorConvertingPath);
  std::error_code ec;
  if (fs::is_regular_file(*given, ec)) return name;

  const std::optional<fs::path> folder_root = firmware_folder();
  if (!folder_root) return Err(FirmwareError::ErrorConvertingPath);
  const fs::path joined = (*folder_root / *given).make_preferred();
  std::optional<std::string> joined_text = utf8_from_path(joined);
  if (!joined_text) return Err(FirmwareError::ErrorConvertingPath);
  if (!joined.has_relative_path()) return Err(FirmwareError::ImpossibleToResolve);
  const fs::path folder = joined.parent_path();
  if (!create_folder_chain(folder)) return Err(FirmwareError::ErrorCreatingFolder);
  if (fs::is_regular_file(joined, ec)) return std::move(*joined_text);

  // The name goes to the repository as given: the joined path is local only.
  HttpsResult fetched = download(repository_url() + name);
  if (!fetched) {
    return Err(fetched.error().kind == HttpsError::Kind::NoResponse ? FirmwareError::NotDownloadable
                                                                    : FirmwareError::ErrorDownloading);
  }
  const HttpsResponse& response = fetched.value();
  if (response.status < 200 || response.status > 299) return Err(FirmwareError::NotDownloadable);

  Status<FirmwareError> stored = store_whole(joined, response.body);
  if (!stored) return Err(stored.error());
  return std::move(*joined_text);
}

}  // namespace tyvo
