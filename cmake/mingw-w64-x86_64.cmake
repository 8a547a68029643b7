# Cross-compiling for 64-bit Windows with the MinGW-w64 GCC (the "posix"
# thread model, which carries std::thread and std::mutex).
#   cmake -S . -B build/mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TYVO_MINGW_PREFIX x86_64-w64-mingw32)
find_program(TYVO_MINGW_CXX NAMES ${TYVO_MINGW_PREFIX}-g++-posix ${TYVO_MINGW_PREFIX}-g++ REQUIRED)
find_program(TYVO_MINGW_CC NAMES ${TYVO_MINGW_PREFIX}-gcc-posix ${TYVO_MINGW_PREFIX}-gcc)
find_program(TYVO_MINGW_RC NAMES ${TYVO_MINGW_PREFIX}-windres)
set(CMAKE_CXX_COMPILER ${TYVO_MINGW_CXX})
if(TYVO_MINGW_CC)
  set(CMAKE_C_COMPILER ${TYVO_MINGW_CC})
endif()
if(TYVO_MINGW_RC)
  set(CMAKE_RC_COMPILER ${TYVO_MINGW_RC})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${TYVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run under wine when it is installed.
find_program(TYVO_WINE NAMES wine64 wine)
if(TYVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TYVO_WINE})
endif()
