#include "elf_file.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

template <class T>
bool ReadAt(const std::vector<std::uint8_t> &b, std::uint64_t off, T &out) {
    if (off > b.size() || sizeof(T) > b.size() - off) return false;
    std::memcpy(&out, b.data() + off, sizeof(T));
    return true;
}

template <class Ehdr, class Shdr, class Sym, unsigned char (*Bind)(unsigned char)>
bool ReadSymbols(ElfFile &f) {
    Ehdr eh;
    if (!ReadAt(f.bytes, 0, eh)) return false;
    f.machine = eh.e_machine;
    auto section = [&](std::uint64_t i, Shdr &sh) {
        return i < eh.e_shnum && ReadAt(f.bytes, eh.e_shoff + i * sizeof(Shdr), sh);
    };
    for (std::uint64_t i = 0; i < eh.e_shnum; ++i) {
        Shdr sh, strings;
        if (!section(i, sh)) return false;
        if (sh.sh_type != SHT_DYNSYM) continue;
        if (!section(sh.sh_link, strings)) return false;
        for (std::uint64_t off = sizeof(Sym); off + sizeof(Sym) <= sh.sh_size; off += sizeof(Sym)) {
            Sym sym;
            if (!ReadAt(f.bytes, sh.sh_offset + off, sym)) return false;
            unsigned char bind = Bind(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            std::uint64_t name = strings.sh_offset + sym.st_name;
            if (sym.st_name >= strings.sh_size || name >= f.bytes.size()) return false;
            const char *s = reinterpret_cast<const char *>(f.bytes.data() + name);
            f.definedDynamicSymbols.insert(std::string(s, strnlen(s, f.bytes.size() - name)));
        }
    }
    return true;
}

unsigned char Bind32(unsigned char info) { return ELF32_ST_BIND(info); }
unsigned char Bind64(unsigned char info) { return ELF64_ST_BIND(info); }

}  // namespace

std::optional<ElfFile> ReadElfFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    ElfFile f;
    f.bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (f.bytes.size() < EI_NIDENT || std::memcmp(f.bytes.data(), ELFMAG, SELFMAG) != 0 ||
        f.bytes[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    f.is64 = f.bytes[EI_CLASS] == ELFCLASS64;
    bool ok = f.is64 ? ReadSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Bind64>(f)
                     : ReadSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Bind32>(f);
    if (!ok) return std::nullopt;
    return f;
}
