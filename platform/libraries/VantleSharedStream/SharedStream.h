// A stream as a file is used: bytes read and written at an offset, gaps and
// growth read as zeros, the size known without asking. One per open stream,
// shared by every user of that stream in the process (the mount's files, the
// SQLite VFS's connections, the command's truncate), over the module's
// dispatch table as any application calls it. Freestanding like the module:
// no C or C++ library.
#ifndef VANTLE_SHARED_STREAM_H
#define VANTLE_SHARED_STREAM_H

#include <stdint.h>

#include "Vantle.h"
#include "VantleLayout.h"

namespace vantle {

struct SharedStream {
  const VantleEntries* call = nullptr;
  StreamHandle handle = nullptr;
  int32_t size = 0;       // as the library last said, or as the calls here left it
  int32_t position = -1;  // the library's offset; -1 where not known
  bool writable = false;
};

// Opens `name` (`creator` and `mode` as StreamOpen takes them); 0 or the
// library's code, with the stream as it was.
Status sharedOpen(SharedStream* stream, const VantleEntries* call, const char* name,
                  uint32_t creator, uint32_t mode);
// Closes it (which saves what was written, where the host saves at a close).
Status sharedClose(SharedStream* stream);
// Up to `count` bytes at `at` into `into`; *got of them (fewer at the end).
Status sharedRead(SharedStream* stream, int32_t at, void* into, int32_t count, int32_t* got);
// `count` bytes at `at`; a gap before `at` reads as zeros. *wrote (where
// given) is how many of them went in, also on a failure, after which the size
// is what the library holds. Where none went in, nor did the zeros before
// them: the stream is as it was.
Status sharedWrite(SharedStream* stream, int32_t at, const void* from, int32_t count,
                   int32_t* wrote = nullptr);
// Cut to `size`, or grown to it with zeros (the library leaves grown bytes
// undefined). A growth that fails leaves the stream as it was.
Status sharedResize(SharedStream* stream, int32_t size);
// Clears the stream's failure bits, so that a later query tells of later calls.
void sharedResetStatus(SharedStream* stream);

}  // namespace vantle

#endif
