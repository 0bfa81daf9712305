// Fuzzes the local discovery of link servers with arbitrary answers.
//
// A stand-in server holds slot 0 on loopback and answers every request magic with the input (after
// its first byte, whose lowest bit selects local mode), then with a well-formed closing answer, as
// a server does, from the slot's request port. The search takes the first whole AWEAVE specifier:
// the input exactly when it is one (offered, in local mode, only when it advertises 127.0.0.1),
// byte for byte as it came; else the closing answer, so no input costs the whole answer window.
// Runs inside a private network namespace (./run fuzz).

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

linkSpec ClosingAnswer() {
    linkSpec spec{};
    spec.type = AWEAVE;
    spec.serialNumber = 0xC105ED00;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = 1;
    return spec;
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
        const int out = request_;  // answers leave from the slot's request port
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
            const linkSpec closing = ClosingAnswer();
            sendto(out, &closing, sizeof closing, 0, reinterpret_cast<sockaddr*>(&group),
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

    linkSpec sent{};
    const bool specifier = answerSize == sizeof(linkSpec) &&
                           (memcpy(&sent, answer, sizeof sent), sent.type == AWEAVE);
    const bool offered = !specifier || !localMode || sent.t.ip.ipAddress == htonl(INADDR_LOOPBACK);
    const linkSpec wanted = specifier ? sent : ClosingAnswer();
    Check(count == offers.specs.size());
    Check(offers.specs.size() == (offered ? 1u : 0u));
    if (offered) Check(memcmp(&offers.specs[0], &wanted, sizeof wanted) == 0);
    return 0;
}
