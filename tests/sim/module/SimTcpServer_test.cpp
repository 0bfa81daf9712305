// The TCP front end with real socket clients: a raw socket, and the library's own socket stream.

#include "SimTcpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "SimTestSupport.h"
#include "aStream_Socket.h"

namespace {

using namespace sim::tessaline;
using namespace std::chrono_literals;
using simtest::Bytes;
using simtest::Hex;

using Clock = std::chrono::steady_clock;

// A plain TCP client of 127.0.0.1, closed with the object.
class Client {
  public:
    // Connects to the loopback address at once. If that fails, connect's errno is kept in error_
    // before close can overwrite it, and fd_ is set to -1, so Connected() is false and the
    // destructor closes nothing.
    explicit Client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            error_ = errno;
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool Connected() const { return fd_ >= 0; }
    int Error() const { return error_; }

    // True only when send took every byte in one call. MSG_NOSIGNAL makes a send on a connection
    // the server has closed fail with an error instead of raising SIGPIPE.
    bool Send(const std::string& hex) {
        std::vector<uint8_t> bytes = Bytes(hex);
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Up to `count` bytes, waiting at most 10 s in all.
    std::string Receive(size_t count) { return Hex(testsupport::ReadUntil(fd_, count, 10s)); }
    // True when the server closed the connection within 10 s.
    bool ClosedByPeer() {
        // Waits up to 10000 ms for readability, then reads one byte. A result of 0 is an orderly
        // close and ECONNRESET is a reset; a timeout or an arriving data byte both count as not
        // closed.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        uint8_t byte;
        ssize_t n = recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

  private:
    int fd_ = -1;
    int error_ = 0;
};

class SimTcpServerTest : public ::testing::Test {
  protected:
    // Start(0) lets the kernel pick a free port, which Port() reads back; a failed ASSERT here
    // stops the test before its body runs.
    void SetUp() override {
        module = std::make_shared<SimModule>();
        server = std::make_unique<SimTcpServer>(module);
        ASSERT_EQ(server->Start(0), aErrNone);
        port = server->Port();
        ASSERT_NE(port, 0);
    }

    std::shared_ptr<SimModule> module;
    std::unique_ptr<SimTcpServer> server;
    uint16_t port = 0;
};

TEST_F(SimTcpServerTest, AnswersAProbeOverARealConnection) {
    Client client(port);
    ASSERT_TRUE(client.Connected());
    // WaitForConnection takes the running count of accepted connections, which is why later tests
    // wait for 2 for their second host.
    ASSERT_TRUE(server->WaitForConnection(1, 10s));
    ASSERT_TRUE(client.Send("AF 01 01 AD 00"));
    EXPECT_EQ(client.Receive(2), "02 00");
    EXPECT_EQ(module->ForceRoute(), std::optional<bool>(true));
}

// Uses only the library's stream calls and no WaitForConnection: the write can reach the kernel
// before the server accepts, and the read waits up to 10 s for the reply.
TEST_F(SimTcpServerTest, TheLibrarysSocketStreamIsServed) {
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), port, &stream), aErrNone);
    const uint8_t probe[] = {0xAD, 0x00};
    ASSERT_EQ(aStream_Write(stream, probe, 2), aErrNone);
    EXPECT_EQ(Hex(simtest::ReadUntil(stream, 2)), "02 00");
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST_F(SimTcpServerTest, ServesTheNextHostOnceTheFirstHasGone) {
    {
        // The inner block destroys the first client, closing its socket before the second
        // connects; ConnectionCount then counts both accepted connections.
        Client first(port);
        ASSERT_TRUE(server->WaitForConnection(1, 10s));
        ASSERT_TRUE(first.Send("AD 00"));
        EXPECT_EQ(first.Receive(2), "02 00");
    }
    Client second(port);
    ASSERT_TRUE(server->WaitForConnection(2, 10s));
    ASSERT_TRUE(second.Send("AD 00"));
    EXPECT_EQ(second.Receive(2), "02 00");
    EXPECT_EQ(server->ConnectionCount(), 2u);
}

TEST_F(SimTcpServerTest, AWaitingHostIsTakenWhenTheCurrentOneLeaves) {
    auto first = std::make_unique<Client>(port);
    ASSERT_TRUE(server->WaitForConnection(1, 10s));
    // This connect completes in the listen backlog, so it succeeds and its bytes are sent, yet
    // probesAnswered stays at 1 until the first client is destroyed and the server takes the
    // queued one.
    Client second(port);  // queued by the kernel, not yet served
    ASSERT_TRUE(second.Connected());
    ASSERT_TRUE(second.Send("AD 00"));
    ASSERT_TRUE(first->Send("AD 00"));
    EXPECT_EQ(first->Receive(2), "02 00");
    EXPECT_EQ(module->Stats().probesAnswered, 1u);

    first.reset();
    EXPECT_EQ(second.Receive(2), "02 00");
    EXPECT_EQ(server->ConnectionCount(), 2u);
}

TEST_F(SimTcpServerTest, TheModuleCanDropTheConnectionAndTheHostReconnects) {
    Client first(port);
    ASSERT_TRUE(server->WaitForConnection(1, 10s));
    // DropConnection closes the socket and detaches the module but leaves the server listening, so
    // a new host is accepted as connection 2.
    server->DropConnection();
    EXPECT_FALSE(server->IsConnected());
    EXPECT_FALSE(module->IsAttached());
    EXPECT_TRUE(first.ClosedByPeer());

    Client second(port);
    ASSERT_TRUE(server->WaitForConnection(2, 10s));
    ASSERT_TRUE(second.Send("AD 00"));
    EXPECT_EQ(second.Receive(2), "02 00");
}

TEST_F(SimTcpServerTest, ADisconnectFaultClosesTheConnection) {
    Client client(port);
    ASSERT_TRUE(server->WaitForConnection(1, 10s));
    SimFault fault;
    // With this fault the first packet is still answered and the second makes the server close the
    // connection; the server then accepts a fresh host.
    ASSERT_TRUE(ParseFault("in:packet:2:disconnect", &fault));
    module->InjectFault(fault);
    ASSERT_TRUE(client.Send("AD 00"));
    EXPECT_EQ(client.Receive(2), "02 00");
    ASSERT_TRUE(client.Send("AD 00"));
    EXPECT_TRUE(client.ClosedByPeer());

    Client again(port);
    ASSERT_TRUE(server->WaitForConnection(2, 10s));
    ASSERT_TRUE(again.Send("AD 00"));
    EXPECT_EQ(again.Receive(2), "02 00");
}

TEST_F(SimTcpServerTest, StopsAndRestartsListeningOnTheSamePort) {
    Client connected(port);
    ASSERT_TRUE(server->WaitForConnection(1, 10s));
    // StopListening closes both the listening socket and the current connection, so the connect
    // below is refused with ECONNREFUSED.
    server->StopListening();
    EXPECT_FALSE(server->IsListening());
    EXPECT_TRUE(connected.ClosedByPeer());
    Client refused(port);
    EXPECT_FALSE(refused.Connected());
    EXPECT_EQ(refused.Error(), ECONNREFUSED);

    // StartListening reuses the port from Start and returns aErrNone when it is already listening.
    ASSERT_EQ(server->StartListening(), aErrNone);
    EXPECT_EQ(server->StartListening(), aErrNone);  // already listening
    EXPECT_EQ(server->Port(), port);
    Client back(port);
    ASSERT_TRUE(server->WaitForConnection(2, 10s));
    ASSERT_TRUE(back.Send("AD 00"));
    EXPECT_EQ(back.Receive(2), "02 00");
}

TEST_F(SimTcpServerTest, StartTwiceIsBusyAndStopAllowsAFreshStart) {
    // A second Start while running is aErrBusy; Stop may be called repeatedly; after Stop,
    // StartListening needs a new Start and returns aErrNotReady.
    EXPECT_EQ(server->Start(0), aErrBusy);
    server->Stop();
    server->Stop();  // harmless twice
    Client refused(port);
    EXPECT_FALSE(refused.Connected());
    EXPECT_EQ(server->StartListening(), aErrNotReady);
    // Start(0) may pick another port, so the client takes Port() again instead of the fixture's
    // port.
    ASSERT_EQ(server->Start(0), aErrNone);
    Client client(server->Port());
    ASSERT_TRUE(server->WaitForConnection(1, 10s));
}

TEST(SimTcpServer, APortInUseIsBusy) {
    auto module = std::make_shared<SimModule>();
    // Both servers share one module; the second cannot bind the port the first holds and reports
    // aErrBusy.
    SimTcpServer first(module), second(module);
    ASSERT_EQ(first.Start(0), aErrNone);
    EXPECT_EQ(second.Start(first.Port()), aErrBusy);
}

}  // namespace
