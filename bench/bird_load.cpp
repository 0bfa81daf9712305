// Loading a large BIRD file against inflating its body with zlib alone.
//
// Writes a BIRD file of about 16 MiB (a loader and firmware blocks whose bytes look like machine
// code: mostly random with runs of repeated words, so zlib compresses them about two to one) into
// a temporary folder, then times, in one run and alternating so that both see the same machine:
//   - the reader: BirdFile(path), which reads, verifies, inflates and scans the file;
//   - raw zlib: reading the same file into memory and `uncompress` of its body into a buffer of
//     the content's size.
// Prints the median and fastest time of each, the content's inflation speed, and the ratio of the
// reader's median to raw zlib's (1.00 means the reader adds nothing to the inflation). Every load
// is checked: the reader must find every block with the expected payload sizes and the raw
// inflation must give the content byte for byte.
//
//   bench_bird_load [runs]      (default 7)

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "BirdFile.h"
#include "BirdWriter.h"

namespace {

using Clock = std::chrono::steady_clock;
using birdsim::Bytes;

constexpr size_t kTargetFileBytes = 16u << 20;
constexpr size_t kFirmwareBlockBytes = 1u << 20;
constexpr uint32_t kFirmwareAddress = 0x00010000;
constexpr int kDefaultRuns = 7;

// Bytes that compress like firmware: random words, every fourth run of words repeated.
Bytes FirmwareLikeBytes(size_t size, std::mt19937& random) {
    Bytes bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        uint32_t word = random();
        int repeats = (random() % 4 == 0) ? 1 + static_cast<int>(random() % 8) : 1;
        for (int r = 0; r < repeats && bytes.size() < size; ++r)
            for (int i = 0; i < 4 && bytes.size() < size; ++i)
                bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
    return bytes;
}

struct Fixture {
    std::string path;
    size_t fileBytes = 0;
    size_t contentBytes = 0;
    size_t firmwareBlocks = 0;
    Bytes content;
};

// Firmware blocks of 1 MiB, as many as make a file of about the target size (estimated from how
// well the first block compresses).
Fixture MakeFile(const std::filesystem::path& folder) {
    std::mt19937 random(0x0B1D);
    birdsim::BirdWriter writer;
    writer.AddInfo({2000, "3.0.0", 0, "BenchModule"});
    writer.AddLoader(0x10000000, FirmwareLikeBytes(64 * 1024, random));
    writer.AddLoaderStart(0x10000000);
    Fixture fixture;
    auto addFirmwareBlock = [&] {
        uint32_t address =
            kFirmwareAddress + static_cast<uint32_t>(fixture.firmwareBlocks * kFirmwareBlockBytes);
        writer.AddFirmware(address, FirmwareLikeBytes(kFirmwareBlockBytes, random));
        ++fixture.firmwareBlocks;
    };
    addFirmwareBlock();
    double packedPerBlock = static_cast<double>(writer.Build().size());
    while (fixture.firmwareBlocks * packedPerBlock < kTargetFileBytes) addFirmwareBlock();
    while (writer.Build().size() < kTargetFileBytes) addFirmwareBlock();

    fixture.path = (folder / "2000.bird").string();
    writer.WriteTo(fixture.path);
    fixture.content = writer.Content();
    fixture.contentBytes = fixture.content.size();
    fixture.fileBytes = std::filesystem::file_size(fixture.path);
    return fixture;
}

double LoadWithReader(const Fixture& fixture) {
    auto start = Clock::now();
    BirdFile file(fixture.path);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (file.dataSize != fixture.contentBytes ||
        file.FindBlocks(BirdFile::BLOCK_FIRMWARE).size() != fixture.firmwareBlocks ||
        file.FindBlocks(BirdFile::BLOCK_LOADER).size() != 1 || file.GetBuild() != 2000)
        throw std::runtime_error("the reader loaded a different file");
    return seconds;
}

double InflateWithZlib(const Fixture& fixture) {
    auto start = Clock::now();
    std::ifstream in(fixture.path, std::ios::binary);
    Bytes file(fixture.fileBytes);
    in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
    Bytes content(fixture.contentBytes);
    uLongf size = content.size();
    int result = in ? uncompress(content.data(), &size, file.data() + BIRD_FILE_HEADER_SIZE,
                                 file.size() - BIRD_FILE_HEADER_SIZE)
                    : Z_STREAM_ERROR;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result != Z_OK || size != fixture.contentBytes || content != fixture.content)
        throw std::runtime_error("zlib inflated a different content");
    return seconds;
}

struct Times {
    std::vector<double> seconds;
    double median() {
        std::sort(seconds.begin(), seconds.end());
        return seconds[seconds.size() / 2];
    }
    double fastest() { return *std::min_element(seconds.begin(), seconds.end()); }
};

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : kDefaultRuns;
    if (runs < 1) runs = kDefaultRuns;
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("bench_bird_load-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    int status = 0;
    try {
        Fixture fixture = MakeFile(folder);
        std::printf("BIRD file: %.1f MiB on disk, %.1f MiB of content, %zu firmware blocks\n",
                    fixture.fileBytes / 1048576.0, fixture.contentBytes / 1048576.0,
                    fixture.firmwareBlocks);
        Times reader, zlib;
        LoadWithReader(fixture);  // warm the page cache for both
        for (int i = 0; i < runs; ++i) {
            reader.seconds.push_back(LoadWithReader(fixture));
            zlib.seconds.push_back(InflateWithZlib(fixture));
        }
        double mib = fixture.contentBytes / 1048576.0;
        double readerMedian = reader.median(), zlibMedian = zlib.median();
        std::printf("%-24s median %8.2f ms  fastest %8.2f ms  %7.1f MiB/s of content\n",
                    "reader (load+scan)", readerMedian * 1e3, reader.fastest() * 1e3,
                    mib / readerMedian);
        std::printf("%-24s median %8.2f ms  fastest %8.2f ms  %7.1f MiB/s of content\n",
                    "zlib alone", zlibMedian * 1e3, zlib.fastest() * 1e3, mib / zlibMedian);
        std::printf("ratio reader / zlib: %.2f (runs: %d)\n", readerMedian / zlibMedian, runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_bird_load: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(folder);
    return status;
}
