/*
 * Rebuilds the whole file by laying the stored runs, taken in order, over a string of zeros.
 */
#include "cli/get/empty_store/empty_store.h"

namespace dovrik::get {

std::string EmptyStoreFile() {
  const EmptyStoreImage& image = EmptyStore();
  std::string file(image.size, '\0');
  size_t at = 0;
  for (const EmptyStoreRun& run : image.runs) {
    // Both lengths are run.size, so this overwrites in place and the file keeps its size.
    file.replace(run.offset, run.size, image.bytes.substr(at, run.size));
    at += run.size;
  }
  return file;
}

}  // namespace dovrik::get
