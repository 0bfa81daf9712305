#pragma once
// Firmware images for update runs that must show which bytes went where: hardly compressible
// bytes that differ per seed (as real images are; a BIRD file inflates to at most 8 times its
// body), and a module's own BIRD file of them made by bird-writer.

#include <cstdint>
#include <string>

#include "Process.h"

namespace testsupport {

// `size` bytes of a generator seeded with `seed`: another seed, other bytes.
std::string Pattern(size_t size, uint32_t seed);

// Writes `file`, the BIRD file of the module `serial` (model Beryl, version 2.11.2, build 1042)
// holding `loader` at `loaderAddress` and `firmware` at 0, with the bird-writer of `binDir`; the
// two parts pass through files in `dir`. The bird-writer run.
ProcessResult WriteBerylBird(const std::string& binDir, const std::string& dir,
                             const std::string& serial, const std::string& loader,
                             const std::string& firmware, uint32_t loaderAddress,
                             const std::string& file);

}  // namespace testsupport
