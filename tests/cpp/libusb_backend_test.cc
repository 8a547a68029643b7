// The libusb backend against an emulated card: umockdev's preload library
// stands in for sysfs and the usbfs device nodes, and EmulatedCard below
// answers the usbfs requests (claims, URBs) the way the kernel and the card
// would. The program runs itself again under the preload when started
// without it.

#include <dlfcn.h>
#include <errno.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "zest/driver/transport.h"
#include "zest/driver/zest_driver.h"

namespace tyvo::zest {
namespace {

constexpr uint16_t kCardVendorId = 0x1234;
constexpr uint16_t kCardProductId = 0x5678;
constexpr uint8_t kInterruptPipe = 0x81;

struct SetupPacket {
  uint8_t request_type;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
};

// One device on the emulated bus: the endpoints it has, and what it does with
// what the host sends. Its handlers run on umockdev's thread.
class EmulatedCard {
 public:
  // Endpoint address to usbfs URB type, for the endpoints the card has.
  explicit EmulatedCard(std::map<uint8_t, int> endpoints) : endpoints_(std::move(endpoints)) {
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect_after(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(on_client_vanished), this);
  }
  ~EmulatedCard() { g_object_unref(handler_); }

  UMockdevIoctlBase* handler() const { return handler_; }

  // What the card sends on an IN endpoint: each chunk ends one URB (as a
  // short packet would). A held chunk is delivered and then the card goes
  // silent, leaving the URB in flight.
  void send(uint8_t endpoint, std::vector<uint8_t> bytes, bool then_silent = false) {
    std::lock_guard lock(mutex_);
    chunks_[endpoint].push_back({std::move(bytes), then_silent});
  }
  void set_memory(uint32_t address, uint8_t value) {
    std::lock_guard lock(mutex_);
    memory_[address] = value;
  }
  std::vector<uint8_t> received(uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    return received_[endpoint];
  }
  std::vector<SetupPacket> setups() {
    std::lock_guard lock(mutex_);
    return setups_;
  }
  size_t urbs_submitted() {
    std::lock_guard lock(mutex_);
    return urbs_submitted_;
  }
  size_t urbs_pending() {
    std::lock_guard lock(mutex_);
    return waiting_.size() + ready_.size();
  }
  bool claimed() {
    std::lock_guard lock(mutex_);
    return claimed_by_ != nullptr;
  }
  // Waits, without a time limit, until a URB is held on `endpoint`.
  void await_waiting_urb(uint8_t endpoint) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      for (const Urb& urb : waiting_) {
        if (urb.endpoint == endpoint) return true;
      }
      return false;
    });
  }

 private:
  struct Chunk {
    std::vector<uint8_t> bytes;
    bool then_silent;
  };
  // A URB the host submitted and has not reaped; its payload is written into
  // the host's memory when it is reaped, as umockdev copies the argument back
  // on completion of the reaping request.
  struct Urb {
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer;  // null for an empty URB
    uint8_t endpoint;
    std::vector<uint8_t> payload;
    size_t payload_offset;  // 8 for a control URB: the data stage follows the setup packet
    int status;
  };

  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, EmulatedCard* card) {
    return card->handle_ioctl(client);
  }
  // The kernel releases what a closed file had claimed.
  static void on_client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, EmulatedCard* card) {
    std::lock_guard lock(card->mutex_);
    if (card->claimed_by_ == client) card->claimed_by_ = nullptr;
  }

  gboolean handle_ioctl(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (umockdev_ioctl_client_get_request(client)) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        const uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                               USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET |
                               USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(caps->data, &value, sizeof value);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(caps);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE:
        // As usbfs: an interface belongs to one open file at a time.
        if (claimed_by_ != nullptr && claimed_by_ != client) {
          umockdev_ioctl_client_complete(client, -1, EBUSY);
        } else {
          claimed_by_ = client;
          umockdev_ioctl_client_complete(client, 0, 0);
        }
        return TRUE;
      case USBDEVFS_RELEASEINTERFACE:
        if (claimed_by_ == client) claimed_by_ = nullptr;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_SUBMITURB: submit(client, arg); return TRUE;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: reap(client, arg); return TRUE;
      case USBDEVFS_DISCARDURB: {
        const gulong address = *reinterpret_cast<gulong*>(arg->data);
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
          if (it->urb->client_addr == address) {
            it->status = -ENOENT;
            ready_.push_back(std::move(*it));
            waiting_.erase(it);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
          }
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      default: umockdev_ioctl_client_complete(client, -1, ENOTTY); return TRUE;
    }
  }

  void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    const auto* urb = reinterpret_cast<const usbdevfs_urb*>(urb_data->data);
    const auto known = endpoints_.find(urb->endpoint);
    const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->endpoint == 0;
    if (!control && (known == endpoints_.end() || known->second != urb->type)) {
      g_object_unref(urb_data);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return;
    }
    ++urbs_submitted_;
    Urb held{urb_data, nullptr, urb->endpoint, {}, 0, 0};
    const auto length = static_cast<size_t>(urb->buffer_length);
    if (length > 0) {
      held.buffer = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer), length, nullptr);
    }
    const uint8_t* bytes = held.buffer != nullptr ? held.buffer->data : nullptr;
    if (control) {
      SetupPacket setup{bytes[0], bytes[1], static_cast<uint16_t>(bytes[2] | bytes[3] << 8),
                        static_cast<uint16_t>(bytes[4] | bytes[5] << 8),
                        static_cast<uint16_t>(bytes[6] | bytes[7] << 8)};
      setups_.push_back(setup);
      held.payload_offset = 8;
      if (setup.request_type == 0xC0 && setup.request == 0xD5) {
        // The information memory: reply byte 1 is the outcome, byte 2 the value.
        const uint32_t address = setup.value | static_cast<uint32_t>((setup.index >> 8) & 3) << 16;
        held.payload = {0x00, 0x00, memory_[address]};
        if (held.payload.size() > setup.length) held.payload.resize(setup.length);
      } else {
        held.status = -EPIPE;  // a request the card does not know stalls
      }
      ready_.push_back(std::move(held));
    } else if (urb->endpoint & 0x80) {
      auto& chunks = chunks_[urb->endpoint];
      bool silent = chunks.empty();
      if (!chunks.empty()) {
        Chunk& chunk = chunks.front();
        const size_t taken = std::min(chunk.bytes.size(), length);
        held.payload.assign(chunk.bytes.begin(), chunk.bytes.begin() + static_cast<std::ptrdiff_t>(taken));
        chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + static_cast<std::ptrdiff_t>(taken));
        silent = chunk.then_silent;
        if (chunk.bytes.empty()) chunks.pop_front();
      }
      if (silent) {
        waiting_.push_back(std::move(held));
      } else {
        ready_.push_back(std::move(held));
      }
    } else {
      auto& sink = received_[urb->endpoint];
      if (bytes != nullptr) sink.insert(sink.end(), bytes, bytes + length);
      held.payload.resize(length);  // only its size counts: the bytes moved
      ready_.push_back(std::move(held));
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    changed_.notify_all();
  }

  void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (ready_.empty()) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return;
    }
    Urb done = std::move(ready_.front());
    ready_.pop_front();
    auto* urb = reinterpret_cast<usbdevfs_urb*>(done.urb->data);
    urb->status = done.status;
    urb->actual_length = static_cast<int>(done.payload.size());
    if (done.buffer != nullptr && !done.payload.empty() && (done.endpoint & 0x80 || done.payload_offset > 0)) {
      std::memcpy(done.buffer->data + done.payload_offset, done.payload.data(), done.payload.size());
    }
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    umockdev_ioctl_data_set_ptr(pointer, 0, done.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(pointer);
    if (done.buffer != nullptr) g_object_unref(done.buffer);
    g_object_unref(done.urb);
    changed_.notify_all();
  }

  const std::map<uint8_t, int> endpoints_;
  UMockdevIoctlBase* handler_;

  std::mutex mutex_;
  std::condition_variable changed_;
  UMockdevIoctlClient* claimed_by_ = nullptr;
  std::map<uint8_t, std::deque<Chunk>> chunks_;
  std::map<uint8_t, std::vector<uint8_t>> received_;
  std::map<uint32_t, uint8_t> memory_;
  std::vector<SetupPacket> setups_;
  std::deque<Urb> waiting_;
  std::deque<Urb> ready_;
  size_t urbs_submitted_ = 0;
};

void append_le16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// Device and configuration descriptors, as the "descriptors" file of sysfs
// holds them, for one interface whose endpoints are (address, attributes).
std::string descriptors_hex(uint16_t vendor, uint16_t product, uint8_t device_class,
                            const std::vector<std::pair<uint8_t, uint8_t>>& endpoints) {
  std::vector<uint8_t> bytes{18, 1, 0x00, 0x02, device_class, 0, 0, 64};
  append_le16(bytes, vendor);
  append_le16(bytes, product);
  bytes.insert(bytes.end(), {0x00, 0x01, 0, 0, 0, 1});
  const auto total = static_cast<uint16_t>(9 + 9 + 7 * endpoints.size());
  bytes.insert(bytes.end(), {9, 2});
  append_le16(bytes, total);
  bytes.insert(bytes.end(), {1, 1, 0, 0x80, 50});
  bytes.insert(bytes.end(), {9, 4, 0, 0, static_cast<uint8_t>(endpoints.size()), 0xFF, 0, 0, 0});
  for (const auto& [address, attributes] : endpoints) {
    bytes.insert(bytes.end(), {7, 5, address, attributes});
    append_le16(bytes, attributes == 3 ? 64 : 512);
    bytes.push_back(attributes == 3 ? 1 : 0);
  }
  std::string hex;
  for (uint8_t b : bytes) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// One emulated bus per process, made before the backend's libusb context
// first looks at the buses: a root hub, the card at port 3, and a device
// with the card's numbers that lacks the configuration pipe at port 4.
struct EmulatedBus {
  EmulatedBus()
      : card({{0x82, USBDEVFS_URB_TYPE_BULK},
              {0x02, USBDEVFS_URB_TYPE_BULK},
              {0x83, USBDEVFS_URB_TYPE_BULK},
              {0x03, USBDEVFS_URB_TYPE_BULK},
              {kInterruptPipe, USBDEVFS_URB_TYPE_INTERRUPT}}),
        incomplete_card({{0x82, USBDEVFS_URB_TYPE_BULK},
                         {0x02, USBDEVFS_URB_TYPE_BULK},
                         {0x83, USBDEVFS_URB_TYPE_BULK},
                         {kInterruptPipe, USBDEVFS_URB_TYPE_INTERRUPT}}) {
    testbed = umockdev_testbed_new();
    add("/devices/usb1", 1, descriptors_hex(0x1d6b, 0x0002, 9, {{0x81, 3}}));
    attach(2, card);
    add("/devices/usb1/1-3", 2,
        descriptors_hex(kCardVendorId, kCardProductId, 0, {{0x82, 2}, {0x02, 2}, {0x83, 2}, {0x03, 2}, {0x81, 3}}));
    attach(3, incomplete_card);
    add("/devices/usb1/1-4", 3,
        descriptors_hex(kCardVendorId, kCardProductId, 0, {{0x82, 2}, {0x02, 2}, {0x83, 2}, {0x81, 3}}));
  }

  void attach(int devnum, EmulatedCard& device) {
    const std::string node = "/dev/bus/usb/001/00" + std::to_string(devnum);
    if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), device.handler(), nullptr)) std::abort();
  }

  void add(const std::string& sys_path, int devnum, const std::string& descriptors) {
    const std::string n = std::to_string(devnum);
    const std::string text = "P: " + sys_path + "\nN: bus/usb/001/00" + n +
                             "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=00" +
                             n + "\nE: DEVNAME=/dev/bus/usb/001/00" + n + "\nA: busnum=1\\n\nA: devnum=" + n +
                             "\\n\nA: bConfigurationValue=1\\n\nA: speed=5000\\n\nH: descriptors=" + descriptors + "\n";
    if (!umockdev_testbed_add_from_string(testbed, text.c_str(), nullptr)) std::abort();
  }

  EmulatedCard card;
  EmulatedCard incomplete_card;
  UMockdevTestbed* testbed = nullptr;
};

EmulatedBus& bus() {
  static EmulatedBus* const instance = new EmulatedBus;  // kept to the end: libusb may still hold its nodes
  return *instance;
}

class LibusbBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus();
    set_environment_variable("TYVO_USB_VENDOR_ID", "1234");
    set_environment_variable("TYVO_USB_PRODUCT_ID", "0x5678");
  }
  void TearDown() override { use_default_numbers(); }

  static void use_default_numbers() {
    ::unsetenv("TYVO_USB_VENDOR_ID");
    ::unsetenv("TYVO_USB_PRODUCT_ID");
  }

  std::unique_ptr<UsbDevice> open_card() {
    std::unique_ptr<UsbDevice> device;
    EXPECT_EQ(system_usb_backend().open("1-3", device), kZestSuccess);
    return device;
  }

  EmulatedCard& card() { return bus().card; }
};

TEST_F(LibusbBackendTest, ListsTheDevicesWithTheCardsNumbersByPortPath) {
  std::vector<std::string> paths{"stale"};
  ASSERT_EQ(system_usb_backend().list_devices(paths), kZestSuccess);
  EXPECT_EQ(paths, (std::vector<std::string>{"1-3", "1-4"}));
}

TEST_F(LibusbBackendTest, DefaultNumbersMatchNoDeviceOnABusWithoutTheCard) {
  use_default_numbers();
  std::vector<std::string> paths{"stale"};
  EXPECT_EQ(system_usb_backend().list_devices(paths), kZestSuccess);
  EXPECT_TRUE(paths.empty());
}

TEST_F(LibusbBackendTest, OpeningRefusesUnknownPathsAndDevicesWithoutTheFivePipes) {
  std::unique_ptr<UsbDevice> device;
  EXPECT_EQ(system_usb_backend().open("1-9", device), kZestFileNotFound);
  EXPECT_EQ(system_usb_backend().open("1-4", device), kZestInternalError);
  EXPECT_EQ(device, nullptr);
  EXPECT_FALSE(bus().incomplete_card.claimed());
}

TEST_F(LibusbBackendTest, AnOpenCardCannotBeOpenedAgainUntilClosed) {
  auto first = open_card();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(card().claimed());
  std::unique_ptr<UsbDevice> second;
  EXPECT_EQ(system_usb_backend().open("1-3", second), kZestFileNotFound);
  first.reset();
  EXPECT_FALSE(card().claimed());
  EXPECT_NE(open_card(), nullptr);
}

TEST_F(LibusbBackendTest, InformationMemoryReadsCarryTheVendorRequest) {
  card().set_memory(0x3FFF8, 0xA5);
  card().set_memory(0x0001, 0x5A);
  auto device = open_card();
  ASSERT_NE(device, nullptr);
  struct Case {
    uint16_t value, index;
    uint8_t expected;
  };
  for (const Case& c : {Case{0xFFF8, 0x0300, 0xA5}, Case{0x0001, 0x0000, 0x5A}}) {
    uint8_t reply[3] = {0xEE, 0xEE, 0xEE};
    ASSERT_EQ(device->control_in(0xD5, c.value, c.index, reply, 3, 1000), kZestSuccess);
    EXPECT_EQ(reply[1], 0);
    EXPECT_EQ(reply[2], c.expected);
    const SetupPacket setup = card().setups().back();
    EXPECT_EQ(setup.request_type, 0xC0);
    EXPECT_EQ(setup.request, 0xD5);
    EXPECT_EQ(setup.value, c.value);
    EXPECT_EQ(setup.index, c.index);
    EXPECT_EQ(setup.length, 3);
  }
}

TEST_F(LibusbBackendTest, ShortOrStalledControlRepliesFail) {
  auto device = open_card();
  ASSERT_NE(device, nullptr);
  uint8_t reply[4];
  EXPECT_EQ(device->control_in(0xD5, 0, 0, reply, 4, 1000), kZestTimeout);  // the card answers 3 bytes
  EXPECT_EQ(device->control_in(0xD9, 0, 0, reply, 2, 1000), kZestInternalError);
}

TEST_F(LibusbBackendTest, BulkReadsAndWritesMoveTheBytes) {
  auto device = open_card();
  ASSERT_NE(device, nullptr);
  std::vector<uint8_t> stream(65536);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 131 + 7);
  card().send(0x82, stream);
  card().send(0x82, {1, 2, 3});
  card().send(kInterruptPipe, {9});

  std::vector<uint8_t> buffer(stream.size());
  uint32_t moved = 0;
  ASSERT_EQ(device->transfer(0x82, buffer.data(), 65536, 1000, moved), kZestSuccess);
  EXPECT_EQ(moved, 65536u);
  EXPECT_EQ(buffer, stream);
  ASSERT_EQ(device->transfer(0x82, buffer.data(), 512, 1000, moved), kZestSuccess);  // a short packet ends it
  EXPECT_EQ(moved, 3u);
  EXPECT_EQ(buffer[2], 3);
  ASSERT_EQ(device->transfer(kInterruptPipe, buffer.data(), 64, 1000, moved), kZestSuccess);
  EXPECT_EQ(moved, 1u);

  std::vector<uint8_t> image(2048, 0x3C);
  ASSERT_EQ(device->transfer(0x03, image.data(), 2048, 1000, moved), kZestSuccess);
  EXPECT_EQ(moved, 2048u);
  EXPECT_EQ(card().received(0x03), image);

  const size_t submitted = card().urbs_submitted();
  EXPECT_EQ(device->transfer(0x84, buffer.data(), 64, 1000, moved), kZestInternalError);
  EXPECT_EQ(card().urbs_submitted(), submitted);
}

TEST_F(LibusbBackendTest, ATimedOutReadReportsWhatArrivedAndLeavesNothingInFlight) {
  auto device = open_card();
  ASSERT_NE(device, nullptr);
  std::vector<uint8_t> buffer(4096, 0);
  uint32_t moved = 99;
  EXPECT_EQ(device->transfer(0x82, buffer.data(), 4096, 20, moved), kZestTimeout);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(card().urbs_pending(), 0u);

  card().send(0x82, {7, 7, 7, 7, 7}, /*then_silent=*/true);
  EXPECT_EQ(device->transfer(0x82, buffer.data(), 4096, 20, moved), kZestTimeout);
  EXPECT_EQ(moved, 5u);
  EXPECT_EQ(buffer[4], 7);
  EXPECT_EQ(card().urbs_pending(), 0u);

  card().send(0x82, {8});
  EXPECT_EQ(device->transfer(0x82, buffer.data(), 4096, 1000, moved), kZestSuccess);
  EXPECT_EQ(moved, 1u);
}

TEST_F(LibusbBackendTest, AbortingThePipeEndsTheReadOnIt) {
  auto device = open_card();
  ASSERT_NE(device, nullptr);
  std::vector<uint8_t> buffer(4096);
  uint32_t status = 0, moved = 0;
  std::thread reader([&] { status = device->transfer(0x82, buffer.data(), 4096, 600'000, moved); });
  card().await_waiting_urb(0x82);
  EXPECT_EQ(device->abort_pipe(0x82), kZestSuccess);
  reader.join();
  EXPECT_EQ(status, kZestInternalError);
  EXPECT_EQ(card().urbs_pending(), 0u);

  card().send(0x82, {4});
  EXPECT_EQ(device->transfer(0x82, buffer.data(), 4096, 1000, moved), kZestSuccess);
  EXPECT_EQ(device->flush_pipe(0x82), kZestSuccess);
}

TEST_F(LibusbBackendTest, CancelAllEndsTheReadInFlightAndRefusesLaterTransfers) {
  auto device = open_card();
  ASSERT_NE(device, nullptr);
  std::vector<uint8_t> buffer(4096);
  uint32_t status = 0, moved = 0;
  std::thread reader([&] { status = device->transfer(0x82, buffer.data(), 4096, 600'000, moved); });
  card().await_waiting_urb(0x82);
  device->cancel_all();
  reader.join();
  EXPECT_EQ(status, kZestInternalError);
  EXPECT_EQ(card().urbs_pending(), 0u);

  const size_t submitted = card().urbs_submitted();
  card().send(0x82, {4});
  uint8_t reply[3];
  EXPECT_EQ(device->transfer(0x82, buffer.data(), 4096, 1000, moved), kZestInternalError);
  EXPECT_EQ(device->control_in(0xD5, 0, 0, reply, 3, 1000), kZestInternalError);
  EXPECT_EQ(card().urbs_submitted(), submitted);
}

}  // namespace
}  // namespace tyvo::zest

// Runs the program again with umockdev's preload library when it is missing;
// a sanitizer runtime loaded with the program has to stay first in the list.
int main(int argc, char** argv) {
  const char* const umockdev_preload = "libumockdev-preload.so.0";
  if (dlopen(umockdev_preload, RTLD_LAZY | RTLD_NOLOAD) == nullptr) {
    std::string preload = umockdev_preload;
    for (const char* runtime : {"__asan_init", "__tsan_init"}) {
      Dl_info info;
      void* symbol = dlsym(RTLD_DEFAULT, runtime);
      if (symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname != nullptr &&
          std::strstr(info.dli_fname, ".so") != nullptr) {
        preload = std::string(info.dli_fname) + ":" + preload;
      }
    }
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
