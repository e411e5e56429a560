// Where the source tree and the build tree of a test program are, found when the program runs so
// that no absolute path is compiled in: objects then stay the same, and cacheable, in every clone.
//
// The source tree is $DOVRIK_SOURCE_DIR (ctest sets it), else the one the build tree was configured
// from; the build tree is $DOVRIK_BINARY_DIR, else the nearest folder above the running program
// that holds a CMakeCache.txt. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::testsupport {

// relative (to the root of the source tree) made absolute.
std::string SourcePath(std::string_view relative);

// relative (to the root of the build tree) made absolute.
std::string BuildPath(std::string_view relative);

// The dovrik executable of this build.
std::string DovrikExe();

}  // namespace dovrik::testsupport
