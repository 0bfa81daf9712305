// Updates of several simulated modules over TCP/IP, one Updater process per module, as a lab
// updates a rack: first one after another, then all at once. Each module is a tessaline-sim on
// the far side of a veth pair of its own, in network namespaces made here (run it in a private
// network namespace: `./run bench` does). Every run starts on fresh modules and is checked: each
// Updater must end with 0 and each module's flash must hold exactly its own image, or the
// benchmark ends with an error.
//
// Prints the median time of one update, the time of all updates one after another and all at
// once, and the ratios of the parallel run to one update (ideally 1: the updates do not slow
// one another down) and of the sequential run to the parallel one (the gain).
//
//   bench_parallel_updates [modules] [firmware KiB]      (default 8 modules, 64 KiB)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "NetNamespace.h"
#include "PatternImages.h"
#include "Process.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::Pattern;
using testsupport::PrivateNetwork;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WriteBerylBird;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

const std::string kBinDir = UPDATER_BIN_DIR;
const std::string kNoServer = "http://127.0.0.1:1/cgi/u";  // loopback; a given file needs none
constexpr unsigned kLoaderAddress = 0x10000000;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Module {
    std::string serial;
    std::string firmware;
    std::string file;   // its BIRD file
    std::string flash;  // where its simulator writes the flash when it stops
};

Module MakeModule(int k, size_t firmwareBytes, const std::string& dir) {
    char serial[9];
    std::snprintf(serial, sizeof(serial), "%08X", 0x20000001u + unsigned(k));
    Module m{serial, Pattern(firmwareBytes, 2 * k + 2), dir + "/" + serial + ".bird",
             dir + "/flash-" + serial};
    const ProcessResult r = WriteBerylBird(kBinDir, dir, m.serial, Pattern(512, 2 * k + 1),
                                           m.firmware, kLoaderAddress, m.file);
    if (r.exit_status != 0) throw std::runtime_error("bird-writer failed: " + r.err);
    return m;
}

std::string Quoted(const Strings& argv) {
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "'" : " '") + a + "'";
    return line;
}

class Bench {
  public:
    Bench(int count, size_t firmwareBytes) {
        for (int k = 0; k < count; ++k) {
            net_.AddFarSide();
            modules_.push_back(MakeModule(k, firmwareBytes, dir_.path()));
        }
    }

    // Every module updated by its own Updater, one after another; the time of each.
    std::vector<double> OneAfterAnother() {
        StartModules();
        std::vector<double> times;
        for (const Module& m : modules_) {
            const auto start = Clock::now();
            ProcessResult r = RunProcess(Update(m), {{"HOME", dir_.path()}}, kLimit);
            times.push_back(SecondsSince(start));
            if (r.exit_status != 0)
                throw std::runtime_error("update of " + m.serial + " failed:\n" + r.out + r.err);
        }
        StopAndCheckModules();
        return times;
    }

    // Every module updated by its own Updater, all started at once; the time until the last
    // one ended.
    double AllAtOnce() {
        StartModules();
        std::string script;
        for (size_t k = 0; k < modules_.size(); ++k) {
            const std::string result = dir_.path() + "/" + std::to_string(k);
            script += "( " + Quoted(Update(modules_[k])) + " > '" + result +
                      ".out' 2>&1; echo $? > '" + result + ".status' ) & ";
        }
        const auto start = Clock::now();
        ProcessResult r =
            RunProcess({"/bin/sh", "-c", script + "wait"}, {{"HOME", dir_.path()}}, kLimit);
        const double seconds = SecondsSince(start);
        for (size_t k = 0; k < modules_.size(); ++k) {
            const std::string result = dir_.path() + "/" + std::to_string(k);
            if (r.exit_status != 0 || ReadFile(result + ".status") != "0\n")
                throw std::runtime_error("update of " + modules_[k].serial + " failed:\n" +
                                         ReadFile(result + ".out"));
        }
        StopAndCheckModules();
        return seconds;
    }

  private:
    static constexpr std::chrono::seconds kLimit{300};

    Strings Update(const Module& m) const {
        return {kBinDir + "/Updater", "-U", "-d",     m.serial, "-f", m.file, "-i",
                dir_.path(),          "-u", kNoServer};
    }

    // Fresh modules on firmware 2.11.1 (1041), each on its own far side.
    void StartModules() {
        sims_.clear();
        for (size_t k = 0; k < modules_.size(); ++k) {
            const int side = static_cast<int>(k);
            std::remove(modules_[k].flash.c_str());
            auto sim = std::make_unique<BackgroundProcess>();
            const std::string line = sim->Start(net_.FarCommand(
                side, {kBinDir + "/tessaline-sim", "--bind", PrivateNetwork::FarAddress(side),
                       "--discovery", "--serial", modules_[k].serial, "--model", "4", "--version",
                       "2.11.1", "--build", "1041", "--upgrade-to", "2.11.2:1042", "--flash",
                       modules_[k].flash}));
            if (line.rfind("listening on ", 0) != 0)
                throw std::runtime_error("tessaline-sim did not start: [" + line + "]");
            sims_.push_back(std::move(sim));
        }
    }

    // Stops the modules, which write their flash, and compares each with its image.
    void StopAndCheckModules() {
        for (auto& sim : sims_)
            if (sim->Stop() != 0) throw std::runtime_error("tessaline-sim did not stop cleanly");
        sims_.clear();
        for (const Module& m : modules_)
            if (ReadFile(m.flash) != m.firmware)
                throw std::runtime_error(m.serial + " does not hold its own image");
    }

    TempDir dir_;
    PrivateNetwork net_;
    std::vector<Module> modules_;
    std::vector<std::unique_ptr<BackgroundProcess>> sims_;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 8;
    const long kib = argc > 2 ? std::atol(argv[2]) : 64;
    if (count < 1 || count > 50 || kib < 1 || kib > 4096) {
        std::fprintf(stderr, "usage: bench_parallel_updates [modules 1..50] [firmware KiB]\n");
        return 2;
    }
    const std::string why = PrivateNetwork::Unavailable();
    if (!why.empty()) {
        std::fprintf(stderr, "bench_parallel_updates: %s\n", why.c_str());
        return 1;
    }
    try {
        Bench bench(count, size_t(kib) * 1024);
        const std::vector<double> each = bench.OneAfterAnother();
        double sequential = 0;
        for (double t : each) sequential += t;
        const double parallel = bench.AllAtOnce();
        const double one = Median(each);
        std::printf("%d modules over TCP/IP, %ld KiB of firmware each, one Updater per module\n",
                    count, kib);
        std::printf("  one update (median)        %8.2f s\n", one);
        std::printf("  one after another          %8.2f s\n", sequential);
        std::printf("  all at once                %8.2f s\n", parallel);
        std::printf("  all at once / one update   %8.2f x\n", parallel / one);
        std::printf("  one after another / at once%8.2f x\n", sequential / parallel);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_parallel_updates: %s\n", e.what());
        return 1;
    }
    return 0;
}
