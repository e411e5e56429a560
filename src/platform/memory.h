// How the long-running daemon gives memory back. glibc's allocator gives every thread that
// allocates an arena of its own (up to eight per core) and keeps what is freed inside each one, so
// a process that runs each download on a thread of its own grows with every arena that ever
// reached its own peak. Fewer arenas and handing freed pages back when downloads end keep the
// resident size at what is really in use. Elsewhere these do nothing.
#pragma once

namespace dovrik::platform {

// The arenas a process that runs its transfers on threads of its own keeps. Measured with
// bench/daemon_soak.sh: with the memory given back after runs, eight arenas keep the resident size
// as flat as two. Fewer make sixteen small downloads at once wait on the arenas' locks: eight take
// a sixth less CPU for them than four (bench/many_files_compare.sh --shm), at the same peak for
// 64 slow ones.
inline constexpr int kAllocatorArenas = 8;

// Caps the allocator's arenas at n, unless MALLOC_ARENA_MAX in the environment already chose.
// Call before the process starts its threads.
void LimitAllocatorArenas(int n);

// Hands the pages the allocator holds free back to the system. Takes each arena's lock in turn:
// call it when work ends, not on a hot path.
void ReleaseFreeMemory();

// Unmaps from this process the pages of code and read-only data that the program and its
// libraries have touched so far; each comes back from the page cache when used again. A start
// touches most of a large program's code once (setting up every part), and a burst of work the
// share of it that burst needed, while running on uses little of either: without this their pages
// stay counted in the resident size for the process's whole life. Only pages of segments no one
// writes to that are still the file's own go (never the relocated data, nor a copy the process
// holds: text the loader relocated, a debugger's breakpoint), and the dynamic loader's lock is
// held meanwhile, so that no library goes away or comes in during it. Call once the start is done,
// and when work ends (it walks the page map of every object loaded: a few milliseconds for the
// daemon).
void ReleaseCodePages();

}  // namespace dovrik::platform
