// What many clients cost a link server, and the clients that behave: the server's resident memory
// and another client's request/reply round trip, first with that client alone, then with 500 idle
// clients connected (each has had one answer) and one client that enabled streaming and never
// reads, while the module streams every value at a high rate. The served module sits on the
// emulated USB bus and is reached through the real libusb transport; the program runs itself
// again under umockdev's preload library when it was not started under it. The crowd is a second
// process (this program again, with --crowd), so this process's memory is the server's.
// Prints the memory figures against their bound and the round trips as a ratio.
//
//   bench_server_resources [exchanges]      (default 2000, each phase)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <czmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EchoExchange.h"
#include "EmulatedUsbBus.h"
#include "SimDevice.h"
#include "SimEcho.h"
#include "SimUsbBehaviour.h"
#include "aLink.h"
#include "aLinkRegistry.h"
#include "aUSB.h"

extern char** environ;

namespace {

using namespace sim::tessaline;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kModule = 0x02;
constexpr uint32_t kSerialNumber = 0x00C0FFEE;
constexpr char kSerialText[] = "00C0FFEE";
constexpr uint8_t kModel = 4;
constexpr int kIdleClients = 500;
constexpr uint32_t kStreamRate = 200;  // samples a second of every value
constexpr auto kHeartbeat = std::chrono::milliseconds(20);
constexpr auto kFillTime = std::chrono::seconds(3);  // the non-reader's queue fills meanwhile
constexpr double kMemoryBoundMb = 64;
constexpr double kRoundTripAim = 1.5;
constexpr int kWarmUp = 200;

bool sUnderUmockdev() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

void sReexecUnderUmockdev(char** argv) {
    std::vector<char*> args;
    args.push_back(const_cast<char*>("umockdev-wrapper"));
    for (char** arg = argv; *arg; ++arg) args.push_back(*arg);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    perror("umockdev-wrapper");
}

// A value of /proc/self/status in megabytes ("VmRSS", "VmHWM").
double sStatusMb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size()) / 1024.0;
    }
    return 0;
}

// --- The crowd (the second process) -----------------------------------------------------------

zsock_t* sDealer(int port) {
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    if (!socket) return nullptr;
    zsock_set_linger(socket, 0);
    zsock_set_rcvtimeo(socket, 5000);
    zsock_connect(socket, "tcp://127.0.0.1:%d", port);
    return socket;
}

bool sSend(zsock_t* socket, const std::vector<uint8_t>& frame) {
    zframe_t* f = zframe_new(frame.data(), frame.size());
    return zframe_send(&f, socket, 0) == 0;
}

// Connects the idle clients (one echo each, answered) and the subscriber that never reads, says
// "ready" and holds them all until its standard input closes.
int sRunCrowd(int port) {
    std::vector<zsock_t*> idle;
    for (int i = 0; i < kIdleClients; ++i) {
        zsock_t* client = sDealer(port);
        if (!client || !sSend(client, {kModule, 3, kEchoCommand, static_cast<uint8_t>(i >> 8),
                                       static_cast<uint8_t>(i)})) {
            fprintf(stderr, "crowd: client %d could not ask\n", i);
            return 1;
        }
        idle.push_back(client);
    }
    for (int i = 0; i < kIdleClients; ++i) {
        zframe_t* answer = zframe_recv(idle[i]);
        if (!answer) {
            fprintf(stderr, "crowd: client %d got no answer\n", i);
            return 1;
        }
        zframe_destroy(&answer);
    }
    zsock_t* subscriber = sDealer(port);
    // Stream enable (command 93, option 0x81) for every value: command, option and index wild.
    sSend(subscriber, {kModule, 7, 0x5D, 0x81, 0x00, 0x00, 0xFF, 0xFF, 0xFF});
    printf("ready\n");
    fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    zsock_destroy(&subscriber);
    for (zsock_t*& client : idle) zsock_destroy(&client);
    return 0;
}

// Starts this program (`self`) with --crowd; its standard input and output are pipes to this
// process.
pid_t sStartCrowd(const char* self, uint16_t port, int* toCrowd, FILE** fromCrowd) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string portText = std::to_string(port);
    char* args[] = {const_cast<char*>(self), const_cast<char*>("--crowd"),
                    const_cast<char*>(portText.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self, &actions, nullptr, args, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    *toCrowd = in[1];
    *fromCrowd = fdopen(out[0], "r");
    return pid;
}

// --- The measurement --------------------------------------------------------------------------

struct Phase {
    double medianUs = 0;
    double residentMb = 0;
};

bool sMeasure(uint32_t clientId, int count, int* done, Phase* phase) {
    std::vector<double> times;
    for (int i = 0; i < kWarmUp + count; ++i, ++*done) {
        const auto start = Clock::now();
        if (!bench::EchoThroughLink(clientId, kModule, kEchoCommand, *done)) {
            fprintf(stderr, "exchange %d got no reply\n", *done);
            return false;
        }
        if (i >= kWarmUp) {
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    phase->medianUs = bench::Summarise(times).median_us;
    phase->residentMb = sStatusMb("VmRSS");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--crowd") == 0) return sRunCrowd(std::atoi(argv[2]));
    if (!sUnderUmockdev()) {
        sReexecUnderUmockdev(argv);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
    SimModuleConfig config;
    config.serialNumber = kSerialNumber;
    config.address = kModule;
    config.model = kModel;
    config.heartbeatInterval = kHeartbeat;  // the server hands out stream batches at heartbeats
    sim::usb::EmulatedUsbBus bus;
    SimDevice device = MakeSimDevice(config);
    device.streams->SetRate(kStreamRate);
    auto behaviour = std::make_shared<SimUsbBehaviour>(device.module);
    sim::usb::UsbDeviceConfig usb;
    usb.vendorId = sim::usb::kTessaLineVendorId;
    usb.productId = kModel;
    usb.serial = kSerialText;
    bus.AddModule(usb, behaviour);

    uint32_t usbId = aLink_CreateUSB(kSerialNumber);
    uint16_t port = 0;
    uint32_t interfaceAddress = 0;
    uint32_t ownerId = usbId ? aLink_CreateServer(kSerialNumber, &port, &interfaceAddress, true) : 0;
    uint32_t clientId = ownerId ? aLink_CreateClient(interfaceAddress, port, 0) : 0;
    bool ok = clientId != 0;
    if (!ok) fprintf(stderr, "no served link to the simulated module\n");

    Phase alone, crowded;
    int done = 0;
    ok = ok && sMeasure(clientId, count, &done, &alone);
    int toCrowd = -1;
    FILE* fromCrowd = nullptr;
    const pid_t crowd = ok ? sStartCrowd("/proc/self/exe", port, &toCrowd, &fromCrowd) : -1;
    char line[32] = "";
    ok = ok && crowd > 0 && fromCrowd && fgets(line, sizeof line, fromCrowd) &&
         std::strcmp(line, "ready\n") == 0;
    if (crowd > 0 && !ok) fprintf(stderr, "the crowd of clients did not get ready\n");
    if (ok) std::this_thread::sleep_for(kFillTime);
    ok = ok && sMeasure(clientId, count, &done, &crowded);
    const double peakMb = sStatusMb("VmHWM");
    if (toCrowd >= 0) close(toCrowd);
    if (fromCrowd) fclose(fromCrowd);
    if (crowd > 0) waitpid(crowd, nullptr, 0);

    aLink_Destroy(&clientId);
    aLink_Destroy(&ownerId);
    aLink_Destroy(&usbId);
    behaviour->Release();
    TessaLine_libusb_exit();
    if (!ok) return 1;

    printf("link server with %d idle clients and one subscriber that never reads, the module "
           "streaming %u samples/s of every value; %d exchanges each phase\n",
           kIdleClients, kStreamRate, count);
    printf("  resident memory: %.1f MB alone, %.1f MB with them, peak %.1f MB: %s the %.0f MB "
           "bound\n",
           alone.residentMb, crowded.residentMb, peakMb, peakMb < kMemoryBoundMb ? "within" : "ABOVE",
           kMemoryBoundMb);
    printf("  another client's round trip: median %.1f us alone, %.1f us with them\n",
           alone.medianUs, crowded.medianUs);
    printf("  ratio with/alone: median %.2f (aim at most %.1f)\n", crowded.medianUs / alone.medianUs,
           kRoundTripAim);
    return 0;
}
