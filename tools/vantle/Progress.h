// A progress bar for large transfers, on standard error and only when that is
// a terminal: bytes so far, rate and time left.
#ifndef VANTLE_CLI_PROGRESS_H
#define VANTLE_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vantle::cli {

// Transfers from this size on are large enough to show.
inline constexpr uint64_t kProgressThreshold = uint64_t{1} << 20;

class Progress {
 public:
  // `total` is unknown for a pipe; the bar then shows bytes and rate only.
  Progress(std::string label, std::optional<uint64_t> total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void advance(uint64_t bytes);
  // Clears the bar; the transfer is over.
  void finish();

 private:
  void draw(bool force);

  std::string label_;
  std::optional<uint64_t> total_;
  bool terminal_;
  bool shown_ = false;
  uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

// "1.5 MiB", "312 B".
std::string formatBytes(double bytes);

}  // namespace vantle::cli

#endif
