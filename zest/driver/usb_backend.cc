#include <atomic>

#include "zest/driver/transport.h"

namespace tyvo::zest {
namespace {

std::atomic<UsbBackend*> installed_backend{nullptr};

}  // namespace

UsbBackend& usb_backend() {
  if (UsbBackend* installed = installed_backend.load()) return *installed;
  return system_usb_backend();
}

void install_usb_backend(UsbBackend* backend) { installed_backend.store(backend); }

}  // namespace tyvo::zest
