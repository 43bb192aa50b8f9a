// Descriptor checks, the call frame's bookkeeping and StreamTell.
#include "VantleInternal.h"

// Only a null pointer or a wrong signature makes the result an error; the faults in dbRef, sizes,
// offset and flags are reported but still give 0, so a caller that tests the status carries on.
Status PrvCheckDescriptorInFull(const FileDescriptor* stream) {
  if (stream == nullptr) {
    PRV_REPORT(kMsgNullFileDescriptor);
    return fileErrBadDescriptor;
  }
  bool badSignature = stream->signature != kFileSignature;
  if (badSignature) PRV_REPORT(kMsgBadSignature);
  if (stream->dbRef == nullptr) PRV_REPORT(kMsgNullDmOpenRef);
  // 4096 x blockCount is formed in 64 bits: a damaged count must not overflow.
  if (stream->fileSize < 0 ||
      static_cast<int64_t>(stream->fileSize) >
          static_cast<int64_t>(kBlockDataBytes) * stream->blockCount)
    PRV_REPORT(kMsgInvalidFileSize);
  // An offset equal to fileSize is valid: it is the end of the file, where PrvTruncateFile leaves
  // a position that lay past the cut.
  if (stream->curOffset < 0 || stream->curOffset > stream->fileSize)
    PRV_REPORT(kMsgInvalidFileOffset);
  if ((stream->stateFlags & ~stateValidMask) != 0) PRV_REPORT(kMsgInvalidStateFlags);
  return badSignature ? fileErrBadDescriptor : 0;
}

// The descriptor comes back only with status 0, so a null result means refusal even when errP is
// null.
FileDescriptor* PrvValidateStream(StreamHandle stream, Status* errP) {
  if (stream == nullptr) PRV_REPORT(kMsgNullStream);
  if (errP == nullptr) PRV_REPORT(kMsgNullErrPtr);
  if (stream == nullptr) {
    if (errP != nullptr) *errP = fileErrBadDescriptor;
    return nullptr;
  }
  Status code = PrvValidateDescriptor(stream);
  if (errP != nullptr) *errP = code;
  return code == 0 ? stream : nullptr;
}

// A status of 0 is stored too and wipes the earlier error: StreamControl's last-error query
// answers with lastError, then clears it through here.
void PrvSetLastError(FileDescriptor* stream, const Status* errP) {
  PrvValidateDescriptor(stream);
  if (stream != nullptr && errP != nullptr) stream->lastError = *errP;
}

int32_t StreamTell(StreamHandle stream, int32_t* fileSizeP, Status* errP) {
  Status code = 0;
  int32_t offset = -1;
  int32_t size = -1;
  FileDescriptor* descriptor = PrvValidateStream(stream, &code);
  if (code == 0) {
    offset = descriptor->curOffset;
    size = descriptor->fileSize;
  }
  // The descriptor is null after a refusal, so nothing is written through a bad handle, and offset
  // and size both stay -1.
  if (descriptor != nullptr) PrvSetLastError(descriptor, &code);
  if (fileSizeP != nullptr) *fileSizeP = size;
  if (errP != nullptr) *errP = code;
  return offset;
}
