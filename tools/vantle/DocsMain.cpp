// Writes the manual page and the bash completion of vantle at build time:
// vantle-docs MAN_FILE COMPLETION_FILE
#include <cstdio>
#include <fstream>

#include "Docs.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vantle-docs MAN_FILE COMPLETION_FILE\n");
    return 2;
  }
  std::ofstream man(argv[1], std::ios::binary);
  man << vantle::cli::manPage(VANTLE_VERSION);
  std::ofstream completion(argv[2], std::ios::binary);
  completion << vantle::cli::bashCompletion();
  man.close();
  completion.close();
  if (!man || !completion) {
    std::fprintf(stderr, "vantle-docs: cannot write %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
