// Fuzzes the reading of TCP/IP discovery replies with arbitrary datagrams.
//
// Besides memory safety it checks the layout the host relies on: the specifier is a TCPIP one
// carrying the sender's address, a 16-bit port, the reply's address byte as module and router,
// the same serial number as module and router serial number, and the model 255 whenever the
// reply is too short to carry one; bytes a short reply lacks read as 0.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aDiscovery.h"
#include "aLinkSpec.h"

namespace {

void Check(bool condition) {
    if (!condition) abort();
}

uint32_t ByteOr0(const uint8_t* data, size_t size, size_t at) {
    return at < size ? data[at] : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first four bytes play the sender's address; the rest is the datagram.
    uint32_t sender = 0;
    if (size >= sizeof sender) {
        memcpy(&sender, data, sizeof sender);
        data += sizeof sender;
        size -= sizeof sender;
    }
    linkSpec* spec = aLinkSpec_Create(TCPIP);
    Check(spec != nullptr);
    aDiscovery_ReadReply(size ? data : nullptr, size, sender, spec);

    const uint32_t serial = ByteOr0(data, size, 4) | ByteOr0(data, size, 5) << 8 |
                            ByteOr0(data, size, 6) << 16 |
                            static_cast<uint32_t>(ByteOr0(data, size, 7)) << 24;
    Check(spec->type == TCPIP);
    Check(spec->t.ip.ipAddress == sender);
    Check(spec->t.ip.ipPort == (ByteOr0(data, size, 2) | ByteOr0(data, size, 3) << 8u));
    Check(spec->module == ByteOr0(data, size, 1) && spec->router == spec->module);
    Check(spec->serialNumber == serial && spec->routerSerialNumber == serial);
    Check(spec->model == (size > 12 ? data[12] : 0xFFu));
    aLinkSpec_Destroy(&spec);
    return 0;
}
