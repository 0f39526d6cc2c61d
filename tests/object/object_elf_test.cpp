// SPDX-License-Identifier: MIT
// What the placed objects promise to the linker: one function under two names
// of the right binding, nothing imported but the map pointer, nothing that
// would need a writable page, an executable stack or a text relocation once
// linked into a PIE or shared library. The build's own check refuses such an
// object before it is placed; these tests read the placed file independently,
// from its ELF structures rather than a tool's printout, so that a fault in
// either check does not let a broken object through.

#include <elf.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "elf_file.h"

namespace {

bool has_flags(const Elf32_Shdr &section, Elf32_Word flags) {
  return (section.sh_flags & flags) == flags;
}

void expect_i386_relocatable(const ElfFile &elf) {
  EXPECT_EQ(elf.header().e_ident[EI_CLASS], ELFCLASS32);
  EXPECT_EQ(elf.header().e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(elf.header().e_machine, EM_386);
  EXPECT_EQ(elf.header().e_type, ET_REL);
}

class RoutineObject : public testing::Test {
 protected:
  ElfFile elf{STRNCASE_OBJECT_PATH};

  ElfSymbol symbol(const char *name) const {
    const auto found = elf.find_symbol(name);
    if (!found) ADD_FAILURE() << name << " is not in the symbol table";
    return found.value_or(ElfSymbol{});
  }
};

TEST_F(RoutineObject, IsA32BitI386RelocatableObject) { expect_i386_relocatable(elf); }

TEST_F(RoutineObject, ExportsTheEntryGloballyAndThePublicNameAsAWeakAliasOfIt) {
  const ElfSymbol entry = symbol("__strncasecmp");
  const ElfSymbol alias = symbol("strncasecmp");

  EXPECT_EQ(entry.binding(), STB_GLOBAL);
  EXPECT_EQ(entry.type(), STT_FUNC);
  EXPECT_FALSE(entry.undefined());
  EXPECT_EQ(entry.visibility(), STV_DEFAULT);
  EXPECT_NE(entry.entry.st_size, 0u);

  EXPECT_EQ(alias.binding(), STB_WEAK);
  EXPECT_EQ(alias.type(), STT_FUNC);
  EXPECT_EQ(alias.visibility(), STV_DEFAULT);
  // A second name for the same bytes, not a wrapper around them.
  EXPECT_EQ(alias.entry.st_shndx, entry.entry.st_shndx);
  EXPECT_EQ(alias.entry.st_value, entry.entry.st_value);
  EXPECT_EQ(alias.entry.st_size, entry.entry.st_size);
}

TEST_F(RoutineObject, ImportsTheMapPointerAndNothingElse) {
  // The GOT symbol is the linker's own, named by any PIC access to data.
  const std::set<std::string> allowed{"__ctype_tolower", "_GLOBAL_OFFSET_TABLE_"};
  std::set<std::string> imported;
  for (const ElfSymbol &symbol : elf.symbols())
    if (symbol.undefined() && !symbol.name.empty()) imported.emplace(symbol.name);

  EXPECT_EQ(imported.count("__ctype_tolower"), 1u);
  for (const std::string &name : imported)
    EXPECT_EQ(allowed.count(name), 1u) << "imports " << name;
}

TEST_F(RoutineObject, KeepsNoWritableOrZeroFilledData) {
  for (const Elf32_Shdr &section : elf.sections()) {
    const std::string_view name = elf.section_name(section);
    if (has_flags(section, SHF_ALLOC | SHF_WRITE)) {
      EXPECT_EQ(section.sh_size, 0u) << "writable section " << name;
    }
    if (section.sh_type == SHT_NOBITS) {
      EXPECT_EQ(section.sh_size, 0u) << "zero-filled section " << name;
    }
  }
}

TEST_F(RoutineObject, AsksForANonExecutableStack) {
  // Without the note the linker assumes the object needs an executable stack
  // and grants one to the whole program.
  const auto note = elf.find_section(".note.GNU-stack");
  ASSERT_TRUE(note.has_value());
  EXPECT_FALSE(has_flags(*note, SHF_EXECINSTR));
}

TEST_F(RoutineObject, HasNoAbsoluteRelocationsInCode) {
  // An absolute address patched into code has to be rewritten at load time
  // in a PIE or shared library: a text relocation.
  for (const ElfRelocation &relocation : elf.relocations()) {
    ASSERT_LT(relocation.applies_to, elf.sections().size());
    const Elf32_Shdr &patched = elf.sections()[relocation.applies_to];
    if (!has_flags(patched, SHF_EXECINSTR)) continue;
    EXPECT_NE(relocation.type, unsigned{R_386_32})
        << "R_386_32 against " << elf.symbol_at(relocation.symbol).name << " in "
        << elf.section_name(patched) << " at offset " << relocation.offset;
  }
}

class CLocaleObject : public testing::Test {
 protected:
  ElfFile elf{C_LOCALE_OBJECT_PATH};
};

TEST_F(CLocaleObject, IsA32BitI386RelocatableObject) { expect_i386_relocatable(elf); }

TEST_F(CLocaleObject, ExportsTheMapPointerAsAGlobalWord) {
  const auto pointer = elf.find_symbol("__ctype_tolower");
  ASSERT_TRUE(pointer.has_value());
  EXPECT_EQ(pointer->binding(), STB_GLOBAL);
  EXPECT_EQ(pointer->type(), STT_OBJECT);
  EXPECT_FALSE(pointer->undefined());
  EXPECT_EQ(pointer->entry.st_size, 4u);
}

TEST_F(CLocaleObject, PointsTheMapPointerAtAReadOnlyMap) {
  // The pointer's initial value is a relocation at the pointer's own place;
  // the symbol it names, plus the addend stored in place, is the map.
  const auto pointer = elf.find_symbol("__ctype_tolower");
  ASSERT_TRUE(pointer.has_value());
  ASSERT_LT(pointer->entry.st_shndx, elf.sections().size());

  int initialisers = 0;
  for (const ElfRelocation &relocation : elf.relocations()) {
    if (relocation.applies_to != pointer->entry.st_shndx ||
        relocation.offset != pointer->entry.st_value)
      continue;
    ++initialisers;
    EXPECT_EQ(relocation.type, unsigned{R_386_32});

    const ElfSymbol target = elf.symbol_at(relocation.symbol);
    ASSERT_LT(target.entry.st_shndx, elf.sections().size())
        << "the map is not in this object: " << target.name;
    const Elf32_Shdr &map_section = elf.sections()[target.entry.st_shndx];
    const std::string_view name = elf.section_name(map_section);
    EXPECT_TRUE(has_flags(map_section, SHF_ALLOC)) << name;
    EXPECT_FALSE(has_flags(map_section, SHF_WRITE)) << "the map is writable, in " << name;
    EXPECT_EQ(map_section.sh_type, unsigned{SHT_PROGBITS}) << name;

    const std::uint32_t map_start = target.entry.st_value + relocation.addend;
    EXPECT_LE(map_start + 256 * 4, map_section.sh_size)
        << "fewer than 256 entries after the map's start in " << name;
  }
  EXPECT_EQ(initialisers, 1) << "relocations initialising __ctype_tolower";
}

}  // namespace
