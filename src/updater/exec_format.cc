// The header checks of staged executables: ELF, PE/COFF and Mach-O (thin and fat), read with the
// layouts of <elf.h> and the formats' own documentation. Headers only; code is never read.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "updater/internal/extract.h"

namespace dovrik::updater {
namespace {

// These tables map the feed's processor names to the formats' machine numbers. A processor missing
// from its table is not compared, and the file then only has to parse.
const std::map<std::string_view, uint16_t> kPEMachines = {
    {"amd64", 0x8664}, {"arm64", 0xAA64}, {"386", 0x14C}, {"arm", 0x1C4}};
// The 64-bit values are the 32-bit family numbers plus 0x1000000: 7 becomes 0x1000007 and 12
// becomes 0x100000C.
const std::map<std::string_view, uint32_t> kMachOCPUs = {{"amd64", 0x1000007},
                                                         {"arm64", 0x100000C}};
// Several names share one number, such as ppc64 and ppc64le, because the machine field does not
// carry the byte order.
const std::map<std::string_view, uint16_t> kELFMachines = {
    {"amd64", EM_X86_64},  {"arm64", EM_AARCH64}, {"386", EM_386},       {"arm", EM_ARM},
    {"riscv64", EM_RISCV}, {"ppc64", EM_PPC64},   {"ppc64le", EM_PPC64}, {"s390x", EM_S390},
    {"mips", EM_MIPS},     {"mipsle", EM_MIPS},   {"mips64", EM_MIPS},   {"mips64le", EM_MIPS}};

// Used for error messages only. A number without a name here is shown in decimal.
std::string ELFMachineName(uint16_t m) {
  static const std::map<uint16_t, std::string_view> kNames = {
      {EM_386, "EM_386"},         {EM_ARM, "EM_ARM"},     {EM_X86_64, "EM_X86_64"},
      {EM_AARCH64, "EM_AARCH64"}, {EM_RISCV, "EM_RISCV"}, {EM_PPC64, "EM_PPC64"},
      {EM_PPC, "EM_PPC"},         {EM_S390, "EM_S390"},   {EM_MIPS, "EM_MIPS"},
      {EM_SPARCV9, "EM_SPARCV9"}, {EM_IA_64, "EM_IA_64"}, {EM_LOONGARCH, "EM_LOONGARCH"}};
  auto it = kNames.find(m);
  return it != kNames.end() ? std::string(it->second) : std::to_string(m);
}

std::string MachOCPUName(uint32_t cpu) {
  static const std::map<uint32_t, std::string_view> kNames = {
      {7, "Cpu386"},           {0x1000007, "CpuAmd64"}, {12, "CpuArm"},
      {0x100000C, "CpuArm64"}, {18, "CpuPpc"},          {0x1000012, "CpuPpc64"}};
  auto it = kNames.find(cpu);
  return it != kNames.end() ? std::string(it->second) : std::to_string(cpu);
}

// The bytes [at, at + n) of the file, or an error naming what was missing.
core::Result<std::string> ReadAt(int fd, int64_t at, size_t n, std::string_view what) {
  std::string buf(n, '\0');
  size_t have = 0;
  // pread may return less than asked, so the loop goes on from what it has. It leaves the file
  // offset alone, which lets the checks read in any order. A return of zero means that the file
  // ends inside the wanted range.
  while (have < n) {
    ssize_t got = ::pread(fd, buf.data() + have, n - have, at + static_cast<int64_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::Fail(platform::Errno("read", ""));
    if (got == 0) return core::Fail(core::Errorf("unexpected end of file in the {}", what));
    have += static_cast<size_t>(got);
  }
  return buf;
}

// Does no bounds check, so the caller must have read the bytes at and at + 1. With big false, the
// bytes 64 86 give 0x8664.
uint16_t U16(std::string_view b, size_t at, bool big) {
  auto x = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(b[at + i])); };
  return big ? static_cast<uint16_t>(x(0) << 8 | x(1)) : static_cast<uint16_t>(x(1) << 8 | x(0));
}
// Joins two 16-bit halves, whose places depend on the byte order. The little-endian bytes 07 00 00
// 01 give a high half of 0x0100 and a low half of 0x0007, so 0x1000007.
uint32_t U32(std::string_view b, size_t at, bool big) {
  uint32_t hi = U16(b, at + (big ? 0 : 2), big);
  uint32_t lo = U16(b, at + (big ? 2 : 0), big);
  return hi << 16 | lo;
}

// The machine a file is built for, when it parses in its format.
struct Machine {
  bool matches = true;
  std::string name;
};

core::Result<Machine> CheckELF(int fd, std::string_view processor) {
  // The identification bytes are laid out alike in both classes. They are read first because they
  // tell the size of the full header and the byte order of its fields.
  auto ident = ReadAt(fd, 0, EI_NIDENT, "ELF identification");
  if (!ident) return core::Fail(ident.error());
  if (ident->compare(0, SELFMAG, ELFMAG) != 0)
    return core::Fail(core::Error::New("bad magic number"));
  const unsigned char cls = static_cast<unsigned char>((*ident)[EI_CLASS]);
  const unsigned char data = static_cast<unsigned char>((*ident)[EI_DATA]);
  if (cls != ELFCLASS32 && cls != ELFCLASS64)
    return core::Fail(core::Errorf("unknown ELF class {}", cls));
  if (data != ELFDATA2LSB && data != ELFDATA2MSB) {
    return core::Fail(core::Errorf("unknown ELF data encoding {}", data));
  }
  if ((*ident)[EI_VERSION] != EV_CURRENT)
    return core::Fail(core::Error::New("unknown ELF version"));
  const size_t header = cls == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  // Reading the whole header refuses a file that is cut off inside it, even though only the
  // machine field is used.
  auto h = ReadAt(fd, 0, header, "ELF header");
  if (!h) return core::Fail(h.error());
  // The field has the same offset in the 32-bit and 64-bit headers, which the assertion below
  // holds at compile time, so one read serves both.
  const uint16_t machine = U16(*h, offsetof(Elf64_Ehdr, e_machine), data == ELFDATA2MSB);
  static_assert(offsetof(Elf64_Ehdr, e_machine) == offsetof(Elf32_Ehdr, e_machine));
  auto want = kELFMachines.find(processor);
  return Machine{want == kELFMachines.end() || want->second == machine, ELFMachineName(machine)};
}

// Follows the offset stored in the DOS header to the PE signature and takes the machine from the
// file header behind it.
core::Result<Machine> CheckPE(int fd, std::string_view processor) {
  auto dos = ReadAt(fd, 0, 64, "DOS header");
  if (!dos) return core::Fail(dos.error());
  if (dos->compare(0, 2, "MZ") != 0) return core::Fail(core::Error::New("invalid DOS header"));
  // Held in 64 bits, so adding to the largest stored offset cannot overflow. An offset past the
  // end of the file fails in the next read.
  const int64_t pe = U32(*dos, 0x3C, false);
  // Four bytes of signature and the 20-byte COFF header, which holds the machine, the number of
  // sections and the size of the optional header.
  auto sig = ReadAt(fd, pe, 24, "PE header");
  if (!sig) return core::Fail(sig.error());
  // The explicit length is needed because the literal contains zero bytes and would otherwise end
  // after "PE".
  if (sig->compare(0, 4, std::string_view("PE\0\0", 4)) != 0) {
    return core::Fail(core::Error::New("invalid PE signature"));
  }
  const uint16_t machine = U16(*sig, 4, false);
  const uint16_t sections = U16(*sig, 6, false);
  // With 240 bytes of optional header and 5 sections, the read below covers 240 + 5 * 40 = 440
  // bytes. Both counts are 16 bits wide, which keeps it under 2.7 MB.
  const uint16_t optional = U16(*sig, 20, false);
  // The optional header and the section table must be there for the image to load.
  if (auto rest = ReadAt(fd, pe + 24, size_t{optional} + size_t{sections} * 40, "section table");
      !rest) {
    return core::Fail(rest.error());
  }
  auto want = kPEMachines.find(processor);
  return Machine{want == kPEMachines.end() || want->second == machine,
                 fmt::format("machine 0x{:04x}", machine)};
}

core::Result<Machine> CheckMachO(int fd, std::string_view processor) {
  // Eight bytes are enough for both layouts: the magic number, then either the slice count of a
  // fat file or the CPU type of a thin one.
  auto head = ReadAt(fd, 0, 8, "Mach-O header");
  if (!head) return core::Fail(head.error());
  auto want = kMachOCPUs.find(processor);
  const uint32_t magic_be = U32(*head, 0, true);
  if (magic_be == 0xCAFEBABE) {
    const uint32_t count = U32(*head, 4, true);
    // A count of zero leaves no machine to compare, and the upper limit keeps the read below to 64
    // * 20 = 1280 bytes.
    if (count == 0 || count > 64)
      return core::Fail(core::Errorf("invalid fat header: {} slices", count));
    auto archs = ReadAt(fd, 8, size_t{count} * 20, "fat header");
    if (!archs) return core::Fail(archs.error());
    std::vector<std::string> names;
    // Starts as true for a processor without a table entry. The loop then never evaluates
    // want->second, which must not be read from the end iterator.
    bool found = want == kMachOCPUs.end();
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t cpu = U32(*archs, i * 20, true);
      found = found || cpu == want->second;
      names.push_back(MachOCPUName(cpu));
    }
    // The name lists each slice, such as "CpuAmd64+CpuArm64", so that a mismatch message shows
    // what the file does contain.
    return Machine{found, fmt::format("{}", fmt::join(names, "+"))};
  }
  bool big = false;
  // The magic was read as big-endian, so it appears in its plain form only in a big-endian file.
  // The swapped forms accepted below mark a little-endian one, and the CPU type is read
  // accordingly.
  if (magic_be == 0xFEEDFACE || magic_be == 0xFEEDFACF) {
    big = true;
  } else if (magic_be != 0xCEFAEDFE && magic_be != 0xCFFAEDFE) {
    return core::Fail(core::Error::New("invalid magic number"));
  }
  const uint32_t cpu = U32(*head, 4, big);
  return Machine{want == kMachOCPUs.end() || want->second == cpu, MachOCPUName(cpu)};
}

}  // namespace

// Any system other than "windows" and "darwin" is checked as ELF. A file that does not parse and
// one built for another machine are both reported as corrupted, with different messages.
core::Result<void> CheckExecutableFormat(const std::string& path, std::string_view system,
                                         std::string_view processor) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    core::Error cause = platform::Errno("open", path);
    return core::Fail(core::NewError(core::ErrorKind::kIO, "verify", cause.Message(), cause));
  }
  // The messages name the file without its folder.
  const std::string file = std::filesystem::path(path).filename().string();
  core::Result<Machine> m = system == "windows"  ? CheckPE(fd.Get(), processor)
                            : system == "darwin" ? CheckMachO(fd.Get(), processor)
                                                 : CheckELF(fd.Get(), processor);
  if (!m) {
    return core::Fail(core::NewError(core::ErrorKind::kCorrupted, "verify",
                                     fmt::format("{} is not an executable for {}", file, system),
                                     m.error()));
  }
  if (!m->matches) {
    return core::Fail(core::NewError(
        core::ErrorKind::kCorrupted, "verify",
        fmt::format("{} is built for {}, not for {}/{}", file, m->name, system, processor)));
  }
  return {};
}

}  // namespace dovrik::updater
