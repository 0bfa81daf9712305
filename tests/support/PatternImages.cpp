/*
 * Builds test firmware images: a seeded stream of bytes, and a BIRD file that bird-writer makes
 * after the loader and firmware parts are saved as files in a folder.
 */
#include "PatternImages.h"

#include <fstream>

namespace testsupport {

std::string Pattern(size_t size, uint32_t seed) {
    std::string bytes;
    // The seed is multiplied and offset before the first step, so nearby seeds such as 0 and 1
    // start from far apart states.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        // Only the top byte of each state is kept, because the low bits of this kind of step
        // repeat quickly.
        bytes += char(state >> 24);
    }
    return bytes;
}

ProcessResult WriteBerylBird(const std::string& binDir, const std::string& dir,
                             const std::string& serial, const std::string& loader,
                             const std::string& firmware, uint32_t loaderAddress,
                             const std::string& file) {
    std::ofstream(dir + "/loader.bin", std::ios::binary) << loader;
    std::ofstream(dir + "/firmware.bin", std::ios::binary) << firmware;
    // Each part is passed as path@address, with the address in decimal, so loaderAddress 4096
    // gives loader.bin@4096.
    return RunProcess({binDir + "/bird-writer", "-o", file, "-m", "Beryl", "-s", serial, "-v",
                       "2.11.2", "-b", "1042", "-l",
                       dir + "/loader.bin@" + std::to_string(loaderAddress), "-f",
                       dir + "/firmware.bin@0"});
}

}  // namespace testsupport
