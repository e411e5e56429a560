#include "platform/memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#if defined(__GLIBC__)
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "platform/unique_fd.h"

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

struct CodePages {
  uintptr_t page = 0;
  uintptr_t vdso = 0;  // the kernel's own object: not a file's pages
  int pagemap = -1;
};

// Lets go of the pages of [from, to) that are the file's own or not there, in runs; a page this
// process holds a copy of (text the loader relocated, a debugger's breakpoint) stays, since
// letting go of it would bring back the file's bytes.
void ReleaseFilePages(const CodePages& pages, uintptr_t from, uintptr_t to) {
  constexpr uint64_t kPresent = uint64_t{1} << 63;
  constexpr uint64_t kSwapped = uint64_t{1} << 62;
  constexpr uint64_t kFileOrShared = uint64_t{1} << 61;
  uint64_t entries[512];
  uintptr_t run = from;  // start of the run of pages that can go
  for (uintptr_t at = from; at < to;) {
    const size_t want = std::min<size_t>(std::size(entries), (to - at) / pages.page);
    const ssize_t got = ::pread(pages.pagemap, entries, want * sizeof entries[0],
                                static_cast<off_t>(at / pages.page * sizeof entries[0]));
    if (got <= 0 || got % sizeof entries[0] != 0) return;  // what the run holds stays too
    for (size_t i = 0; i < static_cast<size_t>(got) / sizeof entries[0]; ++i, at += pages.page) {
      const uint64_t e = entries[i];
      const bool goes = (e & kPresent) != 0 ? (e & kFileOrShared) != 0 : (e & kSwapped) == 0;
      if (goes) continue;
      if (at > run) (void)::madvise(reinterpret_cast<void*>(run), at - run, MADV_DONTNEED);
      run = at + pages.page;
    }
  }
  if (to > run) (void)::madvise(reinterpret_cast<void*>(run), to - run, MADV_DONTNEED);
}

int ReleaseObjectPages(dl_phdr_info* info, size_t, void* data) {
  const auto& pages = *static_cast<const CodePages*>(data);
  const auto phdr = reinterpret_cast<uintptr_t>(info->dlpi_phdr);
  if (pages.vdso != 0 && phdr >= pages.vdso && phdr - pages.vdso < pages.page) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz == 0) continue;
    // The segment's first page is its own (a mapping starts there); its last may be partial, and
    // is kept.
    const uintptr_t from = (info->dlpi_addr + ph.p_vaddr) & ~(pages.page - 1);
    const uintptr_t to = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(pages.page - 1);
    if (to > from) ReleaseFilePages(pages, from, to);
  }
  return 0;
}

}  // namespace
#endif

void ReleaseCodePages() {
#if defined(__GLIBC__)
  // Without the page map nothing tells a copy from the file's page: everything stays.
  UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!pagemap) return;
  CodePages pages{.page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)),
                  .vdso = static_cast<uintptr_t>(::getauxval(AT_SYSINFO_EHDR)),
                  .pagemap = pagemap.Get()};
  // dl_iterate_phdr holds the loader's lock while it runs: no object is mapped or unmapped
  // meanwhile.
  ::dl_iterate_phdr(ReleaseObjectPages, &pages);
#endif
}

}  // namespace dovrik::platform
