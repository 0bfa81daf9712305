// Fuzzes the local discovery of link servers with arbitrary answers.
//
// A stand-in server holds slot 0 on loopback and answers every request magic with the input (after
// its first byte, whose lowest bit selects local mode). The search must offer the answer exactly
// when it is one whole AWEAVE specifier (in local mode one advertising 127.0.0.1), and then offer
// it byte for byte as it came. Runs inside a private network namespace (./run fuzz).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "aDiscoveryInternal.h"
#include "aLinkSpec.h"

namespace {

void Check(bool condition) {
    if (!condition) abort();
}

// The server side of slot 0: answers each request with the current answer.
class SlotServer {
  public:
    SlotServer() {
        request_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(aDISCOVERY_SLOT_REQUEST_PORT);
        Check(bind(request_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        ip_mreq join{};
        inet_pton(AF_INET, aDISCOVERY_SERVER_GROUP, &join.imr_multiaddr);
        join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        Check(setsockopt(request_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0);
        std::thread([this] { Answer(); }).detach();  // lives as long as the fuzzing process
    }

    void SetAnswer(const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_.assign(data, data + size);
    }

  private:
    void Answer() {
        const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(out, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(aDISCOVERY_SLOT_REPLY_PORT);
        inet_pton(AF_INET, aDISCOVERY_SERVER_GROUP, &group.sin_addr);
        for (;;) {
            uint8_t request[8];
            if (recv(request_, request, sizeof request, 0) != 4) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            sendto(out, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&group),
                   sizeof group);
        }
    }

    int request_ = -1;
    std::mutex mutex_;
    std::vector<uint8_t> answer_;
};

struct Offers {
    std::vector<linkSpec> specs;
    static bool Callback(const linkSpec* spec, bool* success, void* ref) {
        static_cast<Offers*>(ref)->specs.push_back(*spec);
        *success = true;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SlotServer server;
    if (size == 0 || size > 1024) return 0;
    const bool localMode = (data[0] & 1) != 0;
    const uint8_t* answer = data + 1;
    const size_t answerSize = size - 1;
    server.SetAnswer(answer, answerSize);

    Offers offers;
    const uint8_t count = _findLinkSpecs_multicast(localMode, Offers::Callback, &offers);

    bool wanted = answerSize == sizeof(linkSpec);
    linkSpec sent{};
    if (wanted) {
        memcpy(&sent, answer, sizeof sent);
        wanted = sent.type == AWEAVE && (!localMode || sent.t.ip.ipAddress == htonl(INADDR_LOOPBACK));
    }
    Check(count == offers.specs.size());
    Check(offers.specs.size() == (wanted ? 1u : 0u));
    if (wanted) Check(memcmp(&offers.specs[0], &sent, sizeof sent) == 0);
    return 0;
}
