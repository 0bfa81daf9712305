// tessaline-monitor, the device library's worked example, against a module on the emulated USB
// bus (usb-sim): its identity with and without sharing, its refusals, and two monitors watching
// one module's streamed values, the second through the link server of the first.

#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eSupport.h"

using e2e::kBinDir;
using e2e::Lines;
using testsupport::BackgroundProcess;
using testsupport::PrivateNetwork;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using namespace std::chrono_literals;

namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string kMonitor = kBinDir + "/tessaline-monitor";
const std::string kSerial = "1A2B3C4D";
const std::string kIdentity = "serial 1A2B3C4D model 4 firmware 1.2.3 build 4567";
const std::string kServedOnLoopback = "connected over USB, sharing it on 127\\.0\\.0\\.1:([0-9]+)";
const std::string kWatchTemperature = "3:0:27";  // system entity, option 27 (temperature)

// `command` run under an emulated USB bus holding the module kSerial, plus `busOptions`.
Strings UnderBus(const Strings& command, const Strings& busOptions = {}) {
    Strings argv = {kBinDir + "/usb-sim", "--module", kSerial + ":4", "--firmware",
                    kSerial + ":1.2.3:4567"};
    argv.insert(argv.end(), busOptions.begin(), busOptions.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

Strings Monitor(const Strings& options) {
    Strings argv = {kMonitor};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// --- One monitor: identity and refusals --------------------------------------------------------

struct IdentityCase {
    const char* name;
    Strings options;
    int status;
    const char* route;  // the first line, a regular expression; null: no output at all
    const char* error;  // the start of standard error (empty on success)
};

class MonitorIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(MonitorIdentity, PrintsHowTheModuleWasReachedAndItsIdentity) {
    const IdentityCase& c = GetParam();
    const ProcessResult r = RunProcess(UnderBus(Monitor(c.options)), {}, 60s);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    if (c.status == 0) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    }
    const Strings lines = Lines(r.out);
    if (!c.route) {
        EXPECT_EQ(r.out, "");
        return;
    }
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.route))) << lines[0];
    EXPECT_EQ(lines[1], kIdentity);
}

INSTANTIATE_TEST_SUITE_P(
    Options, MonitorIdentity,
    ::testing::Values(
        IdentityCase{"SharedOnLoopbackByDefault", {"--serial", kSerial}, 0,
                     kServedOnLoopback.c_str(), ""},
        IdentityCase{"FirstModuleFound", {}, 0, kServedOnLoopback.c_str(), ""},
        IdentityCase{"NotShared", {"--no-share", "--serial", kSerial}, 0, "connected over USB",
                     ""},
        IdentityCase{"NoSuchModule", {"--serial", "0BADF00D"}, 1, nullptr,
                     "tessaline-monitor: no module reached: aErrNotFound"},
        IdentityCase{"SerialNumberNotHex", {"--serial", "1A2B3C4G"}, 1, nullptr,
                     "usage: tessaline-monitor"},
        IdentityCase{"WatchWithoutOption", {"--watch", "3:0"}, 1, nullptr,
                     "usage: tessaline-monitor"},
        IdentityCase{"InterfaceNotAnAddress", {"--interface", "loopback"}, 1, nullptr,
                     "usage: tessaline-monitor"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Two monitors sharing one module -----------------------------------------------------------

// Reads `count` streamed values of kWatchTemperature from `monitor`; each must be larger than the
// one before (the module counts them up).
void ExpectRisingValues(BackgroundProcess& monitor, int count, const char* who) {
    const std::regex sample("value " + kWatchTemperature + " ([0-9]+)");
    long last = -1;
    for (int i = 0; i < count; ++i) {
        std::string line;
        ASSERT_TRUE(monitor.ReadLine(&line, 10s)) << who << ": value " << i << " missing";
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, sample)) << who << ": " << line;
        const long value = std::stol(match[1]);
        EXPECT_GT(value, last) << who;
        last = value;
    }
}

TEST(MonitorSharing, TwoMonitorsWatchOneUsbModuleTheSecondThroughTheFirstOnesServer) {
    // A network of its own: no other test's server of the same module answers the search.
    const std::string unavailable = PrivateNetwork::Unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    PrivateNetwork net;
    // The server hands streamed values to its clients at the module's heartbeats.
    BackgroundProcess owner;
    const std::string route = owner.Start(
        UnderBus(Monitor({"--serial", kSerial, "--watch", kWatchTemperature}),
                 {"--heartbeat-ms", kSerial + ":50", "--stream-rate", kSerial + ":20"}),
        30s);
    std::smatch served;
    ASSERT_TRUE(std::regex_match(route, served, std::regex(kServedOnLoopback))) << route;
    const std::string port = served[1];
    std::string line;
    ASSERT_TRUE(owner.ReadLine(&line, 10s));
    EXPECT_EQ(line, kIdentity);
    ExpectRisingValues(owner, 3, "owner");

    // Not on the bus: the only way to the module is the first monitor's server, found by the
    // multicast search on loopback.
    BackgroundProcess client;
    EXPECT_EQ(client.Start(Monitor({"--serial", kSerial, "--watch", kWatchTemperature}), 30s),
              "connected through the link server at 127.0.0.1:" + port);
    ASSERT_TRUE(client.ReadLine(&line, 10s));
    EXPECT_EQ(line, kIdentity);
    ExpectRisingValues(client, 3, "client");
    ExpectRisingValues(owner, 3, "owner, with the client");

    // Ctrl+C ends the owner cleanly, its link server included; the client's keep-alives then
    // fail, and after three in a row without a streamed value the client says so and ends: up to
    // a second until the next keep-alive, three one-second time-outs, and a margin for a loaded
    // machine.
    EXPECT_EQ(owner.Stop(SIGINT, 10s), 0);
    const auto stopped = Clock::now();
    int status = -1;
    ASSERT_TRUE(client.WaitForExit(12s, &status)) << "the client hangs";
    EXPECT_EQ(status, 1);
    EXPECT_LT(Clock::now() - stopped, 8s);
}

// --- A shared module against hostile clients --------------------------------------------------

using Bytes = std::vector<uint8_t>;

// How long a well-behaved client may wait while a request the module never answers is in flight:
// the server's answer wait (2 s) and a margin for a loaded machine.
constexpr auto kOneAnswerWait = 3500ms;
// By then the server has served or given up every request a client left behind.
constexpr auto kLeftoversGone = 6500ms;

// A client of the link server written without the device library: a dealer socket speaking the
// server's packet frames (address, data size, payload), as any program on the host could.
class HostileClient {
  public:
    explicit HostileClient(const std::string& port) {
        socket_ = zsock_new(ZMQ_DEALER);
        zsock_set_linger(socket_, 0);
        zsock_connect(socket_, "tcp://127.0.0.1:%s", port.c_str());
    }
    ~HostileClient() { zsock_destroy(&socket_); }
    HostileClient(const HostileClient&) = delete;
    HostileClient& operator=(const HostileClient&) = delete;

    void Send(const Bytes& frame) {
        zframe_t* f = zframe_new(frame.data(), frame.size());
        zframe_send(&f, socket_, 0);
    }
    // The next frame within `limit`; empty when none came.
    Bytes Receive(std::chrono::milliseconds limit) {
        zsock_set_rcvtimeo(socket_, static_cast<int>(limit.count()));
        zframe_t* frame = zframe_recv(socket_);
        if (!frame) return {};
        Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        return bytes;
    }
    // Sends an echo request (command 23) to module `address` and waits for its own answer,
    // skipping the stream batches and late answers that may come first.
    bool Echoed(uint8_t address, uint8_t tag, std::chrono::milliseconds limit) {
        const Bytes request{address, 2, 23, tag};
        Send(request);
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (Receive(std::max(left, 1ms)) == request) return true;
        }
        return false;
    }

  private:
    zsock_t* socket_ = nullptr;
};

// One request that another program on the host may send a shared module's server.
struct HostileCase {
    const char* name;
    std::vector<Bytes> frames;
};

const std::vector<HostileCase>& HostileCases() {
    static const std::vector<HostileCase> cases = [] {
        std::vector<HostileCase> all = {
            {"data size 0", {{2, 0}}},
            {"data size 1", {{2, 1, 0x03}}},
            {"odd module address", {{3, 3, 0x03, 0x49, 0x20}}},
            {"module address 0", {{0, 3, 0x03, 0x49, 0x20}}},
            {"unknown command", {{2, 2, 0x77, 1}}},
            {"five requests to a module that does not answer",
             {{4, 3, 0x03, 0x49, 0x20}, {4, 3, 0x03, 0x49, 0x21}, {4, 3, 0x03, 0x49, 0x22},
              {4, 3, 0x03, 0x49, 0x23}, {4, 3, 0x03, 0x49, 0x24}}},
        };
        HostileCase forceRoute{"force route of every size", {}};
        for (uint8_t size = 0; size <= 28; ++size) {
            Bytes frame{0xAF, size};
            frame.resize(2u + size, 0);
            forceRoute.frames.push_back(frame);
        }
        all.push_back(forceRoute);
        HostileCase flood{"900 requests at once", {}};
        for (int i = 0; i < 900; ++i) flood.frames.push_back({4, 3, 0x03, 0x49, 0x20});
        all.push_back(flood);
        return all;
    }();
    return cases;
}

// A module shared by tessaline-monitor, against a hostile program on the same host: after each
// of its requests, another client is answered within one answer wait, and the sharing program
// keeps running and printing its values.
TEST(MonitorSharing, AHostileClientStopsNeitherTheServedModuleNorTheProgramSharingIt) {
    const std::string unavailable = PrivateNetwork::Unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    PrivateNetwork net;
    BackgroundProcess owner;
    const std::string route = owner.Start(
        UnderBus(Monitor({"--serial", kSerial, "--watch", kWatchTemperature}),
                 {"--heartbeat-ms", kSerial + ":50", "--stream-rate", kSerial + ":20"}),
        30s);
    std::smatch served;
    ASSERT_TRUE(std::regex_match(route, served, std::regex(kServedOnLoopback))) << route;
    const std::string port = served[1];
    std::string line;
    ASSERT_TRUE(owner.ReadLine(&line, 10s));
    ASSERT_EQ(line, kIdentity);

    HostileClient other(port);
    ASSERT_TRUE(other.Echoed(2, 0, 10s)) << "the server does not answer at all";
    uint8_t tag = 1;
    for (const HostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.name);
        HostileClient hostile(port);
        for (const Bytes& frame : c.frames) hostile.Send(frame);
        std::this_thread::sleep_for(100ms);  // its requests reach the server first
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(other.Echoed(2, tag++, kOneAnswerWait));
        ExpectRisingValues(owner, 2, "owner");
        // The hostile client's requests left waiting are given up within the server's request
        // life; then the next case starts on an idle server.
        std::this_thread::sleep_for(kLeftoversGone);
    }
    EXPECT_EQ(owner.Stop(SIGINT, 10s), 0) << "the sharing program had ended";
}

// The link server's internal pairs run inside its process: the only TCP port the sharing program
// listens on is its server's, so no other process can inject stream batches or read requests.
std::vector<std::string> ListeningTcpPorts() {
    std::vector<std::string> ports;
    for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state != "0A") continue;  // LISTEN
            const std::string hexPort = local.substr(local.find(':') + 1);
            ports.push_back(std::to_string(std::stoul(hexPort, nullptr, 16)));
        }
    }
    return ports;
}

TEST(MonitorSharing, OnlyTheServersRouterListens) {
    const std::string unavailable = PrivateNetwork::Unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    PrivateNetwork net;
    BackgroundProcess owner;
    const std::string route = owner.Start(
        UnderBus(Monitor({"--serial", kSerial, "--watch", kWatchTemperature})), 30s);
    std::smatch served;
    ASSERT_TRUE(std::regex_match(route, served, std::regex(kServedOnLoopback))) << route;
    EXPECT_EQ(ListeningTcpPorts(), Strings{served[1]});
    EXPECT_EQ(owner.Stop(SIGINT, 10s), 0);
}

// --- A module shared beyond the host ------------------------------------------------------------

// Whether a TCP connection to `address`:`port` can be made from here.
bool TcpConnects(const std::string& address, const std::string& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return connected;
}

struct AcrossCase {
    const char* name;
    bool servedBeyondLoopback;  // the owner serves on its veth address (local-only off)
};

class MonitorAcrossHosts : public ::testing::TestWithParam<AcrossCase> {};

// The owner serves the module on the far side of a veth pair; a monitor on the near side
// searches servers on its own veth address (by beacon).
TEST_P(MonitorAcrossHosts, OnlyAServerBeyondLoopbackIsFoundAndReachedFromTheOtherHost) {
    const AcrossCase& c = GetParam();
    const std::string unavailable = PrivateNetwork::Unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    PrivateNetwork net;
    const int far = net.AddFarSide();
    const std::string farAddress = PrivateNetwork::FarAddress(far);
    Strings ownerOptions = {"--serial", kSerial, "--watch", kWatchTemperature};
    if (c.servedBeyondLoopback) ownerOptions.insert(ownerOptions.end(), {"--interface", farAddress});
    BackgroundProcess owner;
    const std::string route =
        owner.Start(net.FarCommand(far, UnderBus(Monitor(ownerOptions))), 30s);
    const std::string servedOn =
        c.servedBeyondLoopback ? std::regex_replace(farAddress, std::regex("\\."), "\\.")
                               : "127\\.0\\.0\\.1";
    std::smatch served;
    ASSERT_TRUE(std::regex_match(
        route, served, std::regex("connected over USB, sharing it on " + servedOn + ":([0-9]+)")))
        << route;
    const std::string port = served[1];

    const ProcessResult client = RunProcess(
        Monitor({"--serial", kSerial, "--interface", PrivateNetwork::NearAddress(far)}), {}, 60s);
    if (c.servedBeyondLoopback) {
        EXPECT_EQ(client.exit_status, 0) << client.err;
        EXPECT_EQ(Lines(client.out),
                  (Strings{"connected through the link server at " + farAddress + ":" + port,
                           kIdentity}));
    } else {
        EXPECT_EQ(client.exit_status, 1);
        EXPECT_EQ(client.out, "");
        EXPECT_EQ(client.err, "tessaline-monitor: no module reached: aErrNotFound\n");
        EXPECT_FALSE(TcpConnects(farAddress, port)) << "a local-only server is reachable";
    }
    EXPECT_EQ(owner.Stop(SIGINT, 10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, MonitorAcrossHosts,
                         ::testing::Values(AcrossCase{"OnItsVethAddress", true},
                                           AcrossCase{"LocalOnly", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Keys: admission beyond loopback -----------------------------------------------------------

// Runs `tessaline-monitor --make-keys` for `folder`; its two lines say where the keys are.
void MakeKeys(const std::string& folder) {
    const ProcessResult made =
        RunProcess(Monitor({"--make-keys", "--key-folder", folder}), {}, 30s);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const Strings lines = Lines(made.out);
    ASSERT_EQ(lines.size(), 2u) << made.out;
    EXPECT_EQ(lines[0], "keys in " + folder);
    EXPECT_EQ(lines[1], "give clients " + folder + "/server.cert; admit a client by copying its "
                        "client.cert into " + folder + "/allowed/");
}

// The owner serves with keys on the far side of a veth pair and admits one client's certificate:
// that client reaches the module, a monitor without keys finds the server but gets nothing.
TEST(MonitorKeys, OnlyTheAdmittedMonitorReachesAModuleServedWithKeys) {
    const std::string unavailable = PrivateNetwork::Unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    testsupport::TempDir temp;
    const std::string ownerKeys = temp.path() + "/owner", clientKeys = temp.path() + "/client";
    MakeKeys(ownerKeys);
    MakeKeys(clientKeys);
    {
        std::ifstream in(clientKeys + "/client.cert");
        std::ofstream(ownerKeys + "/allowed/client.cert") << in.rdbuf();
    }
    PrivateNetwork net;
    const int far = net.AddFarSide();
    const std::string farAddress = PrivateNetwork::FarAddress(far);
    BackgroundProcess owner;
    const std::string route = owner.Start(
        net.FarCommand(far, UnderBus(Monitor({"--serial", kSerial, "--watch", kWatchTemperature,
                                              "--interface", farAddress, "--keys", "--key-folder",
                                              ownerKeys}))),
        30s);
    std::smatch served;
    ASSERT_TRUE(std::regex_match(
        route, served,
        std::regex("connected over USB, sharing it on " +
                   std::regex_replace(farAddress, std::regex("\\."), "\\.") + ":([0-9]+)")))
        << route;
    const std::string port = served[1];
    const Strings nearSide = {"--serial", kSerial, "--interface", PrivateNetwork::NearAddress(far)};

    Strings admitted = nearSide;
    admitted.insert(admitted.end(),
                    {"--key-folder", clientKeys, "--server-cert", ownerKeys + "/server.cert"});
    const ProcessResult client = RunProcess(Monitor(admitted), {}, 60s);
    EXPECT_EQ(client.exit_status, 0) << client.err;
    EXPECT_EQ(Lines(client.out),
              (Strings{"connected through the link server at " + farAddress + ":" + port,
                       kIdentity}));

    const ProcessResult plain = RunProcess(Monitor(nearSide), {}, 60s);
    EXPECT_EQ(plain.exit_status, 1);
    EXPECT_EQ(plain.out, "") << "a monitor without keys was served";
    EXPECT_EQ(plain.err.rfind("tessaline-monitor: ", 0), 0u) << plain.err;
    EXPECT_EQ(owner.Stop(SIGINT, 10s), 0);
}

}  // namespace
