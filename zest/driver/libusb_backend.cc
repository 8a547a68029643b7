// The transport over libusb-1.0, for Linux and macOS.
//
// One libusb context serves the whole process. Every transfer is submitted
// asynchronously and awaited by the calling thread, which runs libusb's event
// handling itself until the transfer's callback has fired: the wait can then
// end at the caller's deadline or at cancel_all from another thread, and in
// both cases the transfer is cancelled and its callback awaited before the
// call returns, so no transfer outlives the caller's buffer.
//
// The card is found by its USB vendor and product numbers. The defaults are
// placeholders until checked on a card (lsusb shows them); the environment
// variables TYVO_USB_VENDOR_ID and TYVO_USB_PRODUCT_ID override them, as
// hexadecimal text with or without "0x" (for example "04b4"), read at each
// listing and opening.

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/environment.h"
#include "zest/driver/card_record.h"
#include "zest/driver/transport.h"
#include "zest/driver/zest_driver.h"

namespace tyvo::zest {
namespace {

// The development numbers of Cypress's FX3 USB 3 controller: placeholders
// that a card may well not report.
constexpr uint16_t kDefaultVendorId = 0x04B4;
constexpr uint16_t kDefaultProductId = 0x00F1;

constexpr int kInterfaceNumber = 0;
constexpr uint8_t kVendorRequestIn = 0xC0;  // device to host, vendor, device recipient

std::optional<uint16_t> parse_hex16(std::string text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  if (text.empty() || text.size() > 4) return std::nullopt;
  uint16_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = static_cast<uint16_t>(value * 16 + digit);
  }
  return value;
}

// A malformed setting is ignored and the default stays.
uint16_t id_setting(const char* name, uint16_t fallback) {
  const auto text = environment_variable(name);
  if (!text) return fallback;
  return parse_hex16(*text).value_or(fallback);
}

struct DeviceIds {
  uint16_t vendor;
  uint16_t product;
};

DeviceIds configured_ids() {
  return {id_setting("TYVO_USB_VENDOR_ID", kDefaultVendorId), id_setting("TYVO_USB_PRODUCT_ID", kDefaultProductId)};
}

uint32_t status_from_libusb(int error) {
  switch (error) {
    case LIBUSB_SUCCESS: return kZestSuccess;
    case LIBUSB_ERROR_TIMEOUT: return kZestTimeout;
    case LIBUSB_ERROR_NO_MEM: return kZestOutOfMemory;
    default: return kZestInternalError;
  }
}

// The process-wide libusb context. Devices hold a share of it, so libusb_exit
// runs only after the last device is closed, whatever the order of static
// destruction at exit.
class Context {
 public:
  explicit Context(libusb_context* context) : context_(context) {}
  ~Context() { libusb_exit(context_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  libusb_context* get() const { return context_; }

  // Created at first use; a failed creation is tried again at the next use.
  static std::shared_ptr<Context> shared(uint32_t& status) {
    static std::mutex mutex;
    static std::shared_ptr<Context> context;
    std::lock_guard lock(mutex);
    if (!context) {
      libusb_context* raw = nullptr;
      const int error = libusb_init(&raw);
      if (error != LIBUSB_SUCCESS) {
        status = status_from_libusb(error);
        return nullptr;
      }
      context = std::shared_ptr<Context>(new (std::nothrow) Context(raw));
      if (!context) {
        libusb_exit(raw);
        status = kZestOutOfMemory;
        return nullptr;
      }
    }
    status = kZestSuccess;
    return context;
  }

 private:
  libusb_context* context_;
};

struct DeviceList {
  libusb_device** devices = nullptr;
  ssize_t count = 0;

  ~DeviceList() {
    if (devices != nullptr) libusb_free_device_list(devices, 1);
  }
};

struct ConfigDescriptorFree {
  void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
struct HandleClose {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
struct TransferFree {
  void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
using ConfigDescriptorPtr = std::unique_ptr<libusb_config_descriptor, ConfigDescriptorFree>;
using HandlePtr = std::unique_ptr<libusb_device_handle, HandleClose>;
using TransferPtr = std::unique_ptr<libusb_transfer, TransferFree>;

// An interface claimed on a handle, released when this ends; the handle
// must outlive it.
class ClaimedInterface {
 public:
  ClaimedInterface(libusb_device_handle* handle, int number) : handle_(handle), number_(number) {}
  ~ClaimedInterface() {
    if (handle_ != nullptr) libusb_release_interface(handle_, number_);
  }
  ClaimedInterface(ClaimedInterface&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), number_(other.number_) {}
  ClaimedInterface(const ClaimedInterface&) = delete;
  ClaimedInterface& operator=(const ClaimedInterface&) = delete;
  ClaimedInterface& operator=(ClaimedInterface&&) = delete;

 private:
  libusb_device_handle* handle_;
  int number_;
};

// A device's place on the buses, as numbers: the bus, then the port at each
// hub from the root. Stable while the cable stays in the same socket.
std::vector<int> location_of(libusb_device* device) {
  std::vector<int> location{libusb_get_bus_number(device)};
  uint8_t ports[8];
  const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
  for (int i = 0; i < depth; ++i) location.push_back(ports[i]);
  return location;
}

// "bus-port.port...", the form Linux gives the device's sysfs name.
std::string path_of(const std::vector<int>& location) {
  std::string path = std::to_string(location[0]);
  for (size_t i = 1; i < location.size(); ++i) {
    path += i == 1 ? '-' : '.';
    path += std::to_string(location[i]);
  }
  return path;
}

bool has_ids(libusb_device* device, DeviceIds ids) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
  return descriptor.idVendor == ids.vendor && descriptor.idProduct == ids.product;
}

// The card's endpoints as alternate setting 0 of interface 0 describes them:
// the four bulk pipes at their fixed addresses and one interrupt pipe, five in
// all. Gives the interrupt pipe's address; nothing for any other device.
std::optional<uint8_t> interrupt_pipe_of(libusb_device* device) {
  libusb_config_descriptor* raw = nullptr;
  if (libusb_get_active_config_descriptor(device, &raw) != LIBUSB_SUCCESS) return std::nullopt;
  const ConfigDescriptorPtr config(raw);
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    if (interface.num_altsetting < 1) continue;
    const libusb_interface_descriptor& setting = interface.altsetting[0];
    if (setting.bInterfaceNumber != kInterfaceNumber || setting.bAlternateSetting != 0) continue;
    int pipes = 0;
    std::optional<uint8_t> interrupt_pipe;
    for (int e = 0; e < setting.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
      const int type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
      const uint8_t address = endpoint.bEndpointAddress;
      if (type == LIBUSB_TRANSFER_TYPE_BULK &&
          (address == kDataInPipe || address == kOutPipe2 || address == kInPipe3 || address == kConfigurationOutPipe)) {
        ++pipes;
      } else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
        interrupt_pipe = address;
        ++pipes;
      }
    }
    if (pipes == 5 && interrupt_pipe) return interrupt_pipe;
    return std::nullopt;
  }
  return std::nullopt;
}

void LIBUSB_CALL mark_completed(libusb_transfer* transfer) {
  // libusb reads the flag in whichever thread is waiting for it.
  std::atomic_ref<int>(*static_cast<int*>(transfer->user_data)).store(1, std::memory_order_release);
}

bool is_completed(int& completed) { return std::atomic_ref<int>(completed).load(std::memory_order_acquire) != 0; }

timeval timeval_of(std::chrono::steady_clock::duration remaining) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(remaining).count();
  timeval tv;
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1'000'000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1'000'000);
  return tv;
}

class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(std::shared_ptr<Context> context, HandlePtr handle, ClaimedInterface claim, uint8_t interrupt_pipe)
      : context_(std::move(context)),
        handle_(std::move(handle)),
        claim_(std::move(claim)),
        interrupt_pipe_(interrupt_pipe) {}

  uint32_t control_in(uint8_t request, uint16_t value, uint16_t index, uint8_t* reply, uint16_t length,
                      uint32_t timeout_ms) override {
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[LIBUSB_CONTROL_SETUP_SIZE + length]);
    TransferPtr transfer(libusb_alloc_transfer(0));
    if (!buffer || !transfer) return kZestOutOfMemory;
    libusb_fill_control_setup(buffer.get(), kVendorRequestIn, request, value, index, length);
    libusb_fill_control_transfer(transfer.get(), handle_.get(), buffer.get(), nullptr, nullptr, 0);
    const uint32_t status = submit_and_wait(transfer.get(), timeout_ms);
    if (status != kZestSuccess) return status;
    // A short reply is judged as the card's Windows driver judges it.
    if (transfer->actual_length != length) return kZestTimeout;
    std::memcpy(reply, libusb_control_transfer_get_data(transfer.get()), length);
    return kZestSuccess;
  }

  uint32_t transfer(uint8_t endpoint, uint8_t* buffer, uint32_t length, uint32_t timeout_ms, uint32_t& moved) override {
    moved = 0;
    const bool bulk =
        endpoint == kDataInPipe || endpoint == kOutPipe2 || endpoint == kInPipe3 || endpoint == kConfigurationOutPipe;
    if ((!bulk && endpoint != interrupt_pipe_) || length > INT_MAX) return kZestInternalError;
    TransferPtr transfer(libusb_alloc_transfer(0));
    if (!transfer) return kZestOutOfMemory;
    if (bulk) {
      libusb_fill_bulk_transfer(transfer.get(), handle_.get(), endpoint, buffer, static_cast<int>(length), nullptr,
                                nullptr, 0);
    } else {
      libusb_fill_interrupt_transfer(transfer.get(), handle_.get(), endpoint, buffer, static_cast<int>(length), nullptr,
                                     nullptr, 0);
    }
    const uint32_t status = submit_and_wait(transfer.get(), timeout_ms);
    if (transfer->actual_length > 0) moved = static_cast<uint32_t>(transfer->actual_length);
    return status;
  }

  // The transfers' owners await their ends; this only asks for them.
  uint32_t abort_pipe(uint8_t endpoint) override {
    std::lock_guard lock(mutex_);
    for (libusb_transfer* transfer : in_flight_) {
      if (transfer->endpoint == endpoint) libusb_cancel_transfer(transfer);
    }
    return kZestSuccess;
  }

  // Nothing to discard: usbfs and libusb keep no data of a pipe beyond the
  // transfers submitted, unlike WinUSB's pipe buffering that its flush empties.
  // libusb_clear_halt is no stand-in: it sends CLEAR_FEATURE to the device and
  // resets the pipe's data toggle, which is a pipe reset, not a flush.
  uint32_t flush_pipe(uint8_t) override { return kZestSuccess; }

  void cancel_all() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (libusb_transfer* transfer : in_flight_) libusb_cancel_transfer(transfer);
  }

 private:
  // Runs one transfer to its end: completion, the deadline, or a cancel. Only
  // libusb's callback ends the wait, so the transfer is never left in flight.
  uint32_t submit_and_wait(libusb_transfer* transfer, uint32_t timeout_ms) {
    int completed = 0;
    transfer->callback = mark_completed;
    transfer->user_data = &completed;
    transfer->timeout = 0;  // the deadline is ours, so that a time-out and a cancel take the same road
    {
      // Under the lock so that a cancel_all cannot fall between its check and
      // the transfer's entry in the list.
      std::lock_guard lock(mutex_);
      if (cancelled_) return kZestInternalError;
      try {
        in_flight_.push_back(transfer);
      } catch (const std::bad_alloc&) {
        return kZestOutOfMemory;
      }
      const int error = libusb_submit_transfer(transfer);
      if (error != LIBUSB_SUCCESS) {
        in_flight_.pop_back();
        return status_from_libusb(error);
      }
    }
    libusb_context* context = context_->get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    while (!is_completed(completed)) {
      const auto remaining = deadline - std::chrono::steady_clock::now();
      if (remaining <= std::chrono::steady_clock::duration::zero()) {
        timed_out = true;
        libusb_cancel_transfer(transfer);
        break;
      }
      timeval tv = timeval_of(remaining);
      const int error = libusb_handle_events_timeout_completed(context, &tv, &completed);
      if (error != LIBUSB_SUCCESS && error != LIBUSB_ERROR_INTERRUPTED) {
        libusb_cancel_transfer(transfer);
        break;
      }
    }
    // A cancelled transfer always comes back through its callback.
    while (!is_completed(completed)) libusb_handle_events_completed(context, &completed);
    {
      std::lock_guard lock(mutex_);
      in_flight_.erase(std::find(in_flight_.begin(), in_flight_.end(), transfer));
    }
    switch (transfer->status) {
      case LIBUSB_TRANSFER_COMPLETED: return kZestSuccess;
      case LIBUSB_TRANSFER_TIMED_OUT: return kZestTimeout;
      case LIBUSB_TRANSFER_CANCELLED: return timed_out ? kZestTimeout : kZestInternalError;
      default: return kZestInternalError;
    }
  }

  // Declared in this order so that the interface is released before the
  // handle closes, and the handle closes before the context may end.
  std::shared_ptr<Context> context_;
  HandlePtr handle_;
  ClaimedInterface claim_;
  const uint8_t interrupt_pipe_;

  std::mutex mutex_;
  bool cancelled_ = false;                   // guarded by mutex_
  std::vector<libusb_transfer*> in_flight_;  // guarded by mutex_
};

class LibusbBackend final : public UsbBackend {
 public:
  uint32_t list_devices(std::vector<std::string>& paths) override {
    paths.clear();
    uint32_t status;
    const auto context = Context::shared(status);
    if (!context) return status;
    DeviceList list;
    list.count = libusb_get_device_list(context->get(), &list.devices);
    if (list.count < 0) return status_from_libusb(static_cast<int>(list.count));
    const DeviceIds ids = configured_ids();
    try {
      std::vector<std::vector<int>> locations;
      for (ssize_t i = 0; i < list.count; ++i) {
        if (has_ids(list.devices[i], ids)) locations.push_back(location_of(list.devices[i]));
      }
      std::sort(locations.begin(), locations.end());
      for (const auto& location : locations) paths.push_back(path_of(location));
    } catch (const std::bad_alloc&) {
      paths.clear();
      return kZestOutOfMemory;
    }
    return kZestSuccess;
  }

  uint32_t open(const std::string& path, std::unique_ptr<UsbDevice>& device) override {
    device.reset();
    uint32_t status;
    auto context = Context::shared(status);
    if (!context) return status;
    DeviceList list;
    list.count = libusb_get_device_list(context->get(), &list.devices);
    if (list.count < 0) return status_from_libusb(static_cast<int>(list.count));
    const DeviceIds ids = configured_ids();
    libusb_device* found = nullptr;
    try {
      for (ssize_t i = 0; i < list.count && found == nullptr; ++i) {
        if (has_ids(list.devices[i], ids) && path_of(location_of(list.devices[i])) == path) found = list.devices[i];
      }
    } catch (const std::bad_alloc&) {
      return kZestOutOfMemory;
    }
    if (found == nullptr) return kZestFileNotFound;

    libusb_device_handle* raw = nullptr;
    int error = libusb_open(found, &raw);
    if (error == LIBUSB_ERROR_NO_MEM) return kZestOutOfMemory;
    if (error != LIBUSB_SUCCESS) return kZestFileNotFound;
    HandlePtr handle(raw);

    // Claiming the interface is what makes the opening exclusive here: usbfs
    // refuses a second claim from any other handle, in this process or another.
    error = libusb_claim_interface(handle.get(), kInterfaceNumber);
    switch (error) {
      case LIBUSB_SUCCESS: break;
      case LIBUSB_ERROR_BUSY:
      case LIBUSB_ERROR_ACCESS:
      case LIBUSB_ERROR_NO_DEVICE:
      case LIBUSB_ERROR_NOT_FOUND: return kZestFileNotFound;
      default: return status_from_libusb(error);
    }
    ClaimedInterface claim(handle.get(), kInterfaceNumber);
    const auto interrupt_pipe = interrupt_pipe_of(found);
    if (!interrupt_pipe) return kZestInternalError;
    // A failed allocation evaluates no argument, so the claim and the handle
    // are still ours to release.
    device.reset(new (std::nothrow)
                     LibusbDevice(std::move(context), std::move(handle), std::move(claim), *interrupt_pipe));
    return device ? kZestSuccess : kZestOutOfMemory;
  }
};

}  // namespace

UsbBackend& system_usb_backend() {
  static LibusbBackend backend;
  return backend;
}

}  // namespace tyvo::zest
