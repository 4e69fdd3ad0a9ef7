/*
 * Parses an ELF image held whole in memory and collects its names, defined symbols and build id.
 * Loading from a path only fetches the bytes; the parse then checks the identification bytes and
 * picks the 32- or 64-bit instantiation of one section walk. That walk hands note and dynamic
 * sections to their own readers. All of them share one ElfFile, reading from its bytes and writing
 * its other fields, so the bytes must be in place first. A failure in either of those readers ends
 * the parse with nullopt.
 */
#include "elf_file.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace {

// Copies instead of casting a pointer, because an offset taken from the file need not be aligned
// for T.
template <class T>
bool ReadAt(const std::vector<std::uint8_t> &b, std::uint64_t off, T &out) {
    // Written as a subtraction because off + sizeof(T) could wrap for a huge offset; the first
    // test keeps the subtraction from wrapping.
    if (off > b.size() || sizeof(T) > b.size() - off) return false;
    std::memcpy(&out, b.data() + off, sizeof(T));
    return true;
}

// The NUL-terminated string at `at` of a string table section.
template <class Shdr>
bool StringAt(const ElfFile &f, const Shdr &strings, std::uint64_t at, std::string &out) {
    std::uint64_t start = strings.sh_offset + at;
    if (at >= strings.sh_size || start >= f.bytes.size()) return false;
    const char *s = reinterpret_cast<const char *>(f.bytes.data() + start);
    // A string with no terminator is cut at the end of the file instead of being read past it.
    out.assign(s, strnlen(s, f.bytes.size() - start));
    return true;
}

template <class Shdr, class Dyn>
bool ReadDynamicSection(ElfFile &f, const Shdr &sh, const Shdr &strings) {
    for (std::uint64_t off = 0; off + sizeof(Dyn) <= sh.sh_size; off += sizeof(Dyn)) {
        Dyn d;
        if (!ReadAt(f.bytes, sh.sh_offset + off, d)) return false;
        if (d.d_tag == DT_NULL) break;
        std::string name;
        // Must come before the string lookup: for other tags the value is a number or an address,
        // not a string table offset.
        if (d.d_tag != DT_SONAME && d.d_tag != DT_NEEDED && d.d_tag != DT_RUNPATH && d.d_tag != DT_RPATH) continue;
        if (!StringAt(f, strings, d.d_un.d_val, name)) return false;
        if (d.d_tag == DT_SONAME) f.soname = name;
        // NEEDED may occur many times and keeps its file order; for the other three tags the last
        // entry wins.
        if (d.d_tag == DT_NEEDED) f.needed.push_back(name);
        if (d.d_tag == DT_RUNPATH) f.runpath = name;
        if (d.d_tag == DT_RPATH) f.rpath = name;
    }
    return true;
}

// The GNU build-id note among the notes of a section, as hex.
template <class Shdr, class Nhdr>
bool ReadBuildId(ElfFile &f, const Shdr &sh) {
    for (std::uint64_t off = 0; off + sizeof(Nhdr) <= sh.sh_size;) {
        Nhdr n;
        if (!ReadAt(f.bytes, sh.sh_offset + off, n)) return false;
        // Name and descriptor are padded to 4 bytes: a size of 5 takes 8. The 3ull makes the sum
        // 64-bit, so a size near the 32-bit limit cannot wrap.
        const std::uint64_t name = off + sizeof(Nhdr), desc = name + ((n.n_namesz + 3ull) & ~3ull);
        const std::uint64_t next = desc + ((n.n_descsz + 3ull) & ~3ull);
        if (next > sh.sh_size || sh.sh_offset > f.bytes.size() || next > f.bytes.size() - sh.sh_offset) return false;
        // The size 4 counts the NUL after "GNU", and the comparison covers it too.
        if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 &&
            std::memcmp(f.bytes.data() + sh.sh_offset + name, "GNU", 4) == 0) {
            static const char kHex[] = "0123456789abcdef";
            f.buildId.clear();
            for (std::uint64_t i = 0; i < n.n_descsz; ++i) {
                const std::uint8_t byte = f.bytes[sh.sh_offset + desc + i];
                f.buildId += kHex[byte >> 4];
                f.buildId += kHex[byte & 15];
            }
        }
        off = next;
    }
    return true;
}

template <class Ehdr, class Shdr, class Sym, class Dyn, class Nhdr, unsigned char (*Bind)(unsigned char)>
bool ReadSections(ElfFile &f) {
    Ehdr eh;
    if (!ReadAt(f.bytes, 0, eh)) return false;
    f.machine = eh.e_machine;
    auto section = [&](std::uint64_t i, Shdr &sh) {
        return i < eh.e_shnum && ReadAt(f.bytes, eh.e_shoff + i * sizeof(Shdr), sh);
    };
    Shdr names{};
    const bool named = section(eh.e_shstrndx, names);
    for (std::uint64_t i = 0; i < eh.e_shnum; ++i) {
        Shdr sh, strings;
        if (!section(i, sh)) return false;
        std::string name;
        // A section whose name cannot be read is left out; it does not fail the parse.
        if (named && sh.sh_type != SHT_NOBITS && StringAt(f, names, sh.sh_name, name)) f.sections.insert(name);
        if (sh.sh_type == SHT_NOTE && !ReadBuildId<Shdr, Nhdr>(f, sh)) return false;
        if (sh.sh_type != SHT_DYNSYM && sh.sh_type != SHT_DYNAMIC) continue;
        // For both section types left here, sh_link is the index of their string table.
        if (!section(sh.sh_link, strings)) return false;
        if (sh.sh_type == SHT_DYNAMIC) {
            if (!ReadDynamicSection<Shdr, Dyn>(f, sh, strings)) return false;
            continue;
        }
        // Starts at the second entry, since entry 0 of a symbol table is the reserved undefined
        // symbol.
        for (std::uint64_t off = sizeof(Sym); off + sizeof(Sym) <= sh.sh_size; off += sizeof(Sym)) {
            Sym sym;
            if (!ReadAt(f.bytes, sh.sh_offset + off, sym)) return false;
            unsigned char bind = Bind(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            std::string name;
            if (!StringAt(f, strings, sym.st_name, name)) return false;
            f.definedDynamicSymbols.insert(name);
        }
    }
    return true;
}

// ELF32_ST_BIND is a macro and cannot be a template argument, hence these two functions.
unsigned char Bind32(unsigned char info) { return ELF32_ST_BIND(info); }
unsigned char Bind64(unsigned char info) { return ELF64_ST_BIND(info); }

}  // namespace

std::optional<ElfFile> ReadElfFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return ParseElfFile(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
}

std::optional<ElfFile> ParseElfFile(std::vector<std::uint8_t> bytes) {
    ElfFile f;
    f.bytes = std::move(bytes);
    // The size test comes first so that the identification bytes indexed below exist.
    if (f.bytes.size() < EI_NIDENT || std::memcmp(f.bytes.data(), ELFMAG, SELFMAG) != 0 ||
        f.bytes[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    f.is64 = f.bytes[EI_CLASS] == ELFCLASS64;
    bool ok = f.is64 ? ReadSections<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn, Elf64_Nhdr, Bind64>(f)
                     : ReadSections<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn, Elf32_Nhdr, Bind32>(f);
    if (!ok) return std::nullopt;
    return f;
}
