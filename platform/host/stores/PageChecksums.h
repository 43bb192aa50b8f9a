// An SQLite VFS over the system's own that keeps a checksum in the reserved
// bytes at the end of every page of a store file, written with each page and
// checked with each read of one, so that a changed byte anywhere in the
// catalogue (a row, an index, a page SQLite itself keeps) is a read that
// fails instead of a fact served wrong. Only files whose header says they
// have the store's page size and reserve are checked.
#ifndef VANTLE_HOST_PAGE_CHECKSUMS_H
#define VANTLE_HOST_PAGE_CHECKSUMS_H

#include <cstdint>
#include <string>

namespace vantle::host {

// The VFS's name, registered (not as the default) on the first call.
// Null when SQLite could not register it.
const char* checkedVfsName();

// The page that failed its checksum last in this process, 0 when none did.
uint32_t lastDamagedPage();

}  // namespace vantle::host

#endif
