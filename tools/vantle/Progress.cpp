/*
 * Keeps one status line on standard error up to date while bytes are moved. Each advance adds to
 * the running count and tries to draw; draw returns early when there is no terminal, the transfer
 * is small or the last redraw is too recent. finish wipes the line and also runs from the
 * destructor, so a bar does not outlive its object.
 */
#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vantle::cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

int terminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Rounds to the nearest second: 75.4 gives 1:15 and 3725 gives 1:02:05.
std::string formatDuration(double seconds) {
  long total = static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

}  // namespace

std::string formatBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB"};
  size_t unit = 0;
  // Stops at the last unit, so 2 TiB reads as 2048.0 GiB.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f %s", bytes, kUnits[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  return text;
}

Progress::Progress(std::string label, std::optional<uint64_t> total)
    : label_(std::move(label)),
      total_(total),
      terminal_(isatty(STDERR_FILENO) == 1),
      start_(Clock::now()),
      lastDraw_(start_) {}

Progress::~Progress() { finish(); }

void Progress::advance(uint64_t bytes) {
  done_ += bytes;
  draw(false);
}

void Progress::draw(bool force) {
  if (!terminal_) return;
  // A small transfer never shows; one of unknown size shows once it is large.
  if (!shown_ && (total_ ? *total_ : done_) < kProgressThreshold) return;
  Clock::time_point now = Clock::now();
  // The first draw is exempt from the interval, since lastDraw_ then still holds the start time.
  if (!force && shown_ && now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  shown_ = true;

  double elapsed = std::chrono::duration<double>(now - start_).count();
  // The average since construction, not the current speed, so the time left is an estimate from
  // the whole transfer.
  double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
  std::string numbers = formatBytes(static_cast<double>(done_));
  std::string rest;
  double fraction = 0;
  if (total_ && *total_ > 0) {
    // Capped because more bytes may arrive than were announced; a fraction above 1 would make the
    // count of blanks in the bar negative.
    fraction = std::min(1.0, static_cast<double>(done_) / static_cast<double>(*total_));
    numbers += " / " + formatBytes(static_cast<double>(*total_));
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3.0f%%", fraction * 100);
    rest = percent;
  }
  numbers += "  " + formatBytes(rate) + "/s";
  // The test done_ < *total_ also keeps the unsigned subtraction from wrapping.
  if (total_ && rate > 0 && done_ < *total_)
    numbers += "  " + formatDuration(static_cast<double>(*total_ - done_) / rate) + " left";

  std::string line = label_ + " ";
  if (total_) {
    int columns = terminalColumns();
    // Five of the 6 columns are the brackets and spaces added below; the sixth leaves the last
    // column free. With 80 columns and 50 taken by the texts, the bar gets 24.
    int width = columns - static_cast<int>(line.size() + rest.size() + numbers.size()) - 6;
    width = std::clamp(width, 0, 40);
    if (width >= 5) {
      int filled = static_cast<int>(fraction * width + 0.5);
      line += "[" + std::string(static_cast<size_t>(filled), '#') +
              std::string(static_cast<size_t>(width - filled), ' ') + "] ";
    }
    line += rest + "  ";
  }
  line += numbers;
  // The carriage return overwrites the old line in place, and the escape sequence erases what a
  // longer one left behind.
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
}

void Progress::finish() {
  if (!shown_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  // Clearing both flags makes a second call do nothing and stops later advances from drawing the
  // bar again.
  shown_ = false;
  terminal_ = false;
}

}  // namespace vantle::cli
