// System services: the running application, the error reporter and the
// stored byte order.
#include <bit>
#include <cstdio>

#include "Host.h"

namespace vantle::host {
namespace {

// Stored data is big-endian whatever the host's own order.
uint32_t swapToStored(uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(value);
  return value;
}

}  // namespace

Status Host::SysRunningAppDatabase(HostDbId* idP) {
  if (idP == nullptr) return fail(hostErrBadArgument);
  *idP = runningApp;
  return 0;
}

void Host::ErrReportAt(const char* file, uint32_t line, const char* message) {
  Report report{file != nullptr ? file : "", line, message != nullptr ? message : ""};
  if (file == nullptr || message == nullptr) hostFault("ErrReportAt: null file or message");
  if (printReports)
    std::fprintf(stderr, "%s:%u: %s\n", report.file.c_str(), static_cast<unsigned>(line),
                 report.message.c_str());
  reports.push_back(std::move(report));
}

uint32_t Host::ToStoredOrder32(uint32_t value) { return swapToStored(value); }
uint32_t Host::FromStoredOrder32(uint32_t value) { return swapToStored(value); }

}  // namespace vantle::host
