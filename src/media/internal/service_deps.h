// What the media service lends the functions of a task or request: its environment, data folder
// and logger as MediaDeps, and a native runner wired to its settings, FFmpeg and cookie policy.
// Both hold references into the service, which must outlive them.
#pragma once

#include "media/internal/native_run.h"
#include "media/internal/params.h"

namespace dovrik::media {

class Service;

MediaDeps DepsOf(const Service& svc);

// The service's native runner: settings of the moment, the service's FFmpeg runner, the cookie
// policy of the ladder and its failure reasons, the service logger.
NativeRunner NativeRunnerOf(Service& svc);

// The native source of a network record: its address, whether it carries cookies, and clients
// made from the record and the job's limiter. The source holds copies of both.
NativeSource SourceOf(const MediaDeps& deps, const core::Job& job, const NetParams& params);

}  // namespace dovrik::media
