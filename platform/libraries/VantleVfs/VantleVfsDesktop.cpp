/*
 * Fills the core's callbacks by forwarding each one to an existing sqlite3_vfs, which travels as
 * the configuration's context pointer and is cast back on every call.
 */
#include "VantleVfsDesktop.h"

namespace vantle::vfs {
namespace {

sqlite3_vfs* base(void* context) { return static_cast<sqlite3_vfs*>(context); }

int currentTime(void* context, sqlite3_int64* milliseconds) {
  sqlite3_vfs* vfs = base(context);
  if (vfs->iVersion >= 2 && vfs->xCurrentTimeInt64 != nullptr)
    return vfs->xCurrentTimeInt64(vfs, milliseconds);
  // Version 1 gives the time in days, and a day has 86400000 milliseconds: 2.5 days become
  // 216000000.
  double days = 0;
  int rc = vfs->xCurrentTime(vfs, &days);
  *milliseconds = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

void randomness(void* context, int n, char* bytes) {
  sqlite3_vfs* vfs = base(context);
  vfs->xRandomness(vfs, n, bytes);
}

int sleepFor(void* context, int microseconds) {
  sqlite3_vfs* vfs = base(context);
  return vfs->xSleep(vfs, microseconds);
}

}  // namespace

VantleVfsConfig desktopConfig(void* const* dispatch, uint32_t creator) {
  // Registers SQLite's built-in VFSes, so that the lookup below finds one even before a connection
  // was opened.
  sqlite3_initialize();
  VantleVfsConfig config{};
  config.dispatch = dispatch;
  config.creator = creator;
  // Never "vantle" itself, should it be the default already.
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  // A context of "vantle" would make the callbacks call themselves without end.
  if (vfs != nullptr && sqlite3_stricmp(vfs->zName, VANTLE_VFS_NAME) == 0) vfs = sqlite3_vfs_find("unix");
  config.context = vfs;
  config.currentTime = currentTime;
  config.randomness = randomness;
  config.sleep = sleepFor;
  return config;
}

}  // namespace vantle::vfs
