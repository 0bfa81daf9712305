// The link server against the simulated module (over the in-process pipe, as a USB link), with
// clients that are raw dealer sockets, so that every frame a client sends is the test's choice.

#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "NetNamespace.h"
#include "SimModule.h"
#include "SimPipeStream.h"
#include "SimSystemEntity.h"
#include "aLink.h"
#include "aLinkInternal.h"
#include "aDiscoveryInternal.h"
#include "aLinkRegistry.h"
#include "aLinkSpec.h"
#include "aStream_ZeroMQClient.h"
#include "zBeaconInterface.h"
#include "packetfifo.h"

namespace {

using namespace linktest;
using namespace sim::tessaline;
using testsupport::PrivateNetwork;

constexpr uint8_t kModule = 0x02;
constexpr uint32_t kSerialNumber = 0x5E4E0001;

// Request commands the simulated module answers in these tests (entity-interface commands).
constexpr uint8_t kEcho = 0x10;       // answers with the request's payload
constexpr uint8_t kOneByte = 0x11;    // answers with a one-byte payload: a 3-byte packet frame
constexpr uint8_t kLate = 0x12;       // answers after the server has given up waiting
constexpr uint8_t kSlow = 0x13;       // answers after 200 ms
constexpr uint8_t kHeld = 0x14;       // answers after a second, while the server still waits
constexpr uint8_t kSet = 0x30;        // multi-packet set: answers once, at the last packet
constexpr uint8_t kStreamCmd = 0x5D;  // stream enable: acknowledged

std::shared_ptr<SimModule> gModule;

aErr sPipeAsUsb(uint32_t, aStreamRef* stream) {
    return CreatePipeStream(gModule, stream);
}

Bytes Echo(uint8_t tag) {
    return {kModule, 2, kEcho, tag};
}

// A client of the server: a dealer socket, as a client stream has.
class RawClient {
  public:
    explicit RawClient(uint16_t port) {
        socket_ = zsock_new(ZMQ_DEALER);
        zsock_set_linger(socket_, 0);
        zsock_connect(socket_, "tcp://127.0.0.1:%u", port);
    }
    ~RawClient() { zsock_destroy(&socket_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Send(const Bytes& frame) {
        zframe_t* f = zframe_new(frame.data(), frame.size());
        zframe_send(&f, socket_, 0);
    }
    void SendParts(const std::vector<Bytes>& frames) {
        zmsg_t* message = zmsg_new();
        for (const Bytes& frame : frames) zmsg_addmem(message, frame.data(), frame.size());
        zmsg_send(&message, socket_);
    }
    // The next frame from the server; none within `ms`.
    std::optional<Bytes> Receive(int ms = 5000) {
        zsock_set_rcvtimeo(socket_, ms);
        zframe_t* frame = zframe_recv(socket_);
        if (!frame) return std::nullopt;
        Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        return bytes;
    }

  private:
    zsock_t* socket_ = nullptr;
};

class LinkServer : public ::testing::Test {
  protected:
    void SetUp() override {
        linksBefore_ = aLinkRegistry_Count();
        fifosBefore_ = aPacketFifo_RegisteredCount();
        SimModuleConfig config;
        config.serialNumber = kSerialNumber;
        config.address = kModule;
        config.model = 0x13;
        module_ = std::make_shared<SimModule>(config);
        system_ = SimSystemEntity::Install(*module_);
        auto reply = [](SimModule& m, const SimPacket& request) {
            m.Send(SimPacket{m.Config().address, request.payload});
        };
        module_->SetRequestHandler(kEcho, reply);
        module_->SetRequestHandler(kOneByte, [](SimModule& m, const SimPacket&) {
            m.Send(SimPacket{m.Config().address, {0x7E}});
        });
        module_->SetRequestHandler(kLate, [this](SimModule& m, const SimPacket& request) {
            SimPacket answer{m.Config().address, request.payload};
            m.Schedule(std::chrono::milliseconds(aSERVER_ANSWER_WAIT_MS + 300),
                       [this, answer] { module_->Send(answer); });
        });
        module_->SetRequestHandler(kSlow, [this](SimModule& m, const SimPacket& request) {
            SimPacket answer{m.Config().address, request.payload};
            m.Schedule(200ms, [this, answer] { module_->Send(answer); });
        });
        module_->SetRequestHandler(kHeld, [this](SimModule& m, const SimPacket& request) {
            SimPacket answer{m.Config().address, request.payload};
            m.Schedule(1s, [this, answer] { module_->Send(answer); });
        });
        module_->SetRequestHandler(kSet, [](SimModule& m, const SimPacket& request) {
            if (request.payload.back() & 0x80) return;  // more follow
            m.Send(SimPacket{m.Config().address, {kSet, request.payload.back()}});
        });
        module_->SetRequestHandler(kStreamCmd, [](SimModule& m, const SimPacket&) {
            m.Send(SimPacket{m.Config().address, {kStreamCmd, 0xC1, 0x20}});
        });
        gModule = module_;
        aLinkRegistry_SetUSBStreamFactory(sPipeAsUsb);

        linkId_ = aLink_CreateUSB(kSerialNumber);
        ASSERT_NE(linkId_, 0u);
        server_ = aServer_Create({linkId_, kSerialNumber}, 0, LocalOnly());
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(aServer_Start(server_), aErrNone);
        ASSERT_EQ(aServer_GetPort(server_, &port_), aErrNone);
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(module_->WaitIdle(5s));
        module_->ClearReceived();
    }

    void TearDown() override {
        if (server_) {
            EXPECT_EQ(aServer_Destroy(&server_), aErrNone);
            EXPECT_EQ(server_, nullptr);
        }
        if (linkId_) {
            EXPECT_EQ(aLink_Destroy(&linkId_), aErrNone);
        }
        aLinkRegistry_SetUSBStreamFactory(nullptr);
        gModule.reset();
        EXPECT_EQ(aLinkRegistry_Count(), linksBefore_);
        EXPECT_EQ(aPacketFifo_RegisteredCount(), fifosBefore_);
    }

    virtual bool LocalOnly() const { return true; }

    // The packets the module received with payloads beginning with `command`.
    std::vector<SimPacket> ReceivedWith(uint8_t command) const {
        std::vector<SimPacket> found;
        for (const SimPacket& p : module_->Received()) {
            if (!p.payload.empty() && p.payload[0] == command) found.push_back(p);
        }
        return found;
    }

    // Proves the client is still served, and that nothing else was waiting for it first.
    void ExpectServed(RawClient& client, uint8_t tag) {
        client.Send(Echo(tag));
        EXPECT_EQ(client.Receive(), Echo(tag));
    }

    std::shared_ptr<SimModule> module_;
    std::shared_ptr<SimSystemEntity> system_;
    uint32_t linkId_ = 0;
    aServerRef server_ = nullptr;
    uint16_t port_ = 0;
    size_t linksBefore_ = 0;
    size_t fifosBefore_ = 0;
};

// Clients interleaving requests each get their own answers, in the order they asked.
class LinkServerClients : public LinkServer, public ::testing::WithParamInterface<int> {};

TEST_P(LinkServerClients, EachGetsItsOwnAnswersInOrder) {
    const int clientCount = GetParam();
    const int requests = 100 / clientCount;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int c = 0; c < clientCount; ++c) clients.push_back(std::make_unique<RawClient>(port_));
    for (int r = 0; r < requests; ++r) {
        for (int c = 0; c < clientCount; ++c) {
            clients[c]->Send({kModule, 3, kEcho, static_cast<uint8_t>(c), static_cast<uint8_t>(r)});
        }
    }
    for (int c = 0; c < clientCount; ++c) {
        for (int r = 0; r < requests; ++r) {
            EXPECT_EQ(clients[c]->Receive(),
                      (Bytes{kModule, 3, kEcho, static_cast<uint8_t>(c), static_cast<uint8_t>(r)}))
                << "client " << c << " request " << r;
        }
        EXPECT_EQ(clients[c]->Receive(50), std::nullopt) << "client " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, LinkServerClients, ::testing::Values(2, 50));

TEST_F(LinkServer, AOneByteAnswerReachesTheClientAsAPacket) {
    RawClient client(port_);
    client.Send({kModule, 1, kOneByte});
    EXPECT_EQ(client.Receive(), (Bytes{kModule, 1, 0x7E}));
    ExpectServed(client, 1);
}

TEST_F(LinkServer, AClientsForceRouteNeverReachesTheModule) {
    RawClient client(port_);
    client.Send({cmdFORCEROUTE, 1, 0});
    client.Send({cmdFORCEROUTE, 1, 1});
    ExpectServed(client, 7);  // no answer was queued for the blocked commands
    ASSERT_TRUE(module_->WaitIdle(5s));
    for (const SimPacket& packet : module_->Received()) EXPECT_NE(packet.address, cmdFORCEROUTE);
}

TEST_F(LinkServer, AProbeIsAnsweredWithTheModulesEmptyPacket) {
    RawClient client(port_);
    client.Send({aLINK_PROBE_ADDRESS, 0});
    EXPECT_EQ(client.Receive(), (Bytes{kModule, 0}));
}

// A set of `count` packets: full (28 bytes) with more-follows, the last one without.
std::vector<Bytes> SetPackets(int count) {
    std::vector<Bytes> packets;
    for (int s = 0; s < count; ++s) {
        Bytes packet{kModule, 28, kSet, 0x81, 0x20};
        packet.resize(2 + 27, static_cast<uint8_t>(s));
        packet.push_back(static_cast<uint8_t>(s | (s + 1 < count ? 0x80 : 0)));
        packets.push_back(packet);
    }
    return packets;
}

TEST_F(LinkServer, AMultiPacketSetReachesTheModuleBackToBackWithOneAnswer) {
    RawClient setter(port_), other(port_);
    const std::vector<Bytes> set = SetPackets(50);
    for (size_t s = 0; s < set.size(); ++s) {
        setter.Send(set[s]);
        if (s == 25) other.Send(Echo(9));  // arrives while the set is being collected
    }
    EXPECT_EQ(other.Receive(), Echo(9));
    EXPECT_EQ(setter.Receive(), (Bytes{kModule, 2, kSet, 49}));
    ExpectServed(setter, 1);  // exactly one answer came for the set

    ASSERT_TRUE(module_->WaitIdle(5s));
    std::vector<SimPacket> received = module_->Received();
    auto first = std::find_if(received.begin(), received.end(),
                              [](const SimPacket& p) { return p.payload[0] == kSet; });
    ASSERT_GE(received.end() - first, 50);
    for (int s = 0; s < 50; ++s) {
        EXPECT_EQ(ToWire(first[s]), set[s]) << "packet " << s;
    }
}

TEST_F(LinkServer, StalePoolsAreFreed) {
    RawClient abandoner(port_), other(port_);
    const std::vector<Bytes> set = SetPackets(4);
    ExpectServed(abandoner, 0x7F);  // connected, so its packets are not overtaken by the others'
    abandoner.Send(set[0]);
    abandoner.Send(set[1]);  // pooled
    std::this_thread::sleep_for(50ms);
    // Set parts of nobody's pool pass straight through, unanswered, and age every pool. An echo
    // after every hundred keeps the queues between the tasks short.
    for (uint32_t i = 0; i <= aSERVER_POOL_LIFE; ++i) {
        other.Send(set[2]);
        if (i % 100 == 99) ExpectServed(other, 1);
    }
    ExpectServed(other, 1);
    abandoner.Send(set[2]);  // its pool is gone: forwarded on its own
    ExpectServed(abandoner, 2);
    ASSERT_TRUE(module_->WaitIdle(5s));
    const std::vector<SimPacket> sets = ReceivedWith(kSet);
    ASSERT_EQ(sets.size(), aSERVER_POOL_LIFE + 2);
    for (const SimPacket& packet : sets) EXPECT_EQ(ToWire(packet), set[2]);
}

TEST_F(LinkServer, StreamEnableTwiceSubscribesOnceAndBatchesReachEverySubscriber) {
    RawClient twice(port_), once(port_), never(port_);
    const Bytes enable{kModule, 7, kStreamCmd, 0x81, 0x20, 0x00, 0x02, 0x16, 0x00};
    const Bytes ack{kModule, 3, kStreamCmd, 0xC1, 0x20};
    for (RawClient* client : {&twice, &twice, &once}) client->Send(enable);
    EXPECT_EQ(twice.Receive(), ack);
    EXPECT_EQ(twice.Receive(), ack);
    EXPECT_EQ(once.Receive(), ack);
    ExpectServed(never, 1);

    Bytes batch;
    for (uint8_t value = 1; value <= 3; ++value) {
        SimPacket sample{kModule, {0x16, 0x01, 0x40, 0x01, 0, 0, 0, 0, 0, 0, 0, value, value, 0}};
        ASSERT_EQ(module_->Send(sample), aErrNone);
        Bytes wire = ToWire(sample);
        batch.insert(batch.end(), wire.begin(), wire.end());
    }
    ASSERT_EQ(module_->Send(SimPacket{kModule, {kHeartbeatCommand, kHeartbeatUp}}), aErrNone);
    EXPECT_EQ(twice.Receive(), batch);
    EXPECT_EQ(once.Receive(), batch);
    EXPECT_EQ(twice.Receive(100), std::nullopt);  // one copy per subscriber
    EXPECT_EQ(never.Receive(100), std::nullopt);
}

// Frames no packet can be made of: dropped, and the client is served as before.
struct BadFrameCase {
    const char* name;
    std::vector<Bytes> frames;  // one message; more than one frame is a multi-part message
};

class LinkServerBadFrames : public LinkServer, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(LinkServerBadFrames, AreDroppedWithoutAnswer) {
    RawClient client(port_);
    client.SendParts(GetParam().frames);
    ExpectServed(client, 3);
    EXPECT_EQ(client.Receive(50), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LinkServerBadFrames,
    ::testing::Values(BadFrameCase{"Empty", {{}}}, BadFrameCase{"OneByte", {{kModule}}},
                      BadFrameCase{"LengthAboveTheBytes", {{kModule, 5, kEcho}}},
                      BadFrameCase{"LengthBelowTheBytes", {{kModule, 1, kEcho, 1}}},
                      BadFrameCase{"LengthAbove28", {Bytes(31, 29)}},
                      BadFrameCase{"TwoFrames", {Echo(1), Echo(2)}},
                      BadFrameCase{"EmptyDelimiterFirst", {{}, Echo(1)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkServer, AnOversizedMessageCostsOnlyItsSendersConnection) {
    RawClient flooder(port_), other(port_);
    flooder.Send(Bytes(64 * 1024, kModule));
    ExpectServed(other, 4);
}

TEST_F(LinkServer, AClientThatLeavesMidRequestDisturbsNoOther) {
    RawClient other(port_);
    {
        RawClient leaver(port_);
        leaver.Send({kModule, 2, kSlow, 1});
        ASSERT_TRUE(WaitUntil([&] { return !ReceivedWith(kSlow).empty(); }));
    }
    other.Send({kModule, 2, kSlow, 2});
    EXPECT_EQ(other.Receive(), (Bytes{kModule, 2, kSlow, 2}));
    ExpectServed(other, 5);
}

TEST_F(LinkServer, ALateAnswerNeverReachesTheNextClient) {
    RawClient asker(port_), next(port_);
    asker.Send({kModule, 2, kLate, 1});
    ASSERT_TRUE(WaitUntil([&] { return !ReceivedWith(kLate).empty(); }));
    // The server gives up on the answer, which then comes while nobody asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(aSERVER_ANSWER_WAIT_MS + 500));
    ExpectServed(next, 6);
    EXPECT_EQ(asker.Receive(50), std::nullopt);
}

// The flush is a signal that the broker takes in its own time, so the test flushes while a
// client waits for an answer the module gives only a second later: that answer then has no
// client to go to, and the client is served again afterwards.
TEST_F(LinkServer, FlushForgetsTheWaitingClients) {
    RawClient client(port_);
    client.Send({kModule, 2, kHeld, 7});
    ASSERT_TRUE(WaitUntil([&] { return !ReceivedWith(kHeld).empty(); }));
    EXPECT_EQ(aServer_FlushFIFO(server_), aErrNone);
    EXPECT_EQ(client.Receive(2000), std::nullopt) << "the answer went to a forgotten client";
    ExpectServed(client, 8);
    EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
}

// --- Hostile clients ------------------------------------------------------------------------

// How long another client may wait for its answer while a request the module never answers is in
// flight: one answer wait, and a margin for a loaded machine.
constexpr int kOneWaitMs = static_cast<int>(aSERVER_ANSWER_WAIT_MS) + 1500;

// A command this module leaves unanswered, as a module does with a request it doesn't know.
constexpr uint8_t kUnknown = 0x77;

Bytes Silent(uint8_t tag) {
    return {kModule, 2, kUnknown, tag};
}

// Packets a hostile client sends: well-formed frames the module can't or won't answer, or that it
// could not even frame. After each, another client is answered within one answer wait, and the
// module's byte stream is still in step.
struct OddPacketCase {
    const char* name;
    std::vector<Bytes> frames;  // one message each, sent in order
    // Whether the hostile client is served afterwards: not while it has a set open, whose pool
    // takes its entity-interface packets until the pool ages out.
    bool servedAfter = true;
};

class LinkServerOddPackets : public LinkServer,
                             public ::testing::WithParamInterface<OddPacketCase> {};

TEST_P(LinkServerOddPackets, AnotherClientIsAnsweredWithinOneWait) {
    RawClient hostile(port_), other(port_);
    ExpectServed(hostile, 0x7F);  // connected, so its packets come before the other's
    for (const Bytes& frame : GetParam().frames) hostile.Send(frame);
    std::this_thread::sleep_for(50ms);  // the odd packets reach the server first
    for (uint8_t tag = 1; tag <= 3; ++tag) {
        other.Send(Echo(tag));
        EXPECT_EQ(other.Receive(kOneWaitMs), Echo(tag)) << "request " << int(tag);
    }
    EXPECT_EQ(module_->Stats().framingErrors, 0u) << "the module lost its step";
    if (!GetParam().servedAfter) return;
    // The hostile client is served too, after its own requests.
    const int ownQueueMs = static_cast<int>(GetParam().frames.size()) * kOneWaitMs;
    hostile.Send(Echo(0x7E));
    std::optional<Bytes> answer;
    do {
        answer = hostile.Receive(ownQueueMs);
    } while (answer && answer != Echo(0x7E));
    EXPECT_EQ(answer, Echo(0x7E));
}

std::vector<Bytes> ForceRouteOfEverySize() {
    std::vector<Bytes> frames;
    for (uint8_t size = 0; size <= aPACKET_MAX_DATA; ++size) {
        Bytes frame{cmdFORCEROUTE, size};
        frame.resize(2u + size, 1);
        frames.push_back(frame);
    }
    return frames;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, LinkServerOddPackets,
    ::testing::Values(
        OddPacketCase{"DataSize0", {{kModule, 0}}},
        OddPacketCase{"DataSize1", {{kModule, 1, 0x03}}},
        OddPacketCase{"OddModuleAddress", {{3, 3, 0x03, 0x49, 0x20}}},
        OddPacketCase{"ModuleAddress0", {{0, 3, 0x03, 0x49, 0x20}}},
        OddPacketCase{"ModuleAddressFF", {{0xFF, 2, 0x03, 0x49}}},
        OddPacketCase{"UnknownCommand", {Silent(1)}},
        OddPacketCase{"FiveUnknownCommands",
                      {Silent(1), Silent(2), Silent(3), Silent(4), Silent(5)}},
        OddPacketCase{"ProbeWithPayload", {{aLINK_PROBE_ADDRESS, 1, 0}}},
        OddPacketCase{"ForceRouteOfEverySize", ForceRouteOfEverySize()},
        OddPacketCase{"APoolThatNeverCompletes", {SetPackets(3)[0], SetPackets(3)[1]}, false},
        OddPacketCase{"ASetPartOutOfSequence", {SetPackets(3)[0], SetPackets(3)[2]}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkServer, AClientThatLeavesWhileItsRequestWaitsCostsOneWait) {
    RawClient other(port_);
    {
        RawClient leaver(port_);
        ExpectServed(leaver, 0x7F);
        for (uint8_t tag = 1; tag <= 5; ++tag) leaver.Send(Silent(tag));
        ASSERT_TRUE(WaitUntil([&] { return !ReceivedWith(kUnknown).empty(); }));
    }
    other.Send(Echo(1));
    EXPECT_EQ(other.Receive(kOneWaitMs), Echo(1));
    ExpectServed(other, 2);
}

// Clients take turns: the other client's request is served as soon as the one request in flight
// is given up, however many unanswered requests the hostile client has queued behind it.
TEST_F(LinkServer, QueuedUnansweredRequestsOfOneClientDelayAnotherByOneWaitAtMost) {
    RawClient hostile(port_), other(port_);
    ExpectServed(hostile, 0x7F);
    for (uint8_t tag = 1; tag <= 5; ++tag) hostile.Send(Silent(tag));
    ASSERT_TRUE(WaitUntil([&] { return !ReceivedWith(kUnknown).empty(); }));
    for (uint8_t tag = 1; tag <= 2; ++tag) {
        const auto start = Clock::now();
        other.Send(Echo(tag));
        EXPECT_EQ(other.Receive(kOneWaitMs), Echo(tag)) << "request " << int(tag);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kOneWaitMs));
    }
}

// While a request is in flight, a client's queue holds at most aSERVER_CLIENT_QUEUE requests:
// the flooder gets exactly that many answers, the oldest ones, and the other client its own.
TEST_F(LinkServer, AFloodIsBoundedPerClient) {
    RawClient holder(port_), flooder(port_), other(port_);
    ExpectServed(flooder, 0x7F);
    holder.Send(Silent(1));
    ASSERT_TRUE(WaitUntil([&] { return !ReceivedWith(kUnknown).empty(); }));
    const int flood = 3 * aSERVER_CLIENT_QUEUE;
    for (int i = 0; i < flood; ++i) {
        flooder.Send({kModule, 3, kEcho, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    }
    std::this_thread::sleep_for(200ms);  // the whole flood reaches the server during the wait
    other.Send(Echo(1));
    EXPECT_EQ(other.Receive(kOneWaitMs), Echo(1));
    for (uint32_t i = 0; i < aSERVER_CLIENT_QUEUE; ++i) {
        ASSERT_EQ(flooder.Receive(),
                  (Bytes{kModule, 3, kEcho, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}))
            << "answer " << i;
    }
    EXPECT_EQ(flooder.Receive(200), std::nullopt);
    ExpectServed(flooder, 2);
}

// The server's internal pairs are not reachable from outside the process: starting a server adds
// one listening TCP socket to the process, its router.
std::set<std::string> ListeningSocketsOfThisProcess() {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state == "0A") inodes.insert("socket:[" + inode + "]");  // LISTEN
        }
    }
    std::set<std::string> own;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && inodes.count(target)) own.insert(target);
    }
    return own;
}

TEST_F(LinkServer, ListensOnItsRouterPortOnly) {
    // The fixture's server, and a second one on the same link, with its client stream.
    const std::set<std::string> before = ListeningSocketsOfThisProcess();
    aServerRef second = aServer_Create({linkId_, kSerialNumber}, 0, true);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(aServer_Start(second), aErrNone);
    uint16_t secondPort = 0;
    ASSERT_EQ(aServer_GetPort(second, &secondPort), aErrNone);
    aStreamRef client = nullptr;
    ASSERT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), secondPort, &client), aErrNone);
    const std::set<std::string> after = ListeningSocketsOfThisProcess();
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(aStream_Destroy(&client), aErrNone);
    EXPECT_EQ(aServer_Destroy(&second), aErrNone);
}

bool sCollect(const linkSpec* spec, bool* success, void* ref) {
    static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
    *success = true;
    return true;
}

TEST_F(LinkServer, AnswersTheLocalSearchOnlyOnceItsModelIsKnown) {
    std::vector<linkSpec> found;
    EXPECT_EQ(_findLinkSpecs_multicast(true, sCollect, &found), 0);
    EXPECT_TRUE(found.empty());

    ASSERT_EQ(aServer_SetModel(server_, 0x13), aErrNone);
    EXPECT_EQ(_findLinkSpecs_multicast(true, sCollect, &found), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, AWEAVE);
    EXPECT_EQ(found[0].serialNumber, kSerialNumber);
    EXPECT_EQ(found[0].model, 0x13u);
    EXPECT_EQ(found[0].t.ip.ipAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(found[0].t.ip.ipPort, port_);
}

// A server that is not local only, on the near end of a veth pair, found from the far end.
class BeaconServer : public LinkServer {
  protected:
    void SetUp() override {
        const std::string why = PrivateNetwork::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        net_ = std::make_unique<PrivateNetwork>();
        net_->AddFarSide();
        LinkServer::SetUp();
    }
    void TearDown() override {
        if (!net_) return;
        LinkServer::TearDown();
        net_.reset();
    }
    bool LocalOnly() const override { return false; }

    // The discovery answers (128-byte beacons) heard on the far side within `ms`; with `search`,
    // the far side publishes a searcher's service text meanwhile. `firstHeard`, when given, gets
    // the moment the first answer arrived.
    std::vector<linkSpec> HeardOnTheFarSide(int ms, bool search,
                                            Clock::time_point* firstHeard = nullptr) {
        std::vector<linkSpec> heard;
        net_->RunOnFarSide(0, [&] {
            ASSERT_TRUE(zBeaconInterface_setAndLock(PrivateNetwork::FarAddress(0).c_str()));
            zactor_t* listener = zactor_new(zbeacon, nullptr);
            zsock_send(listener, "si", "CONFIGURE", static_cast<int>(aDISCOVERY_BEACON_PORT));
            char* hostname = zstr_recv(listener);
            zstr_free(&hostname);
            zBeaconInterface_unlock();
            if (search) {
                zsock_send(listener, "sbi", "PUBLISH", aDISCOVERY_BEACON_SERVICE,
                           static_cast<size_t>(aDISCOVERY_BEACON_SERVICE_SIZE),
                           static_cast<int>(aDISCOVERY_BEACON_INTERVAL_MS));
            }
            zsock_send(listener, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
            zsock_set_rcvtimeo(listener, 50);
            const auto end = Clock::now() + std::chrono::milliseconds(ms);
            while (Clock::now() < end) {
                zmsg_t* beacon = zmsg_recv(listener);
                if (!beacon) continue;
                zframe_t* content = zmsg_last(beacon);
                if (zmsg_size(beacon) == 2 && zframe_size(content) == sizeof(linkSpec)) {
                    linkSpec spec;
                    memcpy(&spec, zframe_data(content), sizeof spec);
                    if (heard.empty() && firstHeard) *firstHeard = Clock::now();
                    heard.push_back(spec);
                }
                zmsg_destroy(&beacon);
            }
            zactor_destroy(&listener);
        });
        return heard;
    }

    std::unique_ptr<PrivateNetwork> net_;
};

TEST_F(BeaconServer, AnswersASearchWithABurstOfAboutTwoSecondsThenFallsSilent) {
    uint32_t served = 0;
    ASSERT_EQ(aServer_GetInterface(server_, &served), aErrNone);
    char text[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, &served, text, sizeof text), nullptr);
    EXPECT_EQ(std::string(text), PrivateNetwork::NearAddress(0));  // the first interface
    ASSERT_EQ(aServer_SetModel(server_, 0x13), aErrNone);

    Clock::time_point firstHeard;
    const std::vector<linkSpec> found = HeardOnTheFarSide(600, true, &firstHeard);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].type, AWEAVE);
    EXPECT_EQ(found[0].serialNumber, kSerialNumber);
    EXPECT_EQ(found[0].model, 0x13u);
    EXPECT_EQ(found[0].t.ip.ipAddress, served);
    EXPECT_EQ(found[0].t.ip.ipPort, port_);
    // The burst began with the searcher's first beacon, before its first answer was heard
    // (setting the searcher up may take a while on a loaded machine), and ends 2 s later.
    std::this_thread::sleep_until(firstHeard +
                                  std::chrono::milliseconds(aSERVER_BEACON_BURST_MS + 300));
    EXPECT_TRUE(HeardOnTheFarSide(400, false).empty());
}

TEST(LinkServerRecord, NeedsALinkAndValidArguments) {
    EXPECT_EQ(aServer_Create({0xFFFFFF, kSerialNumber}, 0, true), nullptr);
    // A registered link without a stream could serve nobody.
    uint32_t streamless = aLinkRegistry_Register(kSerialNumber, 0, 0, USB);
    ASSERT_EQ(aLink_Init(streamless, nullptr), streamless);
    EXPECT_EQ(aServer_Create({streamless, kSerialNumber}, 0, true), nullptr);
    EXPECT_EQ(aLink_Destroy(&streamless), aErrNone);
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    aServerRef none = nullptr;
    EXPECT_EQ(aServer_Destroy(&none), aErrParam);
    EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
    uint16_t port = 0;
    EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
    EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_SetModuleAddress(nullptr, 2), aErrParam);
}

}  // namespace
