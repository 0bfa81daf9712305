// Multicast endpoints on the loopback interface, each test in a private network namespace of its
// own (the ports are the fixed discovery ports).

#include "aMulticast.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "NetNamespace.h"

namespace {

using testsupport::PrivateNetwork;
using Clock = std::chrono::steady_clock;

const uint32_t kGroup = inet_addr("224.0.0.7");
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr uint16_t kPort = 9850;

class aMulticastTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = PrivateNetwork::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        net_ = std::make_unique<PrivateNetwork>();
    }

    // A plain UDP socket bound to `port` on every address (reuse off); -1 on failure.
    static int BindPlain(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (fd >= 0) close(fd);
        return -1;
    }

    std::unique_ptr<PrivateNetwork> net_;
};

TEST_F(aMulticastTest, NullEndpointsAndTheWrongKindAreRefused) {
    aMulticastRef sender = aMulticast_Create(kLoopback, kGroup, kPort, true);
    aMulticastRef receiver = aMulticast_Create(kLoopback, kGroup, kPort, false);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    char buffer[4] = {1, 2, 3, 4};
    aMulticastRef none = nullptr;
    struct Case {
        const char* name;
        int result, expected;
    } cases[] = {
        {"SendWithoutEndpoint", aMulticast_Send(nullptr, buffer, 4), -2},
        {"ReceiveWithoutEndpoint", aMulticast_Receive(nullptr, buffer, 4), -2},
        {"SendOnReceiver", aMulticast_Send(receiver, buffer, 4), -3},
        {"ReceiveOnSender", aMulticast_Receive(sender, buffer, 4), -3},
        {"DestroyNullPointer", aMulticast_Destroy(nullptr), -2},
        {"DestroyPointerToNull", aMulticast_Destroy(&none), -2},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;

    EXPECT_EQ(aMulticast_Destroy(&sender), 0);
    EXPECT_EQ(sender, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&sender), -2);  // a second destroy frees nothing
    EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
}

// Datagrams reach a receiver through the group on loopback, from a sender on interface 0 (which
// means loopback) or 127.0.0.1, and from a plain socket that speaks to the group; a datagram
// longer than the buffer is cut to it.
TEST_F(aMulticastTest, DatagramsGoThroughTheGroupOnLoopback) {
    aMulticastRef receiver = aMulticast_Create(0, kGroup, kPort, false);
    ASSERT_NE(receiver, nullptr);
    const uint32_t interfaces[] = {0, kLoopback};
    for (uint32_t interfaceAddress : interfaces) {
        aMulticastRef sender = aMulticast_Create(interfaceAddress, kGroup, kPort, true);
        ASSERT_NE(sender, nullptr) << interfaceAddress;
        EXPECT_EQ(aMulticast_Send(sender, "\xBA\xDC\xCD\xAB", 4), 4) << interfaceAddress;
        char buffer[16] = {};
        EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 4) << interfaceAddress;
        EXPECT_EQ(memcmp(buffer, "\xBA\xDC\xCD\xAB", 4), 0) << interfaceAddress;
        aMulticast_Destroy(&sender);
    }

    const int plain = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(plain, 0);
    in_addr loopback{};
    loopback.s_addr = kLoopback;
    ASSERT_EQ(setsockopt(plain, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kPort);
    group.sin_addr.s_addr = kGroup;
    const char longer[] = "0123456789";
    ASSERT_EQ(sendto(plain, longer, 10, 0, reinterpret_cast<sockaddr*>(&group), sizeof group), 10);
    char cut[4] = {};
    EXPECT_EQ(aMulticast_Receive(receiver, cut, sizeof cut), 4);
    EXPECT_EQ(memcmp(cut, "0123", 4), 0);
    close(plain);
    aMulticast_Destroy(&receiver);
}

// Address reuse is off: a receiver can't bind a port another socket holds, and can once it is
// free. Senders don't bind, so a held port never stops them.
TEST_F(aMulticastTest, ReceiverIsRefusedWhileItsPortIsHeld) {
    const int holder = BindPlain(kPort);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(aMulticast_Create(kLoopback, kGroup, kPort, false), nullptr);
    aMulticastRef sender = aMulticast_Create(kLoopback, kGroup, kPort, true);
    EXPECT_NE(sender, nullptr);
    aMulticast_Destroy(&sender);
    close(holder);

    aMulticastRef first = aMulticast_Create(kLoopback, kGroup, kPort, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(aMulticast_Create(kLoopback, kGroup, kPort, false), nullptr);
    EXPECT_LT(BindPlain(kPort), 0);
    aMulticast_Destroy(&first);
    aMulticastRef again = aMulticast_Create(kLoopback, kGroup, kPort, false);
    EXPECT_NE(again, nullptr);
    aMulticast_Destroy(&again);
}

// A reply leaves from the receiver's own port, which the far end sees; a reply from a sender, or
// without an endpoint, is refused.
TEST_F(aMulticastTest, ReplyLeavesFromTheReceiversPort) {
    aMulticastRef server = aMulticast_Create(kLoopback, kGroup, kPort, false);
    aMulticastRef searcher = aMulticast_Create(kLoopback, kGroup, kPort + 100, false);
    aMulticastRef sender = aMulticast_Create(kLoopback, kGroup, kPort, true);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(searcher, nullptr);
    ASSERT_NE(sender, nullptr);

    ASSERT_EQ(aMulticast_Reply(server, kPort + 100, "answer", 6), 6);
    char buffer[16] = {};
    uint32_t from = 0;
    uint16_t port = 0;
    EXPECT_EQ(aMulticast_ReceiveFrom(searcher, buffer, sizeof buffer, 1000, &from, &port), 6);
    EXPECT_EQ(memcmp(buffer, "answer", 6), 0);
    EXPECT_EQ(from, kLoopback);
    EXPECT_EQ(port, kPort);
    EXPECT_EQ(aMulticast_Reply(sender, kPort + 100, "x", 1), -3);
    EXPECT_EQ(aMulticast_Reply(nullptr, kPort + 100, "x", 1), -2);
    EXPECT_EQ(aMulticast_ReceiveFrom(nullptr, buffer, 1, 10, nullptr, nullptr), -2);
    EXPECT_EQ(aMulticast_ReceiveFrom(sender, buffer, 1, 10, nullptr, nullptr), -3);
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&searcher);
    aMulticast_Destroy(&server);
}

// A receiver is bound to the group: a datagram sent to one of the host's own addresses never
// reaches it, and a held port says so in errno.
TEST_F(aMulticastTest, ReceiverTakesOnlyWhatIsSentToTheGroup) {
    aMulticastRef receiver = aMulticast_Create(kLoopback, kGroup, kPort, false);
    ASSERT_NE(receiver, nullptr);
    errno = 0;
    EXPECT_EQ(aMulticast_Create(kLoopback, kGroup, kPort, false), nullptr);
    EXPECT_EQ(errno, EADDRINUSE);

    const int plain = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(kPort);
    host.sin_addr.s_addr = kLoopback;
    ASSERT_EQ(sendto(plain, "junk", 4, 0, reinterpret_cast<sockaddr*>(&host), sizeof host), 4);
    char buffer[8];
    EXPECT_EQ(aMulticast_ReceiveFrom(receiver, buffer, sizeof buffer, 300, nullptr, nullptr), -1);
    close(plain);
    aMulticast_Destroy(&receiver);
}

// Group traffic from another host (beyond a veth pair), which the kernel takes because some
// socket of this host joined the group on the veth, never reaches a receiver on loopback.
TEST_F(aMulticastTest, LoopbackReceiverTakesNothingFromAnotherHost) {
    net_->AddFarSide();
    aMulticastRef receiver = aMulticast_Create(kLoopback, kGroup, kPort, false);
    ASSERT_NE(receiver, nullptr);
    const int joiner = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ip_mreq join{};
    join.imr_multiaddr.s_addr = kGroup;
    inet_pton(AF_INET, PrivateNetwork::NearAddress(0).c_str(), &join.imr_interface);
    ASSERT_EQ(setsockopt(joiner, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    int farSent = 0;
    net_->RunOnFarSide(0, [&] {
        const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr far{};
        inet_pton(AF_INET, PrivateNetwork::FarAddress(0).c_str(), &far);
        setsockopt(out, IPPROTO_IP, IP_MULTICAST_IF, &far, sizeof far);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(kPort);
        group.sin_addr.s_addr = kGroup;
        for (int i = 0; i < 20; ++i)
            if (sendto(out, "far", 3, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) == 3)
                ++farSent;
        close(out);
    });
    EXPECT_EQ(farSent, 20);
    char buffer[8];
    EXPECT_EQ(aMulticast_ReceiveFrom(receiver, buffer, sizeof buffer, 500, nullptr, nullptr), -1);

    // What the host itself sends to the group still arrives.
    aMulticastRef sender = aMulticast_Create(kLoopback, kGroup, kPort, true);
    ASSERT_EQ(aMulticast_Send(sender, "own", 3), 3);
    EXPECT_EQ(aMulticast_ReceiveFrom(receiver, buffer, sizeof buffer, 1000, nullptr, nullptr), 3);
    aMulticast_Destroy(&sender);
    close(joiner);
    aMulticast_Destroy(&receiver);
}

TEST_F(aMulticastTest, ReceiveGivesUpAfterOneSecond) {
    aMulticastRef receiver = aMulticast_Create(kLoopback, kGroup, kPort, false);
    ASSERT_NE(receiver, nullptr);
    char buffer[8];
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), -1);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 2000);
    aMulticast_Destroy(&receiver);
}

}  // namespace
