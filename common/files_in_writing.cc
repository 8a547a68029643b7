#include "common/files_in_writing.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tyvo {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};

Registry& registry() {
  static auto* instance = new Registry();  // never destroyed: acquisition threads may outlive exit
  return *instance;
}

bool marked_in_this_process(const std::filesystem::path& path) {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  // The same file may be named two ways (a relative path, a link): compared as files.
  return std::any_of(state.paths.begin(), state.paths.end(), [&](const std::filesystem::path& marked) {
    std::error_code error;
    return marked == path || std::filesystem::equivalent(marked, path, error);
  });
}

enum class LockKind { Shared, ExclusiveProbe };

#ifdef _WIN32
using NativeHandle = HANDLE;
const NativeHandle kNoHandle = INVALID_HANDLE_VALUE;

// Windows' byte-range locks are mandatory, so the lock covers one byte far
// past any real end of file: readers of the data are never blocked by it.
constexpr DWORD kLockOffsetHigh = 0x40000000;

NativeHandle open_for_lock(const std::filesystem::path& path) {
  // Every sharing mode: the mark must not stop writers, readers or a move.
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void close_handle(NativeHandle handle) { CloseHandle(handle); }

// True when the lock was taken; `held_elsewhere` tells a refusal from a
// file system without locks.
bool take_lock(NativeHandle handle, LockKind kind, bool& held_elsewhere) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  const DWORD flags =
      kind == LockKind::Shared ? LOCKFILE_FAIL_IMMEDIATELY : (LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(handle, flags, 0, 1, 0, &at)) return true;
  held_elsewhere = GetLastError() == ERROR_LOCK_VIOLATION;
  return false;
}

void release_lock(NativeHandle handle) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(handle, 0, 1, 0, &at);
}
#else
using NativeHandle = int;
const NativeHandle kNoHandle = -1;

NativeHandle open_for_lock(const std::filesystem::path& path) {
  // O_NONBLOCK: a named pipe in a file's place must not hold the opening up.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

void close_handle(NativeHandle handle) { ::close(handle); }

// flock, not fcntl: its locks belong to the open file, so this process
// closing some other descriptor of the same file cannot drop them.
bool take_lock(NativeHandle handle, LockKind kind, bool& held_elsewhere) {
  const int operation = kind == LockKind::Shared ? LOCK_SH | LOCK_NB : LOCK_EX | LOCK_NB;
  int result;
  do {
    result = ::flock(handle, operation);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  held_elsewhere = errno == EWOULDBLOCK;
  return false;
}

void release_lock(NativeHandle handle) { ::flock(handle, LOCK_UN); }
#endif

}  // namespace

struct FileInWriting::LockHandle {
  NativeHandle handle;
};

FileInWriting::FileInWriting(std::filesystem::path path) : path_(std::move(path)) {
  {
    Registry& state = registry();
    std::lock_guard lock(state.mutex);
    state.paths.push_back(path_);
  }
  auto holder = std::make_unique<LockHandle>(LockHandle{kNoHandle});
  holder->handle = open_for_lock(path_);
  if (holder->handle == kNoHandle) return;
  bool held_elsewhere = false;
  if (!take_lock(holder->handle, LockKind::Shared, held_elsewhere)) {
    close_handle(holder->handle);
    return;
  }
  lock_ = std::move(holder);
}

FileInWriting::~FileInWriting() {
  if (lock_) close_handle(lock_->handle);  // closing drops the lock
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  const auto found = std::find(state.paths.begin(), state.paths.end(), path_);
  if (found != state.paths.end()) state.paths.erase(found);
}

bool is_being_written(const std::filesystem::path& path) {
  if (marked_in_this_process(path)) return true;
  // Another process's mark: an exclusive lock cannot be had while it holds
  // its shared one.
  const NativeHandle handle = open_for_lock(path);
  if (handle == kNoHandle) return false;
  bool held_elsewhere = false;
  if (take_lock(handle, LockKind::ExclusiveProbe, held_elsewhere)) release_lock(handle);
  close_handle(handle);
  return held_elsewhere;
}

}  // namespace tyvo
