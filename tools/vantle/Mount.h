// vantle mount: the streams of a store as files in a folder, through FUSE.
#ifndef VANTLE_CLI_MOUNT_H
#define VANTLE_CLI_MOUNT_H

#include "Arguments.h"

namespace vantle::cli {

const CommandSpec& mountCommand();

// Serves until the folder is unmounted; without -f it returns once the mount
// is ready and a process of its own serves it.
int runMount(const CommandLine& line, const GlobalOptions& options);

}  // namespace vantle::cli

#endif
