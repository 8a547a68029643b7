#!/usr/bin/env bash
# Cross-compiles the card driver (with its WinUSB transport) and the core
# parts that need neither TBB nor libcurl for 64-bit Windows, with warnings
# as errors, then links a small program against them. Proves the Windows
# platform code compiles and links; nothing here needs a Windows machine.
# When wine is installed the small program is also run (it lists the cards,
# which finds none under wine).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  apt-get install -y g++-mingw-w64-x86-64-posix
fi

build=build/mingw
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release \
  -DTYVO_DRIVER_ONLY=ON \
  -DTYVO_BUILD_MODULE=OFF \
  -DTYVO_WARNINGS_AS_ERRORS=ON
cmake --build "$build" --target tyvo_driver

# A program that uses the driver's entry points: every symbol must resolve
# against the Windows libraries alone.
cat > "$build/driver_smoke.cc" <<'SOURCE'
#include <cstdint>
#include <cstdio>

#include "zest/driver/zest_driver.h"

int main() {
  uint32_t count = 0;
  const uint32_t status = tyvo::zest::ZestSC3CountCards(&count, nullptr, 0, nullptr, 0, nullptr, 0);
  tyvo::zest::ZestHandle card = nullptr;
  const uint32_t open_status = tyvo::zest::ZestSC3OpenCard(0x12345678, &card);
  std::printf("count status 0x%x, cards %u, open status 0x%x\n", status, count, open_status);
  return status == 0 && open_status == 0x8004 ? 0 : 1;
}
SOURCE
x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Werror -O2 -I. \
  "$build/driver_smoke.cc" "$build/libtyvo_driver.a" -lshell32 -lole32 \
  -static -static-libgcc -static-libstdc++ -o "$build/driver_smoke.exe"
echo "built $build/libtyvo_driver.a and $build/driver_smoke.exe"

# Debian's wine64 package puts its loader outside PATH.
wine_program=$(command -v wine64 || command -v wine || { test -x /usr/lib/wine/wine64 && echo /usr/lib/wine/wine64; } || true)
if [[ -n "$wine_program" ]]; then
  # Under wine both system libraries load and no card is found: the listing
  # succeeds with none, and opening gives ILLEGAL_CARD_ID.
  WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all "$wine_program" "$build/driver_smoke.exe"
else
  echo "wine not installed: driver_smoke.exe not run"
fi
