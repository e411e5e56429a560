#include "platform/memory.h"

#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace dovrik::platform {

void LimitAllocatorArenas(int n) {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, n);
#else
  (void)n;
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

#if defined(__GLIBC__)
namespace {

// Code that the loader wrote into: its pages are private copies, which letting go would undo.
bool HasTextRelocations(const dl_phdr_info& info) {
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_TEXTREL) return true;
      if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

struct StartupPages {
  uintptr_t page = 0;
  uintptr_t vdso = 0;  // the kernel's own object: not a file's pages
};

int ReleaseObjectPages(dl_phdr_info* info, size_t, void* data) {
  auto& pages = *static_cast<StartupPages*>(data);
  const auto phdr = reinterpret_cast<uintptr_t>(info->dlpi_phdr);
  if (pages.vdso != 0 && phdr >= pages.vdso && phdr - pages.vdso < pages.page) return 0;
  if (HasTextRelocations(*info)) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz == 0) continue;
    // The segment's first page is its own (a mapping starts there); its last may be partial, and
    // is kept.
    const uintptr_t from = (info->dlpi_addr + ph.p_vaddr) & ~(pages.page - 1);
    const uintptr_t to = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(pages.page - 1);
    if (to <= from) continue;
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace
#endif

void ReleaseStartupPages() {
#if defined(__GLIBC__)
  StartupPages pages{.page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)),
                     .vdso = static_cast<uintptr_t>(::getauxval(AT_SYSINFO_EHDR))};
  // dl_iterate_phdr holds the loader's lock while it runs: no object is mapped or unmapped
  // meanwhile.
  ::dl_iterate_phdr(ReleaseObjectPages, &pages);
#endif
}

}  // namespace dovrik::platform
