#include "experiments/pending_file.h"

namespace tyvo {

Result<PendingFile, std::string> PendingFile::create(const std::string& path) {
  auto file = OutputFile::create(path);
  if (!file) return Err(std::move(file).error());
  PendingFile pending(std::move(file).value());
  pending.pending_.reserve(kFlushThreshold + 64 * 1024);
  return pending;
}

void PendingFile::flush() {
  if (!failure_ && !pending_.empty()) {
    if (auto written = file_.write(pending_.data(), pending_.size()); !written) failure_ = written.error();
  }
  pending_.clear();
}

}  // namespace tyvo
