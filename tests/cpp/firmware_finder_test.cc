#include "process/firmware_finder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/environment.h"
#include "common/utf8_path.h"
#include "experiments/spectroscopy/spectroscopy_firmware.h"
#include "support/profile_sandbox.h"
#include "support/zest_bitstream_files.h"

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

std::string text_of(const testing::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

const std::string kBitstream = text_of(testing::bit_file(testing::bitstream_bytes(110)));
const std::string kOtherFpgaBitstream = text_of(testing::bit_file(testing::bitstream_bytes(110), "7k70tfbg676"));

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
    for (const char* name : {"HOME", "FIRMWARES_ROOT", "FIRMWARES_URL", "CURL_CA_BUNDLE", "NO_PROXY"}) {
      saved_.emplace_back(name, environment_variable(name));
    }
    set_environment_variable("HOME", utf8_text(home_));
    set_environment_variable("FIRMWARES_ROOT", "");
    set_environment_variable("FIRMWARES_URL", "");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        set_environment_variable(name, *value);
      } else {
        unset_environment_variable(name);
      }
    }
    fs::current_path(previous_cwd_);
    fs::remove_all(top_);
  }

  fs::path top_, home_, work_, previous_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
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
      // Answered 200 but no bitstream for the card: stored, every later
      // resolution would return it.
      {"json error", answer(200, R"({"error": "not found"})"), FirmwareError::ErrorDownloading},
      {"plain text", answer(200, "Not Found"), FirmwareError::ErrorDownloading},
      {"html page", answer(200, "\r\n  <!DOCTYPE html><title>Not found</title>"), FirmwareError::ErrorDownloading},
      {"empty body", answer(200, ""), FirmwareError::ErrorDownloading},
      {"cut-off bitstream", answer(200, kBitstream.substr(0, kBitstream.size() - 10)), FirmwareError::ErrorDownloading},
      {"another FPGA's bitstream", answer(200, kOtherFpgaBitstream), FirmwareError::ErrorDownloading},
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

// The repository below runs in Python, started with popen: POSIX only. Under
// wine, certificate checks would say nothing of Windows' own anyway.
#ifndef _WIN32
// A repository that answers 200 at once, then sends a whole, valid firmware
// one byte every 40 ms: one that waits for it all gets it, after 8 s. Serves
// `connections` downloads one after the other, then ends; also when nothing
// connects for 10 s.
constexpr char kTricklingRepository[] = R"(
import socket, ssl, sys, time, trustme

folder, body, connections = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
ca = trustme.CA()
ca.cert_pem.write_to_path(folder + "/ca.pem")
context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ca.issue_cert("127.0.0.1").configure_cert(context)
listener = socket.create_server(("127.0.0.1", 0))
listener.settimeout(10)
print(listener.getsockname()[1], flush=True)
for _ in range(connections):
    connection, _ = listener.accept()
    connection.settimeout(10)
    try:
        with context.wrap_socket(connection, server_side=True) as tls:
            tls.recv(65536)
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
            for byte in body:
                time.sleep(0.04)
                tls.sendall(bytes([byte]))
    except OSError:
        pass  # the client gave up
)";

struct PipeClose {
  void operator()(std::FILE* pipe) const { pclose(pipe); }
};

std::string hex_of(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (const char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
    hex += digits;
  }
  return hex;
}

TEST_F(FirmwareFinderTest, TricklingRepositoryFailsWithinTheLimits) {
  struct LimitCase {
    const char* label;
    HttpsLimits limits;
  };
  // Each limit alone, the other one out of reach.
  HttpsLimits deadline_only;
  deadline_only.deadline = std::chrono::seconds(1);
  deadline_only.min_bytes_per_second = 0;
  HttpsLimits rate_only;
  rate_only.deadline = std::chrono::minutes(1);
  rate_only.min_bytes_per_second = 1000;
  rate_only.min_rate_window = std::chrono::seconds(1);
  const std::vector<LimitCase> cases = {{"deadline", deadline_only}, {"minimum rate", rate_only}};

  write_file(top_ / "trickling_repository.py", kTricklingRepository);
  const std::string command = "python3 '" + utf8_text(top_ / "trickling_repository.py") + "' '" + utf8_text(top_) +
                              "' " + hex_of(kBitstream) + " " + std::to_string(cases.size());
  // Closing waits for the repository to end: after the last case, or 10 s
  // after an early failure.
  std::unique_ptr<std::FILE, PipeClose> repository(popen(command.c_str(), "r"));
  ASSERT_TRUE(repository);
  char port[16] = {};
  ASSERT_NE(std::fgets(port, sizeof port, repository.get()), nullptr)
      << "the test repository did not start: it needs python3 with trustme";

  const fs::path root = top_ / "firmwares";
  set_environment_variable("FIRMWARES_ROOT", utf8_text(root));
  set_environment_variable("FIRMWARES_URL", "https://127.0.0.1:" + std::string(port, std::strcspn(port, "\r\n")) + "/");
  set_environment_variable("CURL_CA_BUNDLE", utf8_text(top_ / "ca.pem"));
  set_environment_variable("NO_PROXY", "127.0.0.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = find_firmware("fw.tyvo", [&](const std::string& url) { return https_get(url, c.limits); });
    ASSERT_FALSE(found.ok()) << "waited for the whole firmware";
    EXPECT_EQ(found.error(), FirmwareError::ErrorDownloading);
    EXPECT_TRUE(entries(root).empty());
  }
}
#endif

}  // namespace
}  // namespace tyvo
