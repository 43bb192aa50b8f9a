// Database names as a terminal shows them: quoted where a shell would need
// it, the way GNU ls quotes file names, and measured in columns.
#ifndef VANTLE_CLI_NAMES_H
#define VANTLE_CLI_NAMES_H

#include <cstddef>
#include <string>

namespace vantle::cli {

// The name as is when it is safe; else in single quotes, with control and
// undecodable bytes as $'\n' or $'\377'; a name whose only trouble is a single
// quote goes in double quotes.
std::string quoteName(const std::string& name);
// The name in a sentence: always quoted, so that where it ends is plain, in
// a form a shell takes back: 'notes', 'a b', "it's".
std::string nameInWords(const std::string& name);
// Whether the bytes are valid UTF-8 (JSON needs it).
bool isUtf8(const std::string& text);
// The text with every byte that starts no valid UTF-8 sequence replaced by
// U+FFFD, as a JSON string can hold it.
std::string replaceInvalidUtf8(const std::string& text);
// The bytes in lower-case hex, two digits each.
std::string hexBytes(const std::string& bytes);
// Columns the text takes on a UTF-8 terminal.
size_t displayWidth(const std::string& text);

}  // namespace vantle::cli

#endif
