#include "zest/driver/transport.h"
#include "zest/driver/zest_driver.h"

namespace tyvo::zest {
namespace {

// For builds without a USB access library: no device is ever present.
class NoUsbBackend final : public UsbBackend {
 public:
  uint32_t list_devices(std::vector<std::string>& paths) override {
    paths.clear();
    return kZestSuccess;
  }
  uint32_t open(const std::string&, std::unique_ptr<UsbDevice>& device) override {
    device.reset();
    return kZestIllegalCardId;
  }
};

}  // namespace

UsbBackend& system_usb_backend() {
  static NoUsbBackend backend;
  return backend;
}

}  // namespace tyvo::zest
