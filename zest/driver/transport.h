#pragma once

// The one seam between the card driver's protocol logic (enumeration, the
// information memory, 16 MiB pieces, the configuration sequence, written once
// in the driver) and the system's USB access. Each backend lives in a file of
// its own and CMake picks one: WinUSB on Windows, libusb elsewhere, and the
// software model of the card for the tests.
//
// Every operation returns a driver status code (0 success, 0x8000 upward
// errors, as zest_driver.h lists them) and never throws.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tyvo::zest {

// An opened device, held exclusively: while open, no other opener (in this
// process or another) can open it, and enumeration does not count it.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // A vendor control request of type 0xC0 (device to host) reading `length`
  // bytes into `reply`; waits at most `timeout_ms`. A transfer still in
  // flight when the wait ends is cancelled and awaited before returning.
  virtual uint32_t control_in(uint8_t request, uint16_t value, uint16_t index, uint8_t* reply, uint16_t length,
                              uint32_t timeout_ms) = 0;

  // One bulk or interrupt transfer of at most 16 MiB on `endpoint` (bit 7
  // set: device to host). `moved` receives the bytes actually transferred,
  // which may be fewer than asked. Waits at most `timeout_ms` (TIMEOUT then,
  // with `moved` holding what arrived); a transfer in flight when the wait
  // ends is cancelled and awaited before returning.
  virtual uint32_t transfer(uint8_t endpoint, uint8_t* buffer, uint32_t length, uint32_t timeout_ms,
                            uint32_t& moved) = 0;

  // Abandons what is queued on a pipe, and discards what the host holds of it.
  virtual uint32_t abort_pipe(uint8_t endpoint) = 0;
  virtual uint32_t flush_pipe(uint8_t endpoint) = 0;

  // Makes any transfer in flight on any pipe end at once with an error; safe
  // from another thread while a transfer runs. Later transfers fail at once.
  virtual void cancel_all() = 0;
};

// What a backend can find: the devices of the card family present now.
class UsbBackend {
 public:
  virtual ~UsbBackend() = default;

  // The devices present, as opaque paths in a stable order. A status other
  // than success means the list cannot be obtained at all.
  virtual uint32_t list_devices(std::vector<std::string>& paths) = 0;

  // Opens one listed device exclusively, with its five pipes (bulk 0x82,
  // 0x02, 0x83, 0x03 and one interrupt pipe) checked.
  virtual uint32_t open(const std::string& path, std::unique_ptr<UsbDevice>& device) = 0;
};

// The backend this build was made with.
UsbBackend& system_usb_backend();

// The backend the driver talks through: the system's, unless a C++ test has
// installed another (the software model of the card). Nothing outside the
// tests installs one.
UsbBackend& usb_backend();
void install_usb_backend(UsbBackend* backend);  // nullptr restores the system's

}  // namespace tyvo::zest
