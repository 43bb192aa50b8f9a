#include "SharedStream.h"

namespace vantle {
namespace {

const uint8_t kZeros[kBlockDataBytes] = {};

// Moves the library's offset to `at`, sparing the call where it stands there
// already (files are mostly read and written in sequence).
Status seekTo(SharedStream* stream, int32_t at) {
  if (stream->position == at) return 0;
  Status err = stream->call->StreamSeek(stream->handle, at, seekFromStart);
  stream->position = err == 0 ? at : -1;
  return err;
}

// The library's own size, after a call that failed part way.
void refreshSize(SharedStream* stream) {
  int32_t size = 0;
  Status err = 0;
  stream->call->StreamTell(stream->handle, &size, &err);
  if (err == 0) stream->size = size;
  stream->position = -1;
}

// `count` bytes at `at`, no further than one past the end; *put of them went
// in.
//
// A growth that ends on a block boundary makes the library add an empty
// block record past the data; where no record can be added (a full store, the
// largest stream) it reports the growth as failed although the data fit. A
// write that would end there leaves its last byte to a second write, which
// lands in the block just filled and adds no record.
Status writeWithin(SharedStream* stream, int32_t at, const uint8_t* data, int32_t count,
                   int32_t* put) {
  *put = 0;
  Status err = seekTo(stream, at);
  if (err != 0) return err;
  int32_t end = at + count;
  int32_t first =
      end > stream->size && end % kBlockDataBytes == 0 && count > 1 ? count - 1 : count;
  for (int32_t done = 0, part = first; done < count; done += part, part = count - done) {
    int32_t wrote = stream->call->StreamWrite(stream->handle, data + done, 1, part, &err);
    if (wrote > 0) *put = done + wrote;
    if (wrote > 0 && at + done + wrote > stream->size) stream->size = at + done + wrote;
    stream->position = err == 0 ? at + done + wrote : -1;
    if (err != 0 || wrote != part) {
      refreshSize(stream);
      sharedResetStatus(stream);
      return err != 0 ? err : fileErrNoMemory;
    }
  }
  return 0;
}

// Cut to `size`; on a failure the size is what the library holds.
Status cutTo(SharedStream* stream, int32_t size) {
  Status err = stream->call->StreamTruncate(stream->handle, size);
  stream->position = -1;  // a cut may move the offset
  if (err != 0) {
    refreshSize(stream);
    sharedResetStatus(stream);
    return err;
  }
  stream->size = size;
  return 0;
}

// Zeros up to `size`, a block's worth at a time; what a failure grew is cut
// off again, so that the stream is as it was (the failure's code is the one
// told).
Status growTo(SharedStream* stream, int32_t size) {
  int32_t before = stream->size;
  while (stream->size < size) {
    int32_t room = kBlockDataBytes - stream->size % kBlockDataBytes;
    int32_t chunk = size - stream->size < room ? size - stream->size : room;
    int32_t put = 0;
    Status err = writeWithin(stream, stream->size, kZeros, chunk, &put);
    if (err != 0) {
      if (stream->size > before) cutTo(stream, before);
      return err;
    }
  }
  return 0;
}

}  // namespace

Status sharedOpen(SharedStream* stream, const VantleEntries* call, const char* name,
                  uint32_t creator, uint32_t mode) {
  Status err = 0;
  StreamHandle handle = call->StreamOpen(name, 0, creator, mode, &err);
  if (handle == nullptr) return err != 0 ? err : fileErrCannotOpen;
  int32_t size = 0;
  call->StreamTell(handle, &size, &err);
  if (err != 0) {
    call->StreamClose(handle);
    return err;
  }
  stream->call = call;
  stream->handle = handle;
  stream->size = size;
  stream->position = 0;
  stream->writable = (mode & fileModeRead) == 0;
  return 0;
}

Status sharedClose(SharedStream* stream) {
  if (stream->handle == nullptr) return 0;
  Status err = stream->call->StreamClose(stream->handle);
  stream->handle = nullptr;
  stream->position = -1;
  return err;
}

Status sharedRead(SharedStream* stream, int32_t at, void* into, int32_t count, int32_t* got) {
  *got = 0;
  if (at >= stream->size || count <= 0) return 0;
  Status err = seekTo(stream, at);
  if (err != 0) return err;
  int32_t read = stream->call->StreamReadInto(stream->handle, into, 0, 0, 1, count, &err);
  if (read < 0) read = 0;
  *got = read;
  if (err == fileErrEndOfFile) {
    sharedResetStatus(stream);
    err = 0;
  }
  stream->position = err == 0 ? at + read : -1;
  return err;
}

Status sharedWrite(SharedStream* stream, int32_t at, const void* from, int32_t count,
                   int32_t* wrote) {
  int32_t put = 0;
  if (wrote != nullptr) *wrote = 0;
  if (at < 0 || count < 0 || count > kMaxStreamBytes - at) return fileErrBeyondBounds;
  int32_t before = stream->size;
  if (at > before) {
    Status err = growTo(stream, at);
    if (err != 0) return err;
  }
  if (count == 0) return 0;
  Status err = writeWithin(stream, at, static_cast<const uint8_t*>(from), count, &put);
  if (wrote != nullptr) *wrote = put;
  // Nothing of it went in: nor do the zeros before it.
  if (err != 0 && put == 0 && stream->size > before) cutTo(stream, before);
  return err;
}

Status sharedResize(SharedStream* stream, int32_t size) {
  if (size < 0 || size > kMaxStreamBytes) return fileErrBeyondBounds;
  if (size == stream->size) return 0;
  return size > stream->size ? growTo(stream, size) : cutTo(stream, size);
}

void sharedResetStatus(SharedStream* stream) {
  stream->call->StreamControl(fileOpResetStatus, stream->handle, nullptr, nullptr);
}

}  // namespace vantle
