/* SPDX-License-Identifier: MIT */
// Read-only view of a 32-bit ELF file: just enough to ask what an object
// exports, imports, relocates and keeps writable.
#ifndef STRNCASE_TESTS_ELF_FILE_H
#define STRNCASE_TESTS_ELF_FILE_H

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ElfSymbol {
  std::string_view name;
  Elf32_Sym entry;

  unsigned binding() const { return ELF32_ST_BIND(entry.st_info); }
  unsigned type() const { return ELF32_ST_TYPE(entry.st_info); }
  unsigned visibility() const { return ELF32_ST_VISIBILITY(entry.st_other); }
  bool undefined() const { return entry.st_shndx == SHN_UNDEF; }
};

struct ElfRelocation {
  Elf32_Addr offset;    // within the section it applies to
  unsigned type;        // R_386_*
  unsigned symbol;      // index into the symbol table
  Elf32_Word applies_to;  // index of the section being patched
  Elf32_Sword addend;   // from the entry, or for SHT_REL the word in place
};

// The file is read whole; every access is bounds-checked and throws
// std::runtime_error on a truncated or malformed file, which GoogleTest
// reports as a failure of the test that asked.
class ElfFile {
 public:
  explicit ElfFile(const std::string &path);

  const Elf32_Ehdr &header() const { return header_; }
  const std::vector<Elf32_Shdr> &sections() const { return sections_; }
  std::string_view section_name(const Elf32_Shdr &section) const;
  std::optional<Elf32_Shdr> find_section(std::string_view name) const;

  // The static symbol table, without the null entry at index 0.
  const std::vector<ElfSymbol> &symbols() const { return symbols_; }
  std::optional<ElfSymbol> find_symbol(std::string_view name) const;
  ElfSymbol symbol_at(unsigned index) const;

  // Entries of every SHT_REL and SHT_RELA section.
  std::vector<ElfRelocation> relocations() const;

 private:
  template <typename T>
  T read(std::size_t offset) const;
  std::string_view string_at(const Elf32_Shdr &table, std::size_t offset) const;
  Elf32_Sword word_in_place(Elf32_Word section_index, Elf32_Addr offset) const;

  std::vector<unsigned char> bytes_;
  Elf32_Ehdr header_{};
  std::vector<Elf32_Shdr> sections_;
  std::vector<ElfSymbol> symbols_;
  std::vector<ElfSymbol> all_symbols_;  // indexed as relocations index them
};

#endif
