// tessaline-monitor, the device library's worked example, against a module on the emulated USB
// bus (usb-sim): its identity with and without sharing, its refusals, and two monitors watching
// one module's streamed values, the second through the link server of the first.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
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

    // Ctrl+C ends the owner cleanly, its link server included; the client's next request then
    // fails within its time limit, and the client says so and ends.
    EXPECT_EQ(owner.Stop(SIGINT, 10s), 0);
    const auto stopped = Clock::now();
    int status = -1;
    ASSERT_TRUE(client.WaitForExit(10s, &status)) << "the client hangs";
    EXPECT_EQ(status, 1);
    EXPECT_LT(Clock::now() - stopped, 5s);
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
