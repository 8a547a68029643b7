#include "process/firmware_finder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/environment.h"
#include "common/utf8_path.h"
#include "process/spectroscopy_firmware.h"
#include "support/profile_sandbox.h"

namespace fs = std::filesystem;

namespace tyvo {
namespace {

struct NameCase {
  std::string sync;
  double frequency_mhz;
  std::vector<uint32_t> channels;
  std::optional<std::string> channel;
  std::optional<std::string> sync_connection;
  std::string expected;  // the name, or the refusal's message
  bool refused = false;
};

TEST(SpectroscopyFirmwareNameTest, NamesAndRefusals) {
  const std::optional<std::string> none;
  const std::vector<NameCase> cases = {
      {"in", 80.0, {0}, none, none, "spectroscopy_80_chsma_in_sysma_100ps.tyvo"},
      {"out", 20.0, {0, 1}, "usb", none, "spectroscopy_20_chusb_out_sysma.tyvo"},
      {"out", 10.0, {3}, "sma", "usb", "spectroscopy_10_chsma_out_syusb.tyvo"},
      // Ties go to the lower frequency; the suffix follows the chosen one.
      {"in", 60.0, {1}, none, none, "spectroscopy_40_chsma_in_sysma_100ps.tyvo"},
      {"in", 30.0, {0}, none, none, "spectroscopy_20_chsma_in_sysma.tyvo"},
      {"in", 1000.0, {0}, none, none, "spectroscopy_80_chsma_in_sysma_100ps.tyvo"},
      // Only {0}, {1} and {0, 1} in that order have a dual-layout firmware.
      {"in", 40.0, {0, 1}, none, none, "spectroscopy_40_chsma_in_sysma_100ps.tyvo"},
      {"in", 80.0, {1, 0}, none, none, "spectroscopy_80_chsma_in_sysma.tyvo"},
      {"in", 80.0, {0, 0}, none, none, "spectroscopy_80_chsma_in_sysma.tyvo"},
      {"in", 80.0, {0, 1, 2}, none, none, "spectroscopy_80_chsma_in_sysma.tyvo"},
      {"in", 80.0, {2}, none, none, "spectroscopy_80_chsma_in_sysma.tyvo"},
      {"in", 80.0, {}, none, none, "spectroscopy_80_chsma_in_sysma.tyvo"},
      // Checked case-sensitively, in the order sync, channel, sync_connection.
      {"IN", 80.0, {0}, none, none, "sync must be 'in' or 'out'", true},
      {"", 80.0, {0}, "bad", "bad", "sync must be 'in' or 'out'", true},
      {"in", 80.0, {0}, "SMA", none, "channel must be 'sma' or 'usb'", true},
      {"out", 80.0, {0}, "", "bad", "channel must be 'sma' or 'usb'", true},
      {"in", 80.0, {0}, "usb", "USB", "sync_connection must be 'sma' or 'usb'", true},
  };
  for (const auto& c : cases) {
    const auto name = spectroscopy_firmware_name(c.sync, c.frequency_mhz, c.channels, c.channel, c.sync_connection);
    ASSERT_EQ(name.ok(), !c.refused) << c.expected;
    EXPECT_EQ(c.refused ? name.error() : name.value(), c.expected);
  }
}

// Records every URL asked for and answers with one canned result.
class FakeRepository {
 public:
  explicit FakeRepository(HttpsResult answer) : answer_(std::move(answer)) {}
  FirmwareDownloader downloader() {
    return [this](const std::string& url) {
      urls_.push_back(url);
      return answer_;
    };
  }
  const std::vector<std::string>& urls() const { return urls_; }

 private:
  HttpsResult answer_;
  std::vector<std::string> urls_;
};

HttpsResult answer(long status, std::string body) { return HttpsResponse{status, std::move(body)}; }
HttpsResult failure(HttpsError::Kind kind) { return Err(HttpsError{kind, "test"}); }

const FirmwareDownloader kOffline = [](const std::string& url) -> HttpsResult {
  ADD_FAILURE() << "unexpected download of " << url;
  return failure(HttpsError::Kind::NoResponse);
};

// Binary like a Xilinx bitstream, '<' bytes included.
constexpr char kBitstreamBytes[] =
    "\x00\x09\x0f\xf0\x0f\xf0<html>\x00\x01"
    "a\x00\x0dtop.ncd";
const std::string kBitstream(kBitstreamBytes, sizeof kBitstreamBytes - 1);

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(utf8_text(entry.path().filename()));
  return names;
}

// A fresh HOME and working directory per test, and the finder's variables
// cleared; everything is put back afterwards.
class FirmwareFinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    do {
      top_ = fs::temp_directory_path() / ("tyvo-firmware-test-" + std::to_string(random()));
    } while (!fs::create_directory(top_));
    home_ = top_ / "home";
    work_ = top_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    previous_cwd_ = fs::current_path();
    fs::current_path(work_);
    for (const char* name : {"HOME", "FIRMWARES_ROOT", "FIRMWARES_URL"}) {
      saved_.emplace_back(name, environment_variable(name).value_or(""));
    }
    set_environment_variable("HOME", utf8_text(home_));
    set_environment_variable("FIRMWARES_ROOT", "");
    set_environment_variable("FIRMWARES_URL", "");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set_environment_variable(name, value);
    fs::current_path(previous_cwd_);
    fs::remove_all(top_);
  }

  fs::path top_, home_, work_, previous_cwd_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(FirmwareFinderTest, ExistingFileIsReturnedUnchanged) {
  write_file(top_ / "elsewhere" / "fw.tyvo", "x");
  write_file(work_ / "fw.tyvo", "x");
  const std::string names[] = {utf8_text(top_ / "elsewhere" / "fw.tyvo"), "fw.tyvo", "./fw.tyvo"};
  for (const std::string& name : names) {
    const auto found = find_firmware(name, kOffline);
    ASSERT_TRUE(found.ok()) << name;
    EXPECT_EQ(found.value(), name);
  }
  EXPECT_FALSE(fs::exists(home_ / ".tyvo-suite")) << "nothing else is looked at";
}

TEST_F(FirmwareFinderTest, FirmwaresRootIsUsedUnchanged) {
  const fs::path root = top_ / "lab-firmwares";
  write_file(root / "frequency_meter.tyvo", kBitstream);
  set_environment_variable("FIRMWARES_ROOT", utf8_text(root));
  const auto found = find_firmware("frequency_meter.tyvo", kOffline);
  ASSERT_TRUE(found.ok()) << debug_text(found.error());
  EXPECT_EQ(found.value(), utf8_text(root / "frequency_meter.tyvo"));
}

class FirmwareProfileFolderTest : public testing::ProfileSandboxTest {};

TEST_F(FirmwareProfileFolderTest, EmptyFirmwaresRootMeansTheProfileFolder) {
  set_environment_variable("FIRMWARES_ROOT", "");
  const fs::path folder = home_ / ".tyvo-suite" / "firmwares";
  write_file(folder / "frequency_meter.tyvo", kBitstream);
  const auto found = find_firmware("frequency_meter.tyvo", kOffline);
  ASSERT_TRUE(found.ok()) << debug_text(found.error());
  EXPECT_EQ(found.value(), utf8_text(folder / "frequency_meter.tyvo"));
}

TEST_F(FirmwareFinderTest, LocalFailuresComeBeforeAnyDownload) {
  write_file(top_ / "blocker", "a file where a folder belongs");
  set_environment_variable("FIRMWARES_ROOT", utf8_text(top_ / "blocker" / "firmwares"));
  auto found = find_firmware("fw.tyvo", kOffline);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), FirmwareError::ErrorCreatingFolder);

  // A root path has no parent folder to hold a file.
  found = find_firmware(utf8_text(fs::current_path().root_path()), kOffline);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), FirmwareError::ImpossibleToResolve);
}

struct DownloadCase {
  const char* label;
  HttpsResult answer;
  std::optional<FirmwareError> error;
};

TEST_F(FirmwareFinderTest, DownloadLandsWholeOrLeavesNothing) {
  const std::vector<DownloadCase> cases = {
      {"firmware", answer(200, kBitstream), std::nullopt},
      {"any 2xx", answer(203, kBitstream), std::nullopt},
      {"not found", answer(404, ""), FirmwareError::NotDownloadable},
      {"redirect not followed", answer(302, ""), FirmwareError::NotDownloadable},
      {"no response", failure(HttpsError::Kind::NoResponse), FirmwareError::NotDownloadable},
      {"body cut off", failure(HttpsError::Kind::BodyRead), FirmwareError::ErrorDownloading},
      {"empty body", answer(200, ""), FirmwareError::ErrorDownloading},
      {"blank body", answer(200, " \r\n\t"), FirmwareError::ErrorDownloading},
      {"html page", answer(200, "\r\n  <!DOCTYPE html><title>Not found</title>"), FirmwareError::ErrorDownloading},
      {"html page, BOM", answer(200, "\xEF\xBB\xBF<HTML>portal</HTML>"), FirmwareError::ErrorDownloading},
      {"xml error", answer(200, "<?xml version=\"1.0\"?><Error/>"), FirmwareError::ErrorDownloading},
  };
  // An absolute chain to create from its drive or root, with letters
  // outside ASCII and spaces, as in a lab PC's user folder.
  const fs::path root = top_ / fs::path(u8"missing Zoë") / "chain" / fs::path(u8"firm wares ü");
  set_environment_variable("FIRMWARES_ROOT", utf8_text(root));
  set_environment_variable("FIRMWARES_URL", "https://lab.example/fw/");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(top_ / fs::path(u8"missing Zoë"));
    FakeRepository repository(c.answer);
    const auto found = find_firmware("channels_detection.tyvo", repository.downloader());

    EXPECT_EQ(repository.urls(), std::vector<std::string>{"https://lab.example/fw/channels_detection.tyvo"});
    ASSERT_TRUE(fs::is_directory(root)) << "the folder chain exists whatever the outcome";
    if (c.error) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error(), *c.error);
      EXPECT_TRUE(entries(root).empty());
      continue;
    }
    ASSERT_TRUE(found.ok()) << debug_text(found.error());
    EXPECT_EQ(found.value(), utf8_text(root / "channels_detection.tyvo"));
    EXPECT_EQ(entries(root), std::set<std::string>{"channels_detection.tyvo"});
    EXPECT_EQ(read_file(path_from_utf8(found.value()).value()), kBitstream);
    const auto again = find_firmware("channels_detection.tyvo", kOffline);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), found.value());
  }
}

TEST_F(FirmwareFinderTest, NameGoesToTheRepositoryAsGiven) {
  set_environment_variable("FIRMWARES_ROOT", utf8_text(top_ / "fw"));
  FakeRepository repository(answer(200, kBitstream));
  const auto found = find_firmware("lab/fw 1.tyvo", repository.downloader());
  ASSERT_TRUE(found.ok()) << debug_text(found.error());
  EXPECT_EQ(found.value(), utf8_text(top_ / "fw" / "lab" / "fw 1.tyvo"));
  EXPECT_EQ(repository.urls(), std::vector<std::string>{std::string(kDefaultFirmwaresUrl) + "lab/fw 1.tyvo"});
}

TEST_F(FirmwareFinderTest, StoringFailuresLeaveNothingBehind) {
  // The firmware folder is a file: the chain walk passes over it, the
  // temporary file cannot be made in it.
  write_file(top_ / "not-a-folder", "keep me");
  set_environment_variable("FIRMWARES_ROOT", utf8_text(top_ / "not-a-folder"));
  FakeRepository repository(answer(200, kBitstream));
  auto found = find_firmware("fw.tyvo", repository.downloader());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), FirmwareError::ErrorCreatingFile);
  EXPECT_EQ(read_file(top_ / "not-a-folder"), "keep me");

  // A folder sits at the firmware's path: the rename into place fails.
  const fs::path root = top_ / "firmwares";
  fs::create_directories(root / "fw.tyvo");
  set_environment_variable("FIRMWARES_ROOT", utf8_text(root));
  found = find_firmware("fw.tyvo", repository.downloader());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), FirmwareError::ErrorCopying);
  EXPECT_EQ(entries(root), std::set<std::string>{"fw.tyvo"});
  EXPECT_TRUE(fs::is_empty(root / "fw.tyvo"));
}

}  // namespace
}  // namespace tyvo
