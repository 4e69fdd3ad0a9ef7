// A small reader of ELF shared objects, 32- or 64-bit little-endian: the
// header's class and machine, the symbols the dynamic symbol table defines,
// the dynamic section's names (SONAME, NEEDED, RUNPATH, RPATH), the names
// of the sections that hold bytes in the file and the build id.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct ElfFile {
    bool is64 = false;
    std::uint16_t machine = 0;
    std::set<std::string> definedDynamicSymbols;  // global or weak, not undefined
    std::string soname;
    std::vector<std::string> needed;
    std::optional<std::string> runpath, rpath;    // nullopt: no such entry
    std::set<std::string> sections;               // with contents in the file (not SHT_NOBITS)
    std::string buildId;                          // in hex; empty without a GNU build-id note
    std::vector<std::uint8_t> bytes;              // the whole file
};

// nullopt when the file cannot be read or is not a well-formed ELF object.
std::optional<ElfFile> ReadElfFile(const std::string &path);
std::optional<ElfFile> ParseElfFile(std::vector<std::uint8_t> bytes);
