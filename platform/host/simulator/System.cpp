// System services: the running application, the error reporter and the
// stored byte order.
#include <cstdio>

#include "Host.h"

namespace vantle::host {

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

// The stored-order conversions are in Host.h, where the service table folds
// them in.

}  // namespace vantle::host
