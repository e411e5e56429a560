// URL passwords stay out of everything stored, logged or shown: they move into the task's sealed
// secrets at admission and come back only in the private copy a downloader receives.
#pragma once

#include "core/task.h"

namespace dovrik::engine {

// Moves the passwords of the URL and mirrors into the secrets (core's MoveURLPasswords) and
// strips passwords from metadata values that are URLs.
void SealURLPasswords(core::Task& task);

// A deep copy with the stored passwords back in its URL and mirrors: what a run's downloader gets.
core::Task DownloaderTask(const core::Task& task);

}  // namespace dovrik::engine
