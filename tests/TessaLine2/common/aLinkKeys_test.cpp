// Link-server keys: the key folder and its permissions, and admission across two network
// namespaces joined by a veth pair: a link server with keys on the far side, clients on the near
// side, each in a process of its own, and a raw capture of everything that crosses the veth.

#include "aLinkKeys.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "Process.h"
#include "SimModule.h"
#include "SimPipeStream.h"
#include "aLink.h"
#include "aLinkKeysInternal.h"
#include "aLinkRegistry.h"
#include "aServer_ZeroMQ.h"
#include "aStream.h"
#include "aStream_ZeroMQClient.h"

namespace {

using namespace sim::tessaline;
using testsupport::BackgroundProcess;
using testsupport::PrivateNetwork;
using testsupport::ReadFile;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::TempDir;

// The address byte that starts both the request and the answer; the simulated module in
// DISABLED_Serve is configured with it and sends its answer from it.
constexpr uint8_t kModule = 0x02;
// Used both to create the USB link in DISABLED_Serve and as the answer's content; kAnswer carries
// these four bytes most significant first.
constexpr uint32_t kSerialNumber = 0x5EC12E70;
constexpr uint8_t kIdentify = 0x10;  // answered with the command and the serial number
// A request whose bytes are easy to find in a capture.
const std::vector<uint8_t> kRequest = {kModule, 5, kIdentify, 0xC0, 0xFF, 0xEE, 0x42};
// The answer the identify handler in DISABLED_Serve sends: address, payload length 5, the command,
// then kSerialNumber's bytes most significant first. The request's payload bytes after kIdentify
// never come back, so finding them in a capture can only mean the request itself crossed in
// plaintext.
const std::vector<uint8_t> kAnswer = {kModule, 5, kIdentify, 0x5E, 0xC1, 0x2E, 0x70};

// Uppercase hex with no separators: {0x02, 0x05} gives "0205". The 4-byte buffer holds two digits
// plus snprintf's terminator. The Ask helper prints its answer this way, so tests compare against
// "answer " + Hex(kAnswer).
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char two[4];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

// Keeps only the permission bits (07777 masks off the file type), so a folder with mode 0700
// compares equal to 0700u. A failed stat gives 0, which no expected mode in these tests equals.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Loads a certificate through czmq and returns its public key as Z85 text (40 characters for a
// CURVE key); an empty string when the file can't be loaded as a certificate.
std::string PublicKeyOf(const std::string& path) {
    zcert_t* cert = zcert_load(path.c_str());
    const std::string key = cert ? zcert_public_txt(cert) : "";
    zcert_destroy(&cert);
    return key;
}

// An environment variable set for one scope, restored afterwards.
class ScopedEnv {
  public:
    // The previous value is saved before anything changes. A null value unsets the variable, so a
    // case can model "absent" as well as "set to empty".
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        if (old) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // A variable that was absent before is unset again rather than set to empty. name_ keeps the
    // caller's pointer, so the name must outlive this object, as string literals do.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // Not copyable, so each saved value is restored exactly once.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// --- The key folder -------------------------------------------------------------------------

TEST(aLinkKeysFolder, DefaultFolderIsUnderXdgConfigHomeElseHome) {
    // Each row sets both variables (null means unset) and gives the expected folder.
    // XDG_CONFIG_HOME is used only when absolute and non-empty, otherwise HOME/.config. With
    // neither variable there is no folder and the length is 0.
    const struct {
        const char* xdg;
        const char* home;
        const char* folder;  // "" for none
    } cases[] = {
        {"/x/config", "/home/u", "/x/config/tessaline2"},
        {nullptr, "/home/u", "/home/u/.config/tessaline2"},
        {"relative", "/home/u", "/home/u/.config/tessaline2"},  // not absolute: ignored
        {"", "/home/u", "/home/u/.config/tessaline2"},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        char text[256];
        // Filling the buffer with 'x' first makes a missing terminator show up as a string
        // mismatch.
        memset(text, 'x', sizeof text);
        const size_t length = aLinkKeys_DefaultFolder(text, sizeof text);
        EXPECT_EQ(length, strlen(c.folder)) << c.folder;
        if (length > 0) {
            EXPECT_STREQ(text, c.folder);
        }
        // Eight bytes are too few for every folder in the table, so the function must return 0
        // rather than a truncated path; this includes the row that has no folder at all.
        char small[8];
        EXPECT_EQ(aLinkKeys_DefaultFolder(small, sizeof small), 0u) << "no room for " << c.folder;
    }
}

TEST(aLinkKeysFolder, CreateMakesOwnerOnlyCertificatesAndKeepsExistingOnes) {
    TempDir temp;
    // The parents of the folder don't exist yet, so Create must make the intermediate folders too.
    const std::string folder = temp.path() + "/config/tessaline2";  // parents missing
    ASSERT_EQ(aLinkKeys_Create(folder.c_str()), aErrNone);

    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(folder + "/allowed"), 0700u);
    for (const char* file : {"server.cert", "server.cert_secret", "client.cert",
                             "client.cert_secret", "allowed/this-host.cert"})
        EXPECT_EQ(ModeOf(folder + "/" + file), 0600u) << file;
    const std::string serverKey = PublicKeyOf(folder + "/server.cert");
    const std::string clientKey = PublicKeyOf(folder + "/client.cert");
    // A CURVE public key is 32 bytes, which is 40 characters in Z85.
    EXPECT_EQ(serverKey.size(), 40u);
    EXPECT_NE(serverKey, clientKey);
    // The host's own client is admitted to its own server; its secret key stays out of allowed/.
    EXPECT_EQ(PublicKeyOf(folder + "/allowed/this-host.cert"), clientKey);
    // The copy in allowed/ must hold only the public part: the search finds no secret-key entry in
    // it.
    EXPECT_EQ(ReadFile(folder + "/allowed/this-host.cert").find("secret-key"), std::string::npos);

    // Again, over a folder someone opened up: the keys stay, the permissions close again.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod((folder + "/server.cert_secret").c_str(), 0644), 0);
    ASSERT_EQ(aLinkKeys_Create(folder.c_str()), aErrNone);
    EXPECT_EQ(PublicKeyOf(folder + "/server.cert"), serverKey);
    EXPECT_EQ(PublicKeyOf(folder + "/client.cert"), clientKey);
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(folder + "/server.cert_secret"), 0600u);

    // A null or empty path is a parameter error; a path naming an existing regular file is an I/O
    // error.
    EXPECT_EQ(aLinkKeys_Create(nullptr), aErrParam);
    EXPECT_EQ(aLinkKeys_Create(""), aErrParam);
    std::ofstream(temp.path() + "/file") << "not a folder";
    EXPECT_EQ(aLinkKeys_Create((temp.path() + "/file").c_str()), aErrIO);
}

TEST(aLinkKeysFolder, KeysThatCantBeReadAreRefused) {
    TempDir temp;
    const std::string keys = temp.path() + "/keys";
    ASSERT_EQ(aLinkKeys_Create(keys.c_str()), aErrNone);
    const std::string client = keys + "/client.cert_secret";
    const std::string server = keys + "/server.cert";
    const std::string missing = temp.path() + "/none";
    // A public certificate with no secret file beside it.
    const std::string publicOnly = temp.path() + "/public-only.cert";
    {
        // Copies the server's public certificate under a new name, so it is a valid certificate
        // with no "_secret" file beside it.
        std::ifstream in(server);
        std::ofstream(publicOnly) << in.rdbuf();
    }
    // Each call runs as the table is built, in row order, so the key state left behind comes from
    // the last row of each kind. NoServerKeys and NoClientKeys pass null and succeed, so no keys
    // stay in effect for later tests. A public file path works when its secret file sits beside it
    // (client.cert), and fails when it doesn't (publicOnly).
    const struct {
        const char* name;
        aErr result, expected;
    } cases[] = {
        {"ServerFolderWithoutCertificate",
         aLinkKeys_UseServerKeys(temp.path().c_str()), aErrNotFound},
        {"EmptyServerFolder", aLinkKeys_UseServerKeys(""), aErrParam},
        {"ServerFolder", aLinkKeys_UseServerKeys(keys.c_str()), aErrNone},
        {"NoServerKeys", aLinkKeys_UseServerKeys(nullptr), aErrNone},
        {"ClientWithoutServer", aLinkKeys_UseClientKeys(client.c_str(), nullptr), aErrParam},
        {"ServerWithoutClient", aLinkKeys_UseClientKeys(nullptr, server.c_str()), aErrParam},
        {"MissingClientCertificate", aLinkKeys_UseClientKeys(missing.c_str(), server.c_str()),
         aErrNotFound},
        // A public file alone holds no secret key to connect with.
        {"PublicCertificateOnly", aLinkKeys_UseClientKeys(publicOnly.c_str(), server.c_str()),
         aErrNotFound},
        {"MissingServerCertificate", aLinkKeys_UseClientKeys(client.c_str(), missing.c_str()),
         aErrNotFound},
        {"ClientCertificateByItsPublicFile",
         aLinkKeys_UseClientKeys((keys + "/client.cert").c_str(), server.c_str()), aErrNone},
        {"ClientKeys", aLinkKeys_UseClientKeys(client.c_str(), server.c_str()), aErrNone},
        {"NoClientKeys", aLinkKeys_UseClientKeys(nullptr, nullptr), aErrNone},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

// Serving beyond loopback without keys says so, once; loopback serving and keyed serving don't.
TEST(aLinkKeysServer, ServingBeyondLoopbackWithoutKeysWarnsOnce) {
    TempDir temp;
    const std::string keys = temp.path() + "/keys";
    ASSERT_EQ(aLinkKeys_Create(keys.c_str()), aErrNone);
    const struct {
        const char* name;
        const char* serverKeys;
        bool beyondLoopback;
        bool warns, keyed;
    } cases[] = {
        {"LoopbackWithoutKeys", nullptr, false, false, false},
        {"BeyondLoopbackWithoutKeys", nullptr, true, true, false},
        {"LoopbackWithKeys", keys.c_str(), false, false, false},
        {"BeyondLoopbackWithKeys", keys.c_str(), true, false, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(aLinkKeys_UseServerKeys(c.serverKeys), aErrNone);
        zsock_t* router = zsock_new(ZMQ_ROUTER);
        // Starts as the opposite of the expected result, so the check below proves SecureServer
        // wrote it.
        bool keyed = !c.keyed;
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(aLinkKeys_SecureServer(router, c.beyondLoopback, "10.0.0.5", &keyed)) << c.name;
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(keyed, c.keyed) << c.name;
        // The socket is put in the CURVE server role only when keys are set and the server is
        // reachable beyond loopback; loopback with keys stays plain.
        EXPECT_EQ(zsock_curve_server(router), c.keyed ? 1 : 0) << c.name;
        if (c.warns) {
            EXPECT_EQ(said,
                      "tessaline2: warning: the link server on 10.0.0.5 has no keys: any host on "
                      "that network may use the module\n")
                << c.name;
        } else {
            EXPECT_EQ(said, "") << c.name;
        }
        // Release is paired with a secured server only, as reported through keyed.
        if (keyed) aLinkKeys_ReleaseServer();
        zsock_destroy(&router);
    }
    // Leaves no server keys in effect for the tests that follow.
    aLinkKeys_UseServerKeys(nullptr);
}

// --- Helpers run as processes of their own by the tests below -------------------------------
// Not tests: each runs only when a test starts this program with its name as the filter and
// --gtest_also_run_disabled_tests.

std::shared_ptr<SimModule> gModule;

// Ignores the serial number and joins the link to gModule through a pipe stream, so gModule must
// exist before any USB link is created.
aErr sPipeAsUsb(uint32_t, aStreamRef* stream) {
    return CreatePipeStream(gModule, stream);
}

// An unset variable reads as empty, which callers take as "not given".
std::string Env(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

// Serves a simulated module on TESSALINE_TEST_SERVE_ON, with the server keys of
// TESSALINE_TEST_SERVER_KEYS when set. Prints "port N", then "module received N" each time the
// count of identify requests that reached the module changes; runs until it is stopped.
TEST(LinkKeysProcess, DISABLED_Serve) {
    SimModuleConfig config;
    config.serialNumber = kSerialNumber;
    config.address = kModule;
    config.model = 0x13;
    gModule = std::make_shared<SimModule>(config);
    // Every identify request gets the same answer whatever its payload, so the request's bytes C0
    // FF EE 42 never appear in an answer.
    gModule->SetRequestHandler(kIdentify, [](SimModule& m, const SimPacket&) {
        m.Send(SimPacket{kModule, {kIdentify, 0x5E, 0xC1, 0x2E, 0x70}});
    });
    // Installed before aLink_CreateUSB, so the USB link below reaches the simulated module instead
    // of real hardware.
    aLinkRegistry_SetUSBStreamFactory(sPipeAsUsb);
    const std::string keys = Env("TESSALINE_TEST_SERVER_KEYS");
    if (!keys.empty()) {
        ASSERT_EQ(aLinkKeys_UseServerKeys(keys.c_str()), aErrNone);
    }
    uint32_t linkId = aLink_CreateUSB(kSerialNumber);
    ASSERT_NE(linkId, 0u);
    // inet_addr gives the address in network byte order, as aServer_Create takes it here.
    aServerRef server = aServer_Create({linkId, kSerialNumber},
                                       inet_addr(Env("TESSALINE_TEST_SERVE_ON").c_str()), false);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    uint16_t port = 0;
    aServer_GetPort(server, &port);
    // The port is printed only after Start succeeds. Stdout is flushed because it may be fully
    // buffered when it is not a terminal, and the parent reads this line before it can do
    // anything.
    printf("port %u\n", port);
    fflush(stdout);
    size_t reported = 0;
    // Polls every 20 ms and prints only when the count of identify packets changes: for example,
    // one served client prints "module received 1" once. It never returns; the parent kills it in
    // TearDown.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        size_t count = 0;
        for (const SimPacket& p : gModule->Received())
            if (!p.payload.empty() && p.payload[0] == kIdentify) ++count;
        if (count == reported) continue;
        reported = count;
        printf("module received %zu\n", count);
        fflush(stdout);
    }
}

// Sends the identify request through a client stream to TESSALINE_TEST_SERVER:TESSALINE_TEST_PORT,
// with the client keys TESSALINE_TEST_CLIENT_CERT and TESSALINE_TEST_TRUSTED_CERT when set, and
// prints "answer HEX" or "no answer" (nothing within 3 seconds).
TEST(LinkKeysProcess, DISABLED_Ask) {
    const std::string cert = Env("TESSALINE_TEST_CLIENT_CERT");
    if (!cert.empty()) {
        // Client keys are used only when a certificate is given; the trusted certificate is then
        // read from its own variable.
        ASSERT_EQ(aLinkKeys_UseClientKeys(cert.c_str(), Env("TESSALINE_TEST_TRUSTED_CERT").c_str()),
                  aErrNone);
    }
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(inet_addr(Env("TESSALINE_TEST_SERVER").c_str()),
                                   static_cast<uint16_t>(atoi(Env("TESSALINE_TEST_PORT").c_str())),
                                   &stream),
              aErrNone);
    ASSERT_EQ(aStream_Write(stream, kRequest.data(), kRequest.size()), aErrNone);
    std::vector<uint8_t> answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Reads one byte at a time until all seven answer bytes arrive or 3 seconds pass; failed reads
    // just retry. Zero bytes prints "no answer", while a partial answer still prints as "answer"
    // with fewer digits and so fails the comparison.
    while (answer.size() < kAnswer.size() && std::chrono::steady_clock::now() < deadline) {
        uint8_t byte = 0;
        if (aStream_Read(stream, &byte, 1) == aErrNone) answer.push_back(byte);
    }
    if (answer.empty()) {
        printf("no answer\n");
    } else {
        printf("answer %s\n", Hex(answer).c_str());
    }
    fflush(stdout);
    aStream_Destroy(&stream);
}

// Builds argv to rerun this same test binary (found through /proc/self/exe) with only the named
// disabled helper selected. readlink writes no terminator, so the string is built from its length
// n. On failure the program path is empty.
std::vector<std::string> HelperCommand(const char* name) {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return {n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(),
            std::string("--gtest_filter=LinkKeysProcess.") + name,
            "--gtest_also_run_disabled_tests"};
}

// --- Admission across two namespaces --------------------------------------------------------

// Everything that crosses one interface, as the bytes of its frames (a raw packet socket).
class Capture {
  public:
    explicit Capture(const std::string& interfaceName) {
        // An AF_PACKET raw socket with ETH_P_ALL, bound to one interface's index, receives every
        // frame crossing that interface in both directions, link headers included.
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_ALL);
        where.sll_ifindex = static_cast<int>(if_nametoindex(interfaceName.c_str()));
        // Throws before the thread starts, so a failed capture never leaves a thread reading a bad
        // descriptor.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            throw std::runtime_error("no capture on " + interfaceName);
        }
        thread_ = std::thread([this] { Run(); });
    }
    // Run checks stop_ at least every 50 ms (its poll timeout), so join returns within about that
    // time. The descriptor is closed only after the thread stops using it.
    ~Capture() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    size_t Size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_.size();
    }
    // Searches the concatenation of all frames, headers included, so a pattern is found wherever
    // its bytes lie in what crossed the interface.
    bool Contains(const std::vector<uint8_t>& pattern) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::search(bytes_.begin(), bytes_.end(), pattern.begin(), pattern.end()) !=
               bytes_.end();
    }

  private:
    // The 64 KiB buffer holds any frame the socket can return. The 50 ms poll timeout lets a stop
    // request be noticed even when no traffic comes.
    void Run() {
        uint8_t frame[65536];
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) continue;
            const ssize_t n = recv(fd_, frame, sizeof frame, 0);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_.insert(bytes_.end(), frame, frame + n);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::thread thread_;
};

class LinkKeysAcrossHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test is skipped when private network namespaces can't be set up here, with the
        // reason as the message.
        const std::string why = PrivateNetwork::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        net_ = std::make_unique<PrivateNetwork>();
        net_->AddFarSide();
        // Three separate key folders; the stranger's keys are valid but unknown to the server.
        for (const char* who : {"server", "client", "stranger"})
            ASSERT_EQ(aLinkKeys_Create(Keys(who).c_str()), aErrNone) << who;
        // The server admits the client, and not the stranger.
        std::ifstream in(Keys("client") + "/client.cert");
        // Admission works by placing the client's public certificate in the server's allowed/
        // folder.
        std::ofstream(Keys("server") + "/allowed/client.cert") << in.rdbuf();
        // The capture starts on the near end of the veth before any helper runs, so it sees every
        // exchange.
        capture_ = std::make_unique<Capture>(PrivateNetwork::NearInterface(0));
    }
    void TearDown() override {
        // The serve helper never exits on its own. The capture is stopped before the network goes
        // away, so it doesn't outlive its interface.
        if (server_.Pid() > 0) server_.Stop(SIGKILL);
        capture_.reset();
        net_.reset();
    }

    std::string Keys(const std::string& who) const { return temp_.path() + "/" + who; }

    // Starts the serving helper on the far side; false when it did not say its port.
    bool Serve(bool withKeys) {
        // The env program sets the helper's variables inside the command run in the far namespace.
        std::vector<std::string> argv = {
            testsupport::FindProgram("env"),
            "TESSALINE_TEST_SERVE_ON=" + PrivateNetwork::FarAddress(0)};
        if (withKeys) argv.push_back("TESSALINE_TEST_SERVER_KEYS=" + Keys("server"));
        for (const std::string& a : HelperCommand("DISABLED_Serve")) argv.push_back(a);
        server_.Start(net_->FarCommand(0, argv));
        std::string line;
        // Reads lines for up to 20 seconds each until "port N"; line.substr(5) keeps only the
        // number.
        while (server_.ReadLine(&line, std::chrono::seconds(20))) {
            if (line.rfind("port ", 0) == 0) {
                port_ = line.substr(5);
                return true;
            }
        }
        return false;
    }

    // What a client with the given certificates (none: plain) got from the server.
    std::string Ask(const std::string& clientCert, const std::string& trustedCert) {
        // The trusted certificate is passed only with a client certificate, matching the Ask
        // helper's rule.
        std::map<std::string, std::string> env = {
            {"TESSALINE_TEST_SERVER", PrivateNetwork::FarAddress(0)},
            {"TESSALINE_TEST_PORT", port_}};
        if (!clientCert.empty()) {
            env["TESSALINE_TEST_CLIENT_CERT"] = clientCert;
            env["TESSALINE_TEST_TRUSTED_CERT"] = trustedCert;
        }
        const ProcessResult result =
            RunProcess(HelperCommand("DISABLED_Ask"), env, std::chrono::seconds(30));
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        // "answer " with its trailing space doesn't occur in "no answer", so checking it first
        // can't misread a refusal. The result is the text from the match up to the end of its
        // line.
        for (const char* said : {"answer ", "no answer"}) {
            const size_t at = result.out.find(said);
            if (at != std::string::npos)
                return result.out.substr(at, result.out.find('\n', at) - at);
        }
        return "(nothing said)";
    }

    // The last count of requests the module reported, reading its reports for up to `wait`.
    size_t ModuleReceived(std::chrono::milliseconds wait) {
        std::string line;
        while (server_.ReadLine(&line, wait)) {
            if (line.rfind("module received ", 0) == 0) received_ = std::stoul(line.substr(16));
        }
        return received_;
    }

    TempDir temp_;
    std::unique_ptr<PrivateNetwork> net_;
    std::unique_ptr<Capture> capture_;
    BackgroundProcess server_;
    std::string port_;
    size_t received_ = 0;
};

TEST_F(LinkKeysAcrossHosts, OnlyAdmittedClientsAreServedAndNothingCrossesInPlaintext) {
    ASSERT_TRUE(Serve(true));
    const std::string expected = "answer " + Hex(kAnswer);
    // The rows run in order. Only the admitted client with the right server certificate is served,
    // so the module's count goes 0, 0, 1, 1.
    const struct {
        const char* name;
        std::string clientCert, trustedCert;
        bool served;
    } clients[] = {
        {"client with an unknown key", Keys("stranger") + "/client.cert_secret",
         Keys("server") + "/server.cert", false},
        {"plain client", "", "", false},
        {"admitted client", Keys("client") + "/client.cert_secret", Keys("server") + "/server.cert",
         true},
        // The server can't prove a key it doesn't hold: the client never uses it.
        {"admitted client expecting another server", Keys("client") + "/client.cert_secret",
         Keys("stranger") + "/server.cert", false},
    };
    size_t served = 0;
    for (const auto& c : clients) {
        EXPECT_EQ(Ask(c.clientCert, c.trustedCert), c.served ? expected : "no answer") << c.name;
        if (c.served) ++served;
        // A refused client must not reach the module at all: the count stays at the number of
        // served clients so far.
        EXPECT_EQ(ModuleReceived(std::chrono::milliseconds(500)), served) << c.name;
    }

    // More than 1000 captured bytes shows that the exchanges really crossed the veth. The request
    // bytes and the serial bytes, in either byte order, must not appear in any frame.
    EXPECT_GT(capture_->Size(), 1000u);  // the exchanges crossed the veth
    EXPECT_FALSE(capture_->Contains({0xC0, 0xFF, 0xEE, 0x42})) << "request bytes in plaintext";
    EXPECT_FALSE(capture_->Contains({0x5E, 0xC1, 0x2E, 0x70})) << "serial number in plaintext";
    EXPECT_FALSE(capture_->Contains({0x70, 0x2E, 0xC1, 0x5E})) << "serial number in plaintext";
}

// The same exchange without keys: the capture shows what keys hide, and any client is served.
TEST_F(LinkKeysAcrossHosts, WithoutKeysAnyClientIsServedInPlaintext) {
    // The same patterns are found here without keys, which shows the capture would catch them in
    // the keyed test.
    ASSERT_TRUE(Serve(false));
    EXPECT_EQ(Ask("", ""), "answer " + Hex(kAnswer));
    EXPECT_EQ(ModuleReceived(std::chrono::milliseconds(500)), 1u);
    EXPECT_TRUE(capture_->Contains({0xC0, 0xFF, 0xEE, 0x42}));
    EXPECT_TRUE(capture_->Contains({0x5E, 0xC1, 0x2E, 0x70}));
}

}  // namespace
