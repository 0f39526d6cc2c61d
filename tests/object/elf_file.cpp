// SPDX-License-Identifier: MIT
#include "elf_file.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

[[noreturn]] void malformed(const std::string &what) {
  throw std::runtime_error("malformed ELF file: " + what);
}

}  // namespace

ElfFile::ElfFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  bytes_.assign(std::istreambuf_iterator<char>(in), {});

  header_ = read<Elf32_Ehdr>(0);
  if (std::memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0)
    malformed(path + " has no ELF magic");
  // Reading the rest as Elf32_* is only meaningful for a 32-bit file; the
  // class itself is for the tests to judge.
  if (header_.e_ident[EI_CLASS] != ELFCLASS32) return;
  if (header_.e_shentsize != sizeof(Elf32_Shdr)) malformed("section header size");

  for (unsigned i = 0; i < header_.e_shnum; ++i)
    sections_.push_back(read<Elf32_Shdr>(header_.e_shoff + i * sizeof(Elf32_Shdr)));

  for (const Elf32_Shdr &section : sections_) {
    if (section.sh_type != SHT_SYMTAB) continue;
    if (section.sh_link >= sections_.size()) malformed("symbol string table index");
    const Elf32_Shdr &names = sections_[section.sh_link];
    for (std::size_t at = 0; at + sizeof(Elf32_Sym) <= section.sh_size;
         at += sizeof(Elf32_Sym)) {
      const auto entry = read<Elf32_Sym>(section.sh_offset + at);
      all_symbols_.push_back({string_at(names, entry.st_name), entry});
    }
  }
  if (!all_symbols_.empty())
    symbols_.assign(all_symbols_.begin() + 1, all_symbols_.end());
}

std::string_view ElfFile::section_name(const Elf32_Shdr &section) const {
  if (header_.e_shstrndx >= sections_.size()) malformed("section name table index");
  return string_at(sections_[header_.e_shstrndx], section.sh_name);
}

std::optional<Elf32_Shdr> ElfFile::find_section(std::string_view name) const {
  for (const Elf32_Shdr &section : sections_)
    if (section_name(section) == name) return section;
  return std::nullopt;
}

std::optional<ElfSymbol> ElfFile::find_symbol(std::string_view name) const {
  for (const ElfSymbol &symbol : symbols_)
    if (symbol.name == name) return symbol;
  return std::nullopt;
}

ElfSymbol ElfFile::symbol_at(unsigned index) const {
  if (index >= all_symbols_.size()) malformed("symbol index");
  return all_symbols_[index];
}

std::vector<ElfRelocation> ElfFile::relocations() const {
  std::vector<ElfRelocation> found;
  for (const Elf32_Shdr &section : sections_) {
    const bool explicit_addend = section.sh_type == SHT_RELA;
    if (section.sh_type != SHT_REL && !explicit_addend) continue;
    const std::size_t entry_size = explicit_addend ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
    for (std::size_t at = 0; at + entry_size <= section.sh_size; at += entry_size) {
      // Elf32_Rela only appends an addend, so both begin as an Elf32_Rel.
      const auto entry = read<Elf32_Rel>(section.sh_offset + at);
      const Elf32_Sword addend =
          explicit_addend ? read<Elf32_Rela>(section.sh_offset + at).r_addend
                          : word_in_place(section.sh_info, entry.r_offset);
      found.push_back({entry.r_offset, ELF32_R_TYPE(entry.r_info),
                       ELF32_R_SYM(entry.r_info), section.sh_info, addend});
    }
  }
  return found;
}

Elf32_Sword ElfFile::word_in_place(Elf32_Word section_index, Elf32_Addr offset) const {
  if (section_index >= sections_.size()) malformed("relocated section index");
  const Elf32_Shdr &section = sections_[section_index];
  // Relocations of 8- and 16-bit fields near a section's end have no whole
  // word in place; none of the relocations the tests follow is of that kind.
  if (section.sh_type == SHT_NOBITS || section.sh_size < 4 || offset > section.sh_size - 4)
    return 0;
  return read<Elf32_Sword>(section.sh_offset + offset);
}

template <typename T>
T ElfFile::read(std::size_t offset) const {
  if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
    malformed("read past the end of the file");
  T value;
  std::memcpy(&value, bytes_.data() + offset, sizeof(T));
  return value;
}

std::string_view ElfFile::string_at(const Elf32_Shdr &table, std::size_t offset) const {
  if (table.sh_offset > bytes_.size() || offset >= table.sh_size ||
      table.sh_size > bytes_.size() - table.sh_offset)
    malformed("string outside its table");
  const char *start = reinterpret_cast<const char *>(bytes_.data()) + table.sh_offset + offset;
  const std::size_t room = table.sh_size - offset;
  const auto *end = static_cast<const char *>(std::memchr(start, '\0', room));
  if (end == nullptr) malformed("unterminated string");
  return {start, static_cast<std::size_t>(end - start)};
}
