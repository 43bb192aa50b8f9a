/*
 * Turns a failed module search into a command-line Failure, and reads a module's build id straight
 * from its ELF bytes. The whole file is loaded into a string, its class byte picks the 32-bit or
 * 64-bit layout, and one template walks program headers and notes for both.
 */
#include "Module.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "Errors.h"
#include "ModuleFinder.h"

namespace vantle::cli {
namespace {

template <class T>
bool readAt(const std::string& file, size_t offset, T* value) {
  // Subtracting only after the offset is known to be within the file keeps the unsigned difference
  // from wrapping.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  // Copied, since an offset in the string need not be aligned for T.
  std::memcpy(value, file.data() + offset, sizeof(T));
  return true;
}

// The NT_GNU_BUILD_ID note among the program's notes.
template <class Ehdr, class Phdr, class Nhdr>
std::optional<std::string> buildId(const std::string& file) {
  Ehdr header;
  if (!readAt(file, 0, &header)) return std::nullopt;
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Phdr segment;
    if (!readAt(file, header.e_phoff + i * header.e_phentsize, &segment)) return std::nullopt;
    if (segment.p_type != PT_NOTE) continue;
    for (size_t at = segment.p_offset; at < segment.p_offset + segment.p_filesz;) {
      Nhdr note;
      // Ends only this segment; later ones are still searched.
      if (!readAt(file, at, &note)) break;
      size_t name = at + sizeof note;
      // Name and descriptor are padded to four bytes: a size of 5 takes 8.
      size_t desc = name + ((note.n_namesz + 3) & ~size_t{3});
      size_t next = desc + ((note.n_descsz + 3) & ~size_t{3});
      if (next > file.size()) break;
      // The four bytes compared include the terminating null.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(file.data() + name, "GNU", 4) == 0) {
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (size_t k = 0; k < note.n_descsz; ++k) {
          auto byte = static_cast<unsigned char>(file[desc + k]);
          hex += kHex[byte >> 4];
          hex += kHex[byte & 0xF];
        }
        return hex;
      }
      at = next;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string findModule() {
  try {
    return host::findModule();
  } catch (const host::ModuleNotFound& error) {
    throw Failure(std::string(error.what()) + ": give --module PATH or set " + host::kModuleVariable);
  }
}

std::optional<std::string> moduleBuildId(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that cannot be opened reads as empty and ends here.
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
    return std::nullopt;
  if (file[EI_CLASS] == ELFCLASS64) return buildId<Elf64_Ehdr, Elf64_Phdr, Elf64_Nhdr>(file);
  if (file[EI_CLASS] == ELFCLASS32) return buildId<Elf32_Ehdr, Elf32_Phdr, Elf32_Nhdr>(file);
  return std::nullopt;
}

}  // namespace vantle::cli
