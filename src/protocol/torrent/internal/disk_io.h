// The torrent client's disk back end: libtorrent's disk interface over pread/pwrite with files
// kept open, served by a small pool of worker threads so that writes, reads and hashing stay off
// the library's network thread.
//
// Ordering: every job of a piece (write, read, hash, clear) runs on the one worker that piece maps
// to, in the order the library issued them, so a hash or a read sees every write issued before
// it, and a hash result is posted only after those writes returned (their bytes are in the page
// cache, where the commit's syncs reach them). Whole-torrent jobs (check, move, rename, release,
// stop, delete, priorities) run behind a fence: every worker finishes what was issued before and
// waits while the job runs.
//
// Completion handlers run on the library's io_context, as the interface requires.
#pragma once

#include <memory>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>

namespace dovrik::torrent {

// A disk_io_constructor for lt::session_params. Workers: aio_threads (at least 1), read once
// here; file_pool_size descriptors per torrent and max_queued_disk_bytes follow the settings.
std::unique_ptr<libtorrent::disk_interface> MakeDiskIO(libtorrent::io_context& ioc,
                                                       const libtorrent::settings_interface& s,
                                                       libtorrent::counters& c);

}  // namespace dovrik::torrent
