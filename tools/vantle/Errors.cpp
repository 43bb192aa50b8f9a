/*
 * Turns library error codes into text through one constant table, which both public functions
 * search with find. A code missing from the table is not an error here: errorName answers null and
 * describeError falls back to the number, so a new library code still gives a usable message until
 * it gets a row.
 */
#include "Errors.h"

#include <cstdio>

#include "Vantle.h"

namespace vantle::cli {
namespace {

// The strings are literals, so the pointers handed out by errorName stay valid for the whole run
// and must not be freed.
struct ErrorText {
  uint32_t code;
  const char* name;
  const char* words;
};

// Every code the library gives, once.
constexpr ErrorText kErrors[] = {
    {fileErrNoMemory, "fileErrNoMemory", "not enough memory or storage"},
    {fileErrBadArgument, "fileErrBadArgument", "bad argument"},
    {fileErrDamaged, "fileErrDamaged", "the stream is damaged"},
    {fileErrNoSuchFile, "fileErrNoSuchFile", "no such file"},
    {fileErrKindMismatch, "fileErrKindMismatch", "type or creator does not match"},
    {fileErrCannotReplace, "fileErrCannotReplace", "cannot replace the file"},
    {fileErrCannotCreate, "fileErrCannotCreate", "cannot create the file"},
    {fileErrCannotOpen, "fileErrCannotOpen", "cannot open the file"},
    {fileErrBusy, "fileErrBusy", "the file is busy"},
    {fileErrWriteProtected, "fileErrWriteProtected", "the file is write-protected"},
    {fileErrBadDescriptor, "fileErrBadDescriptor", "bad stream descriptor"},
    {fileErrCannotClose, "fileErrCannotClose", "cannot close the file"},
    {fileErrBeyondBounds, "fileErrBeyondBounds", "position out of bounds"},
    {fileErrNotPermitted, "fileErrNotPermitted", "operation not permitted"},
    {fileErrIOFailure, "fileErrIOFailure", "input/output failure"},
    {fileErrEndOfFile, "fileErrEndOfFile", "end of file"},
    {fileErrNotAStream, "fileErrNotAStream", "not a stream"},
};

// A linear search that stops at the first match; a second row with the same code would never be
// reached.
const ErrorText* find(uint32_t code) {
  for (const ErrorText& error : kErrors)
    if (error.code == code) return &error;
  return nullptr;
}

}  // namespace

const char* errorName(uint32_t code) {
  const ErrorText* error = find(code);
  return error != nullptr ? error->name : nullptr;
}

std::string describeError(uint32_t code) {
  if (const ErrorText* error = find(code))
    return std::string(error->words) + " (" + error->name + ")";
  // The longest text is "error 0x" and eight digits, 17 bytes with the terminating null, so 32 is
  // enough. Code 0x1F would read "error 0x0000001F".
  char text[32];
  std::snprintf(text, sizeof text, "error 0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace vantle::cli
