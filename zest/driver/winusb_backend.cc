// The transport over WinUSB, for Windows.
//
// The device-setup library lists the card's device interfaces; each one is
// opened as a file for overlapped I/O and driven through WinUSB. Both
// libraries are loaded by name at first use and stay loaded, so the module
// needs no import library and loads on a machine without them (the listing
// then fails with INTERNAL_ERROR, which the enumeration reads as "no card").
//
// Every transfer is started asynchronously with an auto-reset event of its
// own and awaited by the calling thread up to the caller's time-out. A
// transfer still running when the wait ends (time-out, or cancel_all from
// another thread) is cancelled and its end awaited before the call returns,
// so no transfer outlives the caller's buffer.
//
// The declarations of the few WinUSB and device-setup types and functions
// used here are written out below from their documented layouts; the
// system's own headers for them are not needed.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "zest/driver/card_record.h"
#include "zest/driver/transport.h"
#include "zest/driver/zest_driver.h"

namespace tyvo::zest {
namespace {

// ---------------------------------------------------------------------------
// Declarations of the system interfaces.

using WinUsbInterfaceHandle = void*;
using DeviceInfoSet = void*;

struct UsbInterfaceDescriptor {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};
static_assert(sizeof(UsbInterfaceDescriptor) == 9);

enum UsbPipeType : int { kPipeControl = 0, kPipeIsochronous = 1, kPipeBulk = 2, kPipeInterrupt = 3 };

struct WinUsbPipeInformation {
  UsbPipeType PipeType;
  UCHAR PipeId;
  USHORT MaximumPacketSize;
  UCHAR Interval;
};
static_assert(sizeof(WinUsbPipeInformation) == 12);

#pragma pack(push, 1)
struct WinUsbSetupPacket {
  UCHAR RequestType;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Length;
};
#pragma pack(pop)
static_assert(sizeof(WinUsbSetupPacket) == 8);

struct DeviceInterfaceData {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};

// The fixed part of SP_DEVICE_INTERFACE_DETAIL_DATA_A: a DWORD size field
// followed by the NUL-terminated path. Its size field holds 8 on 64-bit
// Windows (the structure is padded) and 5 on 32-bit Windows (it is packed).
constexpr std::size_t kDetailPathOffset = sizeof(DWORD);
#ifdef _WIN64
constexpr DWORD kDetailSizeField = 8;
static_assert(sizeof(DeviceInterfaceData) == 32);
#else
constexpr DWORD kDetailSizeField = 5;
static_assert(sizeof(DeviceInterfaceData) == 28);
#endif

constexpr DWORD kDigcfDeviceInterface = 0x10;
constexpr ULONG kPipeTransferTimeout = 0x03;  // policy value: ULONG milliseconds, 0 waits for ever

constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorSemTimeout = 121;  // what WinUSB reports when a pipe's own time-out policy ends a transfer
constexpr DWORD kErrorNoMoreItems = 259;
constexpr DWORD kErrorIoPending = 997;
constexpr DWORD kErrorTimeout = 1460;

// {E2A894A2-F58E-44CD-A30D-488F6E80821F}: the card's device interface class.
constexpr GUID kCardInterfaceClass = {0xE2A894A2, 0xF58E, 0x44CD, {0xA3, 0x0D, 0x48, 0x8F, 0x6E, 0x80, 0x82, 0x1F}};

using SetupDiGetClassDevsAFn = DeviceInfoSet(WINAPI*)(const GUID*, const char*, HWND, DWORD);
using SetupDiEnumDeviceInterfacesFn = BOOL(WINAPI*)(DeviceInfoSet, void*, const GUID*, DWORD, DeviceInterfaceData*);
using SetupDiGetDeviceInterfaceDetailAFn = BOOL(WINAPI*)(DeviceInfoSet, DeviceInterfaceData*, void*, DWORD, DWORD*,
                                                         void*);
using SetupDiDestroyDeviceInfoListFn = BOOL(WINAPI*)(DeviceInfoSet);

using WinUsbInitializeFn = BOOL(WINAPI*)(HANDLE, WinUsbInterfaceHandle*);
using WinUsbFreeFn = BOOL(WINAPI*)(WinUsbInterfaceHandle);
using WinUsbGetAssociatedInterfaceFn = BOOL(WINAPI*)(WinUsbInterfaceHandle, UCHAR, WinUsbInterfaceHandle*);
using WinUsbQueryInterfaceSettingsFn = BOOL(WINAPI*)(WinUsbInterfaceHandle, UCHAR, UsbInterfaceDescriptor*);
using WinUsbQueryPipeFn = BOOL(WINAPI*)(WinUsbInterfaceHandle, UCHAR, UCHAR, WinUsbPipeInformation*);
using WinUsbSetPipePolicyFn = BOOL(WINAPI*)(WinUsbInterfaceHandle, UCHAR, ULONG, ULONG, void*);
using WinUsbControlTransferFn = BOOL(WINAPI*)(WinUsbInterfaceHandle, WinUsbSetupPacket, UCHAR*, ULONG, ULONG*,
                                              OVERLAPPED*);
using WinUsbPipeTransferFn = BOOL(WINAPI*)(WinUsbInterfaceHandle, UCHAR, UCHAR*, ULONG, ULONG*, OVERLAPPED*);
using WinUsbPipeFn = BOOL(WINAPI*)(WinUsbInterfaceHandle, UCHAR);
using WinUsbGetOverlappedResultFn = BOOL(WINAPI*)(WinUsbInterfaceHandle, OVERLAPPED*, DWORD*, BOOL);

struct SetupApi {
  SetupDiGetClassDevsAFn get_class_devs = nullptr;
  SetupDiEnumDeviceInterfacesFn enum_device_interfaces = nullptr;
  SetupDiGetDeviceInterfaceDetailAFn get_device_interface_detail = nullptr;
  SetupDiDestroyDeviceInfoListFn destroy_device_info_list = nullptr;
};

struct WinUsbApi {
  WinUsbInitializeFn initialize = nullptr;
  WinUsbQueryInterfaceSettingsFn query_interface_settings = nullptr;
  WinUsbGetAssociatedInterfaceFn get_associated_interface = nullptr;  // loaded, never called
  WinUsbQueryPipeFn query_pipe = nullptr;
  WinUsbSetPipePolicyFn set_pipe_policy = nullptr;
  WinUsbControlTransferFn control_transfer = nullptr;
  WinUsbPipeTransferFn read_pipe = nullptr;
  WinUsbPipeTransferFn write_pipe = nullptr;
  WinUsbPipeFn reset_pipe = nullptr;  // loaded, never called
  WinUsbPipeFn abort_pipe = nullptr;
  WinUsbPipeFn flush_pipe = nullptr;
  WinUsbGetOverlappedResultFn get_overlapped_result = nullptr;
  WinUsbFreeFn free = nullptr;
};

// Looks up one function; false (leaving `function` null) when it is missing.
template <class Function>
bool find_function(HMODULE library, const char* name, Function& function) {
  FARPROC found = GetProcAddress(library, name);
  if (found == nullptr) return false;
  // Through the generic function pointer type, which converts to any other
  // function pointer type without a cast-function-type warning.
  function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
  return true;
}

// The library stays loaded once every function was found; a failed loading
// is tried again at the next use.
class Loader {
 public:
  // Null when the setup library or one of its functions is missing.
  const SetupApi* setup_api() {
    if (setup_loaded_.load(std::memory_order_acquire)) return &setup_;
    std::lock_guard lock(mutex_);
    if (!setup_loaded_.load(std::memory_order_relaxed)) {
      HMODULE library = LoadLibraryA("setupapi.dll");
      if (library == nullptr) return nullptr;
      SetupApi api;
      const bool found = find_function(library, "SetupDiGetClassDevsA", api.get_class_devs) &&
                         find_function(library, "SetupDiEnumDeviceInterfaces", api.enum_device_interfaces) &&
                         find_function(library, "SetupDiGetDeviceInterfaceDetailA", api.get_device_interface_detail) &&
                         find_function(library, "SetupDiDestroyDeviceInfoList", api.destroy_device_info_list);
      if (!found) {
        FreeLibrary(library);
        return nullptr;
      }
      setup_ = api;
      setup_loaded_.store(true, std::memory_order_release);
    }
    return &setup_;
  }

  // Null when the WinUSB library or one of its functions is missing.
  const WinUsbApi* winusb_api() {
    if (winusb_loaded_.load(std::memory_order_acquire)) return &winusb_;
    std::lock_guard lock(mutex_);
    if (!winusb_loaded_.load(std::memory_order_relaxed)) {
      HMODULE library = LoadLibraryA("winusb.dll");
      if (library == nullptr) return nullptr;
      WinUsbApi api;
      const bool found = find_function(library, "WinUsb_Initialize", api.initialize) &&
                         find_function(library, "WinUsb_QueryInterfaceSettings", api.query_interface_settings) &&
                         find_function(library, "WinUsb_GetAssociatedInterface", api.get_associated_interface) &&
                         find_function(library, "WinUsb_QueryPipe", api.query_pipe) &&
                         find_function(library, "WinUsb_SetPipePolicy", api.set_pipe_policy) &&
                         find_function(library, "WinUsb_ControlTransfer", api.control_transfer) &&
                         find_function(library, "WinUsb_ReadPipe", api.read_pipe) &&
                         find_function(library, "WinUsb_WritePipe", api.write_pipe) &&
                         find_function(library, "WinUsb_ResetPipe", api.reset_pipe) &&
                         find_function(library, "WinUsb_AbortPipe", api.abort_pipe) &&
                         find_function(library, "WinUsb_FlushPipe", api.flush_pipe) &&
                         find_function(library, "WinUsb_GetOverlappedResult", api.get_overlapped_result) &&
                         find_function(library, "WinUsb_Free", api.free);
      if (!found) {
        FreeLibrary(library);
        return nullptr;
      }
      winusb_ = api;
      winusb_loaded_.store(true, std::memory_order_release);
    }
    return &winusb_;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> setup_loaded_{false};
  std::atomic<bool> winusb_loaded_{false};
  SetupApi setup_;
  WinUsbApi winusb_;
};

Loader& loader() {
  static Loader instance;
  return instance;
}

// ---------------------------------------------------------------------------
// Helpers.

// An event closed at the end of its scope.
class Event {
 public:
  Event() : handle_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}  // auto-reset, not signalled
  ~Event() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The status of a transfer whose completed result reports a failure.
uint32_t status_from_error(DWORD error) {
  // ERROR_IO_PENDING after a wait for completion, a cancel, or anything
  // else, is an internal error.
  return error == kErrorTimeout || error == kErrorSemTimeout ? kZestTimeout : kZestInternalError;
}

constexpr uint8_t kVendorRequestIn = 0xC0;  // device to host, vendor, device recipient
constexpr int kExpectedPipeCount = 5;

// ---------------------------------------------------------------------------
// An opened card.

class WinUsbDevice final : public UsbDevice {
 public:
  WinUsbDevice(const WinUsbApi& api, HANDLE file, WinUsbInterfaceHandle usb_interface, uint8_t interrupt_pipe)
      : api_(api),
        file_(file),
        interface_(usb_interface),
        pipes_{kDataInPipe, kOutPipe2, kInPipe3, kConfigurationOutPipe, interrupt_pipe} {
    // The bulk pipes were given the opening time-out; the interrupt pipe keeps WinUSB's default.
    for (std::size_t i = 0; i < 4; ++i) {
      pipe_timeouts_[i] = kOpeningTimeoutMs;
      timeout_known_[i] = true;
    }
  }

  ~WinUsbDevice() override {
    api_.free(interface_);
    CloseHandle(file_);
  }

  WinUsbDevice(const WinUsbDevice&) = delete;
  WinUsbDevice& operator=(const WinUsbDevice&) = delete;

  uint32_t control_in(uint8_t request, uint16_t value, uint16_t index, uint8_t* reply, uint16_t length,
                      uint32_t timeout_ms) override {
    Event event;
    if (event.get() == nullptr) return kZestInternalError;
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = event.get();
    const WinUsbSetupPacket setup{kVendorRequestIn, request, value, index, length};
    {
      // Started under the lock so that a cancel_all cannot fall between the
      // check and the start.
      std::lock_guard lock(mutex_);
      if (cancelled_) return kZestInternalError;
      if (!api_.control_transfer(interface_, setup, reply, length, nullptr, &overlapped) &&
          GetLastError() != kErrorIoPending) {
        return kZestInternalError;
      }
    }
    // A control request is cancelled through the device file.
    DWORD moved = 0;
    const uint32_t status = await(
        overlapped, timeout_ms, [&] { CancelIoEx(file_, &overlapped); }, moved);
    if (status != kZestSuccess) return status;
    return moved == length ? kZestSuccess : kZestTimeout;
  }

  uint32_t transfer(uint8_t endpoint, uint8_t* buffer, uint32_t length, uint32_t timeout_ms, uint32_t& moved) override {
    moved = 0;
    Event event;
    if (event.get() == nullptr) return kZestInternalError;
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = event.get();
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return kZestInternalError;
      apply_timeout(endpoint, timeout_ms);
      const WinUsbPipeTransferFn start = (endpoint & 0x80) != 0 ? api_.read_pipe : api_.write_pipe;
      if (!start(interface_, endpoint, buffer, length, nullptr, &overlapped) && GetLastError() != kErrorIoPending) {
        return kZestInternalError;
      }
    }
    // What arrived before a cancel still counts.
    DWORD done = 0;
    const uint32_t status = await(
        overlapped, timeout_ms, [&] { api_.abort_pipe(interface_, endpoint); }, done);
    moved = done;
    return status;
  }

  uint32_t abort_pipe(uint8_t endpoint) override {
    return api_.abort_pipe(interface_, endpoint) ? kZestSuccess : kZestInternalError;
  }

  uint32_t flush_pipe(uint8_t endpoint) override {
    return api_.flush_pipe(interface_, endpoint) ? kZestSuccess : kZestInternalError;
  }

  void cancel_all() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (uint8_t pipe : pipes_) api_.abort_pipe(interface_, pipe);
    CancelIoEx(file_, nullptr);  // control requests
  }

 private:
  // Waits for a started transfer (the event is already set when it finished
  // at once). When the wait ends first, `cancel` ends the transfer and its end
  // is awaited, so that it does not outlive the caller's buffer; a transfer
  // that finished at that very moment keeps its outcome.
  template <class Cancel>
  uint32_t await(OVERLAPPED& overlapped, uint32_t timeout_ms, Cancel cancel, DWORD& done) {
    const DWORD waited = WaitForSingleObject(overlapped.hEvent, timeout_ms);
    uint32_t wait_status = kZestSuccess;
    if (waited != WAIT_OBJECT_0) {
      cancel();
      wait_status = waited == WAIT_TIMEOUT ? kZestTimeout : kZestInternalError;
    }
    done = 0;
    if (api_.get_overlapped_result(interface_, &overlapped, &done, TRUE)) return kZestSuccess;
    const DWORD error = GetLastError();
    return wait_status != kZestSuccess ? wait_status : status_from_error(error);
  }

  // WinUSB ends a transfer on its own after the pipe's time-out policy; the
  // policy follows the caller's time-out so that the two agree. Called under
  // the lock. A failure to set it leaves the older policy, as a missed update
  // only makes WinUSB end a transfer at another moment than the wait.
  void apply_timeout(uint8_t endpoint, uint32_t timeout_ms) {
    const std::size_t slot = pipe_slot(endpoint);
    if (slot >= pipes_.size() || (timeout_known_[slot] && pipe_timeouts_[slot] == timeout_ms)) return;
    ULONG value = timeout_ms == INFINITE ? 0 : timeout_ms;
    if (api_.set_pipe_policy(interface_, endpoint, kPipeTransferTimeout, sizeof value, &value)) {
      pipe_timeouts_[slot] = timeout_ms;
      timeout_known_[slot] = true;
    }
  }

  std::size_t pipe_slot(uint8_t endpoint) const {
    for (std::size_t i = 0; i < pipes_.size(); ++i) {
      if (pipes_[i] == endpoint) return i;
    }
    return pipes_.size();
  }

  const WinUsbApi& api_;
  const HANDLE file_;
  const WinUsbInterfaceHandle interface_;
  const std::array<uint8_t, 5> pipes_;  // the four bulk pipes, then the interrupt pipe

  std::mutex mutex_;
  bool cancelled_ = false;  // guarded by mutex_
  // The time-out policy last set on each pipe of pipes_; guarded by mutex_.
  std::array<uint32_t, 5> pipe_timeouts_{};
  std::array<bool, 5> timeout_known_{};
};

// ---------------------------------------------------------------------------
// The backend.

class WinUsbBackend final : public UsbBackend {
 public:
  uint32_t list_devices(std::vector<std::string>& paths) override {
    paths.clear();
    const SetupApi* api = loader().setup_api();
    if (api == nullptr) return kZestInternalError;
    DeviceInfoSet list = api->get_class_devs(&kCardInterfaceClass, nullptr, nullptr, kDigcfDeviceInterface);
    if (list == INVALID_HANDLE_VALUE || list == nullptr) return kZestInternalError;
    uint32_t status = kZestSuccess;
    try {
      status = list_members(*api, list, paths);
    } catch (const std::bad_alloc&) {
      status = kZestOutOfMemory;
    }
    api->destroy_device_info_list(list);
    if (status != kZestSuccess) paths.clear();
    return status;
  }

  uint32_t open(const std::string& path, std::unique_ptr<UsbDevice>& device) override {
    device.reset();
    const WinUsbApi* api = loader().winusb_api();
    if (api == nullptr) return kZestInternalError;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kZestFileNotFound;
    WinUsbInterfaceHandle usb_interface = nullptr;
    if (!api->initialize(file, &usb_interface)) {
      CloseHandle(file);
      return kZestInternalError;
    }
    uint8_t interrupt_pipe = 0;
    if (!check_pipes(*api, usb_interface, interrupt_pipe)) {
      api->free(usb_interface);
      CloseHandle(file);
      return kZestInternalError;
    }
    device.reset(new (std::nothrow) WinUsbDevice(*api, file, usb_interface, interrupt_pipe));
    if (!device) {
      api->free(usb_interface);
      CloseHandle(file);
      return kZestOutOfMemory;
    }
    return kZestSuccess;
  }

 private:
  // Walks the list's members in order; the end of the list is the error
  // "no more items".
  static uint32_t list_members(const SetupApi& api, DeviceInfoSet list, std::vector<std::string>& paths) {
    for (DWORD member = 0;; ++member) {
      DeviceInterfaceData data;
      std::memset(&data, 0, sizeof data);
      data.cbSize = sizeof data;
      if (!api.enum_device_interfaces(list, nullptr, &kCardInterfaceClass, member, &data)) {
        // "No more items" ends the list; any other failure leaves it unreadable.
        return GetLastError() == kErrorNoMoreItems ? kZestSuccess : kZestInternalError;
      }
      // First the size the detail needs, from a call with a buffer too small.
      alignas(DWORD) unsigned char probe[9] = {};
      const DWORD size_field = kDetailSizeField;
      std::memcpy(probe, &size_field, sizeof size_field);
      DWORD needed = 0;
      if (api.get_device_interface_detail(list, &data, probe, sizeof probe, &needed, nullptr)) {
        // A path that fits in the probe is at most empty: nothing to open.
        continue;
      }
      if (GetLastError() != kErrorInsufficientBuffer) return kZestInternalError;
      if (needed <= kDetailPathOffset) continue;
      std::vector<DWORD> detail((needed + sizeof(DWORD) - 1) / sizeof(DWORD) + 1, 0);
      detail[0] = kDetailSizeField;
      if (!api.get_device_interface_detail(list, &data, detail.data(), needed, nullptr, nullptr)) continue;
      const char* path = reinterpret_cast<const char*>(detail.data()) + kDetailPathOffset;
      const std::size_t room = needed - kDetailPathOffset;
      const void* end = std::memchr(path, 0, room);
      paths.emplace_back(path, end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - path) : room);
    }
  }

  // Alternate setting 0 must carry the four bulk pipes and an interrupt pipe.
  static bool check_pipes(const WinUsbApi& api, WinUsbInterfaceHandle usb_interface, uint8_t& interrupt_pipe) {
    UsbInterfaceDescriptor descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    if (!api.query_interface_settings(usb_interface, 0, &descriptor)) return false;
    int count = 0;
    for (UCHAR index = 0; index < descriptor.bNumEndpoints; ++index) {
      WinUsbPipeInformation pipe;
      std::memset(&pipe, 0, sizeof pipe);
      if (!api.query_pipe(usb_interface, 0, index, &pipe)) return false;
      if (pipe.PipeType == kPipeBulk && (pipe.PipeId == kDataInPipe || pipe.PipeId == kOutPipe2 ||
                                         pipe.PipeId == kInPipe3 || pipe.PipeId == kConfigurationOutPipe)) {
        ULONG timeout = kOpeningTimeoutMs;
        api.set_pipe_policy(usb_interface, pipe.PipeId, kPipeTransferTimeout, sizeof timeout, &timeout);
        ++count;
      } else if (pipe.PipeType == kPipeInterrupt) {
        interrupt_pipe = pipe.PipeId;
        ++count;
      }
    }
    return count == kExpectedPipeCount;
  }
};

}  // namespace

UsbBackend& system_usb_backend() {
  static WinUsbBackend backend;
  return backend;
}

}  // namespace tyvo::zest
