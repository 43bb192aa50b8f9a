// The desktop's side of the "vantle" VFS: the clock, random bytes and sleep
// of SQLite's own default VFS, handed in as the core's callbacks.
#ifndef VANTLE_VFS_DESKTOP_H
#define VANTLE_VFS_DESKTOP_H

#include "VantleVfs.h"

namespace vantle::vfs {

// A configuration over `dispatch` whose callbacks use the VFS that is SQLite's
// default when this is called (so call it before registering "vantle" as the
// default). The store's callbacks are the caller's to set.
VantleVfsConfig desktopConfig(void* const* dispatch, uint32_t creator);

}  // namespace vantle::vfs

#endif
