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
// Columns the text takes on a UTF-8 terminal.
size_t displayWidth(const std::string& text);

}  // namespace vantle::cli

#endif
