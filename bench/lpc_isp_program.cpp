// Programs a 256 KiB image into a simulated LPC boot ROM twice: through NXPSerialClass (the
// recovery write path: sync, unlock, prepare, erase, 4096-byte RAM stages, copy to flash) and
// through lpc21isp, each against a fresh simulator, and prints both times, their ratio and each
// one's ratio to the wire limit at 10 bits per character.
//
//   bench_lpc_isp_program [--baud N] [-- SIMULATOR [ARGS...]]   (default: lpc-rom-sim --pace beside it)
//
// The simulator command is started once per client (run it paced at the baud rate to get
// realistic times); the first line it prints must name its pseudo-terminal (the first word that
// begins with "/dev/"). It is stopped with SIGTERM afterwards.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NXPSerialClass.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kImageSize = 256 * 1024;
constexpr uint32_t kChunk = 4096;

struct Simulator {
    pid_t pid = -1;
    std::string port;
};

Simulator StartSimulator(const std::vector<std::string>& command) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    Simulator sim;
    sim.pid = fork();
    if (sim.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    std::istringstream words(line);
    for (std::string word; words >> word;)
        if (word.rfind("/dev/", 0) == 0) {
            sim.port = word;
            break;
        }
    return sim;
}

void StopSimulator(Simulator& sim) {
    if (sim.pid <= 0) return;
    kill(sim.pid, SIGTERM);
    waitpid(sim.pid, nullptr, 0);
    sim.pid = -1;
}

std::vector<uint8_t> Image() {
    std::vector<uint8_t> image(kImageSize);
    uint32_t seed = 12345;
    for (uint8_t& b : image) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    return image;
}

// The recovery write path; seconds, or a negative value on failure.
double ProgramWithClient(const std::string& port, uint32_t baud, const std::vector<uint8_t>& image) {
    const auto start = Clock::now();
    NXPSerialClass isp;
    if (isp.Connect(port.c_str(), baud) != aErrNone || isp.Sync() != aErrNone ||
        isp.Unlock() != aErrNone || isp.Prepare(0, 29) != aErrNone || isp.Erase(0, 29) != aErrNone ||
        isp.SetEcho(false) != aErrNone)
        return -1;
    for (uint32_t at = 0; at < image.size(); at += kChunk) {
        const uint32_t sector = NXPSerialClass::SectorFromAddress(at);
        if (isp.Write(NXPSerialClass::WRITE_ADDRESS, kChunk, image.data() + at) != aErrNone ||
            isp.Prepare(sector, sector) != aErrNone ||
            isp.CopyToFlash(at, NXPSerialClass::WRITE_ADDRESS, kChunk) != aErrNone)
            return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// lpc21isp as a black-box client; seconds, or a negative value on failure.
double ProgramWithLpc21isp(const std::string& port, uint32_t baud, const std::string& file) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        const std::string rate = std::to_string(baud);
        execl("/usr/bin/lpc21isp", "lpc21isp", "-bin", file.c_str(), port.c_str(), rate.c_str(),
              "14746", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds the image's characters take on the wire: uuencoding sends 4 characters per 3 bytes
// plus a length character and a line end per 45 bytes.
double WireLimit(uint32_t baud) {
    const double lines = double(kImageSize) / 45.0;
    const double characters = double(kImageSize) * 4.0 / 3.0 + lines * 3.0;
    return characters * 10.0 / baud;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t baud = 115200;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--baud") == 0 && i + 1 < argc) {
            baud = uint32_t(std::stoul(argv[++i]));
        } else if (strcmp(argv[i], "--") == 0) {
            command.assign(argv + i + 1, argv + argc);
            break;
        }
    }
    if (command.empty()) {
        // By default the simulated boot ROM built beside this program, pacing bytes at the rate.
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            fprintf(stderr, "usage: %s [--baud N] [-- SIMULATOR [ARGS...]]\n", argv[0]);
            return 2;
        }
        command = {(self.parent_path() / "lpc-rom-sim").string(), "--pace"};
    }
    const std::vector<uint8_t> image = Image();
    std::string dir = (std::filesystem::temp_directory_path() / "lpc-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 1;
    const std::string file = dir + "/image.bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                std::streamsize(image.size()));

    Simulator sim = StartSimulator(command);
    const double client = sim.port.empty() ? -1 : ProgramWithClient(sim.port, baud, image);
    StopSimulator(sim);
    sim = StartSimulator(command);
    const double reference = sim.port.empty() ? -1 : ProgramWithLpc21isp(sim.port, baud, file);
    StopSimulator(sim);
    unlink(file.c_str());
    rmdir(dir.c_str());

    const double wire = WireLimit(baud);
    printf("256 KiB at %u baud, wire limit %.2f s\n", baud, wire);
    printf("NXPSerialClass: %.2f s (%.2f x wire limit)\n", client, client / wire);
    printf("lpc21isp:       %.2f s (%.2f x wire limit)\n", reference, reference / wire);
    if (client > 0 && reference > 0) printf("ratio NXPSerialClass / lpc21isp: %.2f\n", client / reference);
    return client > 0 && reference > 0 ? 0 : 1;
}
