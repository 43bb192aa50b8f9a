/*
 * Turns a library error code into one line of text for people. A single constant table holds the
 * wording for each code, and the describing functions look a code up there, pick the general words
 * or those with the stream's name, and hand them to explainError, which adds the hint and, if
 * asked for, the code in parentheses. A code that is not in the table takes a separate path and is
 * reported by number. The one piece of mutable state is the flag set by showErrorCodes, read each
 * time a message is built, so it affects only later messages.
 */
#include "Errors.h"

#include <atomic>
#include <cstdio>

#include "Names.h"
#include "Vantle.h"

namespace vantle::cli {
namespace {

struct ErrorText {
  uint32_t code;
  const char* name;
  // Must not be null: the describing functions build a std::string from it.
  const char* words;       // about "the stream" the library was working on
  // Needs the {} whenever it is not null, as describeStreamError replaces it without checking that
  // it was found.
  const char* namedWords;  // the same with {} for the name, or null
  const char* advice;      // what to do, or null
};

// Every code the library gives, once.
constexpr ErrorText kErrors[] = {
    {fileErrNoMemory, "fileErrNoMemory", "the store has no room left", nullptr,
     "vantle rm makes room; --capacity sets its size"},
    {fileErrBadArgument, "fileErrBadArgument", "the library refused the call's arguments",
     nullptr, "a fault of vantle: --verbose shows the library's reports"},
    {fileErrDamaged, "fileErrDamaged", "the stream is damaged", "stream {} is damaged",
     "vantle verify shows where"},
    {fileErrNoSuchFile, "fileErrNoSuchFile", "there is no such stream",
     "there is no stream named {}", "vantle ls lists them"},
    {fileErrKindMismatch, "fileErrKindMismatch", "the stream has another type or creator",
     "stream {} has another type or creator", "vantle stat shows them"},
    {fileErrCannotReplace, "fileErrCannotReplace", "the database cannot be replaced",
     "database {} cannot be replaced", "vantle stat shows whether it is protected"},
    {fileErrCannotCreate, "fileErrCannotCreate", "the stream cannot be made in the store",
     "stream {} cannot be made in the store", nullptr},
    {fileErrCannotOpen, "fileErrCannotOpen", "the stream cannot be opened",
     "stream {} cannot be opened", "vantle verify checks it"},
    {fileErrBusy, "fileErrBusy", "the stream is in use by another opener",
     "stream {} is in use by another opener", "try again once it is closed"},
    {fileErrWriteProtected, "fileErrWriteProtected", "the stream is write-protected",
     "stream {} is write-protected", "vantle stat shows its attributes"},
    {fileErrBadDescriptor, "fileErrBadDescriptor", "the library lost track of the open stream",
     nullptr, "a fault of vantle: --verbose shows the library's reports"},
    {fileErrCannotClose, "fileErrCannotClose", "the stream could not be closed and saved",
     "stream {} could not be closed and saved", "what was written to it is not saved"},
    {fileErrBeyondBounds, "fileErrBeyondBounds", "the position is outside the stream", nullptr,
     nullptr},
    {fileErrNotPermitted, "fileErrNotPermitted", "the library does not allow this", nullptr,
     nullptr},
    {fileErrIOFailure, "fileErrIOFailure", "the store could not be read or written", nullptr,
     "vantle verify checks it"},
    {fileErrEndOfFile, "fileErrEndOfFile", "the stream ends sooner than its size says",
     "stream {} ends sooner than its size says", "vantle verify checks it"},
    {fileErrNotAStream, "fileErrNotAStream", "the database is not a stream",
     "{} is a database of another kind, not a stream", nullptr},
};

// Null for a code outside the table, 0 included; callers test for it before using the entry.
const ErrorText* find(uint32_t code) {
  for (const ErrorText& error : kErrors)
    if (error.code == code) return &error;
  return nullptr;
}

// Atomic, so one thread may set it while others build messages.
std::atomic<bool> gShowCodes{false};

// Falls back to eight hex digits for a code without a name: 26 gives "0x0000001A", well within the
// buffer.
std::string codeText(uint32_t code) {
  if (const char* name = errorName(code)) return name;
  char text[32];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace

// The name is a string literal, so the pointer stays valid and the caller must not free it.
const char* errorName(uint32_t code) {
  const ErrorText* error = find(code);
  return error != nullptr ? error->name : nullptr;
}

void showErrorCodes(bool show) { gShowCodes = show; }

std::string explainError(const std::string& words, const char* advice, uint32_t code) {
  std::string note = advice != nullptr ? advice : "";
  // The separator goes in only after a hint. With codes shown and no hint, fileErrNotPermitted
  // gives "the library does not allow this (fileErrNotPermitted)"; with codes off, the note stays
  // empty and no parentheses appear.
  if (code != 0 && gShowCodes) note += (note.empty() ? "" : "; ") + codeText(code);
  return note.empty() ? words : words + " (" + note + ")";
}

std::string describeError(uint32_t code) {
  const ErrorText* error = find(code);
  // A code the library is not known to give is worth its number always.
  if (error == nullptr) return "the library failed with code " + codeText(code);
  return explainError(error->words, error->advice, code);
}

std::string describeStreamError(uint32_t code, const std::string& name, const char* advice) {
  const ErrorText* error = find(code);
  // For an unknown code both the name and the caller's advice are dropped.
  if (error == nullptr) return describeError(code);
  std::string words = error->words;
  if (error->namedWords != nullptr) {
    words = error->namedWords;
    // Only the first {} is replaced, so braces within the stream's own name are left as they are.
    words.replace(words.find("{}"), 2, nameInWords(name));
  }
  return explainError(words, advice, code);
}

std::string describeStreamError(uint32_t code, const std::string& name) {
  const ErrorText* error = find(code);
  // An unknown code passes null advice here, which does no harm: the overload called looks the
  // code up again and goes to describeError.
  return describeStreamError(code, name, error != nullptr ? error->advice : nullptr);
}

}  // namespace vantle::cli
