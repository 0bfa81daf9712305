#include "aDiscovery.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <ifaddrs.h>
#include <libusb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aDiscoveryInternal.h"
#include "aMulticast.h"
#include "aUSB.h"
#include "zBeaconInterface.h"

namespace {

constexpr size_t kSerialBufferSize = 32;
constexpr size_t kSerialTextLength = 8;
constexpr size_t kReplyModelByte = 12;
constexpr uint8_t kModelUnknown = 0xFF;

// Offers `spec` to the callback and counts it when accepted. False when the walk is to stop.
bool sOffer(const linkSpec* spec, aDiscoveryModuleFoundProc callback, void* ref, uint8_t* count) {
    bool success = false;
    const bool goOn = callback(spec, &success, ref);
    if (success && *count < UINT8_MAX) ++*count;
    return goOn;
}

// --- USB --------------------------------------------------------------------------------------

// Exactly eight hexadecimal digits; anything else is not a family serial number (a partial parse
// would name another module).
bool sParseSerialText(const unsigned char* text, int length, uint32_t* serialNumber) {
    if (length != static_cast<int>(kSerialTextLength)) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < kSerialTextLength; ++i) {
        const unsigned char c = text[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return false;
        }
        value = value << 4 | digit;
    }
    *serialNumber = value;
    return true;
}

// The serial number of an opened family device; false when it has no usable serial string.
bool sReadSerialNumber(libusb_device* device, libusb_device_handle* handle, uint32_t* serialNumber,
                       uint16_t* productId) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
    if (descriptor.iSerialNumber == 0) return false;
    unsigned char text[kSerialBufferSize] = {};
    const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                                          sizeof(text) - 1);
    if (!sParseSerialText(text, length, serialNumber)) return false;
    *productId = descriptor.idProduct;
    return true;
}

void sCopyToUSBLinkspec(linkSpec* spec, uint32_t serialNumber, uint16_t productId) {
    spec->type = USB;
    spec->serialNumber = serialNumber;
    spec->module = 0;
    spec->router = 0;
    spec->routerSerialNumber = 0;
    spec->model = productId & 0xFF;
    spec->t.usb.usbId = serialNumber;
}

uint8_t sEnumerateUSB(aDiscoveryModuleFoundProc callback, void* ref) {
    libusb_context* context = TessaLine_libusb_context();
    if (!context) return 0;
    libusb_device** devices = nullptr;
    const ssize_t listed = libusb_get_device_list(context, &devices);
    if (listed < 0) return 0;
    uint8_t count = 0;
    bool goOn = true;
    for (ssize_t i = 0; i < listed && goOn; ++i) {
        libusb_device* device = devices[i];
        if (!is_tessaline_device(device)) continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(device, &handle) != LIBUSB_SUCCESS) continue;
        uint32_t serialNumber = 0;
        uint16_t productId = 0;
        if (sReadSerialNumber(device, handle, &serialNumber, &productId)) {
            linkSpec* spec = aLinkSpec_Create(USB);
            if (spec) {
                sCopyToUSBLinkspec(spec, serialNumber, productId);
                goOn = sOffer(spec, callback, ref, &count);
                aLinkSpec_Destroy(&spec);
            }
        }
        libusb_close(handle);
    }
    libusb_free_device_list(devices, 1);
    return count;
}

// --- TCP/IP -----------------------------------------------------------------------------------

uint32_t SockAddrToUint32(const sockaddr* address) {
    if (!address || address->sa_family != AF_INET) return 0;
    sockaddr_in in{};
    memcpy(&in, address, sizeof(in));
    return ntohl(in.sin_addr.s_addr);
}

void sTCPIPCleanup(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The reply socket: UDP, any address, port 9889, receives wait at most 2 seconds. -1 on failure.
int sTCPIPSetupListener() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    timeval timeout{};
    timeout.tv_sec = aDISCOVERY_RECEIVE_TIMEOUT_MS / 1000;
    timeout.tv_usec = (aDISCOVERY_RECEIVE_TIMEOUT_MS % 1000) * 1000;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(aDISCOVERY_REPLY_PORT);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        sTCPIPCleanup(&fd);
    }
    return fd;
}

// Sends one request out of the interface with the (host-order) address `interfaceAddress`
// (0: the system's choice). True when the datagram went out.
bool sTCPIPMultiCast(uint32_t interfaceAddress) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    in_addr outgoing{};
    outgoing.s_addr = htonl(interfaceAddress);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(aDISCOVERY_REQUEST_PORT);
    inet_pton(AF_INET, aDISCOVERY_MULTICAST_GROUP, &group.sin_addr);
    uint8_t request[aDISCOVERY_DATAGRAM_SIZE] = {aDISCOVERY_REQUEST_MARK};
    bool sent = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
                setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) == 0 &&
                sendto(fd, request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&group),
                       sizeof(group)) == static_cast<ssize_t>(sizeof(request));
    if (close(fd) != 0) sent = false;
    return sent;
}

// An interface that carries a request: IPv4, not a loopback interface, address neither 0 nor
// 127.0.0.1.
bool sIsDiscoveryInterface(const ifaddrs* entry) {
    const uint32_t address = SockAddrToUint32(entry->ifa_addr);
    return address != 0 && address != INADDR_LOOPBACK && (entry->ifa_flags & IFF_LOOPBACK) == 0;
}

// Sends one request per discovery interface; true when at least one went out.
bool sTCPIPSendRequests() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return sTCPIPMultiCast(0);
    bool anySent = false;
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (sIsDiscoveryInterface(entry) && sTCPIPMultiCast(SockAddrToUint32(entry->ifa_addr)))
            anySent = true;
    }
    freeifaddrs(interfaces);
    return anySent;
}

// Receives one datagram into `datagram` (at most aDISCOVERY_DATAGRAM_SIZE bytes are kept).
// Returns the number of bytes kept, or -1 when the receive failed or timed out; an interrupted
// receive is retried.
ssize_t sTCPIPReceive(int fd, uint8_t* datagram, sockaddr_in* sender) {
    ssize_t received = -1;
    do {
        socklen_t senderLength = sizeof(*sender);
        memset(sender, 0, sizeof(*sender));
        received = recvfrom(fd, datagram, aDISCOVERY_DATAGRAM_SIZE, 0,
                            reinterpret_cast<sockaddr*>(sender), &senderLength);
    } while (received < 0 && errno == EINTR);
    return received;
}

// A turn at the reply port. Of several sockets of one host bound to the reply port at once (two
// processes discovering together, as when each module of a rack gets an update of its own), only
// the newest gets the replies the modules send there, and the others miss the replies to their
// own requests: a module that is there is not found. So a discovery waits until no other one of
// the host listens. The turn is the name of an abstract unix socket, which, like the port,
// belongs to the network namespace, and which the kernel frees however its holder ends. A holder
// that keeps it beyond kTurnWaitMs (a stopped process) is not waited for any longer.
class ReplyPortTurn {
  public:
    ReplyPortTurn() {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        // Abstract: the name starts with a zero byte and is not a file.
        const int length = snprintf(name.sun_path + 1, sizeof(name.sun_path) - 1,
                                    "TessaLine discovery reply port %u", aDISCOVERY_REPLY_PORT);
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
        for (unsigned waited = 0;; waited += kTurnPollMs) {
            if (bind(fd_, reinterpret_cast<const sockaddr*>(&name), size) == 0) return;
            if (errno != EADDRINUSE || waited >= kTurnWaitMs) break;
            usleep(kTurnPollMs * 1000);
        }
        close(fd_);
        fd_ = -1;
    }
    ~ReplyPortTurn() {
        if (fd_ >= 0) close(fd_);
    }
    ReplyPortTurn(const ReplyPortTurn&) = delete;
    ReplyPortTurn& operator=(const ReplyPortTurn&) = delete;

  private:
    static constexpr unsigned kTurnPollMs = 5;
    static constexpr unsigned kTurnWaitMs = 30000;
    int fd_ = -1;
};

uint8_t sEnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* ref) {
    const ReplyPortTurn turn;
    // The listener comes first, so that no reply can arrive before it is there.
    int listener = sTCPIPSetupListener();
    if (listener < 0) return 0;
    uint8_t count = 0;
    if (sTCPIPSendRequests()) {
        uint8_t datagram[aDISCOVERY_DATAGRAM_SIZE];
        sockaddr_in sender{};
        bool goOn = true;
        ssize_t received = -1;
        while (goOn && (received = sTCPIPReceive(listener, datagram, &sender)) >= 0) {
            linkSpec* spec = aLinkSpec_Create(TCPIP);
            if (!spec) continue;
            aDiscovery_ReadReply(datagram, static_cast<size_t>(received), sender.sin_addr.s_addr,
                                 spec);
            goOn = sOffer(spec, callback, ref, &count);
            aLinkSpec_Destroy(&spec);
        }
    }
    sTCPIPCleanup(&listener);
    return count;
}

// --- Link servers ---------------------------------------------------------------------------

const uint32_t kLoopbackAddress = htonl(INADDR_LOOPBACK);  // network byte order
constexpr unsigned kSlotTurnPollMs = 5;
// Five answer windows: a few searches asking one slot at once each get their turn.
constexpr unsigned kSlotTurnWaitMs = 5 * aMULTICAST_RECEIVE_TIMEOUT_MS;

uint32_t sAddressOf(const char* dotted) {
    in_addr address{};
    return dotted && inet_pton(AF_INET, dotted, &address) == 1 ? address.s_addr : 0;
}

// A server answer: exactly one specifier, of the AWEAVE type (a datagram of another size, or a
// specifier of another transport, is not a server describing itself). `length` is what arrived.
bool sReadAnswer(const void* datagram, size_t length, linkSpec* spec) {
    if (length != sizeof(linkSpec)) return false;
    memcpy(spec, datagram, sizeof(linkSpec));
    return spec->type == AWEAVE;
}

// Records `spec` as seen and offers it. False when the walk is to stop.
bool sOfferServer(const linkSpec& spec, std::vector<linkSpec>* seen,
                  aDiscoveryModuleFoundProc callback, void* ref, uint8_t* count) {
    seen->push_back(spec);
    return sOffer(&spec, callback, ref, count);
}

// The receiver of a slot's reply port. Another search may be asking the same slot at this moment
// (its receiver holds the port for at most one answer window): the search then waits its turn,
// up to kSlotTurnWaitMs, instead of failing. Null when the port stays held or can't be bound.
aMulticastRef sTakeReplyPort(uint32_t group, uint16_t replyPort) {
    for (unsigned waited = 0;; waited += kSlotTurnPollMs) {
        aMulticastRef reply = aMulticast_Create(kLoopbackAddress, group, replyPort, false);
        if (reply || errno != EADDRINUSE || waited >= kSlotTurnWaitMs) return reply;
        usleep(kSlotTurnPollMs * 1000);
    }
}

// Reads the datagrams on `reply` until the slot's answer comes or the answer window ends. The
// answer is one AWEAVE specifier sent from the slot's request port, which only the server holding
// the slot can send from; anything else (a forged answer, another size, another searcher's
// traffic) is skipped and the window goes on.
bool sAwaitAnswer(aMulticastRef reply, uint16_t requestPort, linkSpec* spec) {
    const int64_t deadline = zclock_mono() + aMULTICAST_RECEIVE_TIMEOUT_MS;
    for (int64_t left = aMULTICAST_RECEIVE_TIMEOUT_MS; left > 0; left = deadline - zclock_mono()) {
        // Room for more than an answer, so that a longer datagram shows as one instead of being
        // cut to the size of an answer.
        uint8_t datagram[2 * sizeof(linkSpec)];
        uint16_t senderPort = 0;
        const int received = aMulticast_ReceiveFrom(reply, datagram, sizeof datagram,
                                                    static_cast<uint32_t>(left), nullptr,
                                                    &senderPort);
        if (received < 0) return false;
        if (received != static_cast<int>(sizeof(linkSpec))) {
            aDefs_Trace(aDEBUG_DISCOVERY, "Unknown Error sending request message: %d\n", received);
            continue;
        }
        if (senderPort != requestPort || !sReadAnswer(datagram, sizeof(linkSpec), spec)) continue;
        aDefs_Trace(aDEBUG_DISCOVERY,
                    "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - Type: %d\n",
                    spec->serialNumber, spec->t.ip.ipPort, spec->t.ip.ipAddress, spec->type);
        return true;
    }
    return false;
}

// Asks the server holding slot `slot` for its answer. True with `spec` filled when it answered
// with a specifier within the answer window.
bool sAskSlot(unsigned slot, const uint8_t* magic, linkSpec* spec) {
    const uint32_t group = sAddressOf(aDISCOVERY_SERVER_GROUP);
    const auto requestPort = static_cast<uint16_t>(aDISCOVERY_SLOT_REQUEST_PORT + slot);
    const auto replyPort = static_cast<uint16_t>(aDISCOVERY_SLOT_REPLY_PORT + slot);
    aMulticastRef reply = sTakeReplyPort(group, replyPort);
    aMulticastRef request = aMulticast_Create(kLoopbackAddress, group, requestPort, true);
    const bool answered = reply && request && aMulticast_Send(request, magic, 4) == 4 &&
                          sAwaitAnswer(reply, requestPort, spec);
    aMulticast_Destroy(&request);
    aMulticast_Destroy(&reply);
    return answered;
}

// True when no server holds `slot`: its request port can be bound.
bool sSlotIsFree(unsigned slot) {
    aMulticastRef probe =
        aMulticast_Create(kLoopbackAddress, sAddressOf(aDISCOVERY_SERVER_GROUP),
                          static_cast<uint16_t>(aDISCOVERY_SLOT_REQUEST_PORT + slot), false);
    if (!probe) return false;
    aMulticast_Destroy(&probe);
    return true;
}

// One beacon received within the wait: true with the sender's text and the content.
bool sReceiveBeacon(zactor_t* beacon, std::string* sender, std::vector<uint8_t>* content) {
    zmsg_t* message = zmsg_recv(beacon);
    if (!message) return false;
    char* address = zmsg_popstr(message);
    zframe_t* frame = zmsg_pop(message);
    const bool whole = address && frame;
    if (whole) {
        *sender = address;
        content->assign(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    }
    zstr_free(&address);
    zframe_destroy(&frame);
    zmsg_destroy(&message);
    return whole;
}

// Configures a new beacon actor on the interface CZMQ is set to. Null (nothing left behind) when
// the host has no usable interface there: the beacon then has no socket.
zactor_t* sStartBeacon(std::string* hostname) {
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (!beacon) return nullptr;
    zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(aDISCOVERY_BEACON_PORT));
    char* host = zstr_recv(beacon);
    *hostname = host ? host : "";
    zstr_free(&host);
    aDefs_Trace(aDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n",
                hostname->c_str(), aDISCOVERY_BEACON_PORT);
    if (hostname->empty()) zactor_destroy(&beacon);
    return beacon;
}

// --- Searches ---------------------------------------------------------------------------------

linkSpec* sFind(linkType type, uint32_t serialNumber, aDiscoveryModuleFoundProc callback,
                uint32_t networkInterface) {
    linkSpec* found = aLinkSpec_Create(type);
    if (!found) return nullptr;
    found->serialNumber = serialNumber;
    if (aDiscovery_EnumerateModules(type, callback, found, networkInterface) == 0)
        aLinkSpec_Destroy(&found);
    return found;
}

}  // namespace

void aDiscovery_ReadReply(const uint8_t* datagram, size_t length, uint32_t senderAddress,
                          linkSpec* spec) {
    uint8_t reply[aDISCOVERY_DATAGRAM_SIZE] = {};
    reply[kReplyModelByte] = kModelUnknown;
    if (datagram) memcpy(reply, datagram, std::min<size_t>(length, sizeof reply));
    const uint32_t serialNumber =
        static_cast<uint32_t>(reply[4]) | static_cast<uint32_t>(reply[5]) << 8 |
        static_cast<uint32_t>(reply[6]) << 16 | static_cast<uint32_t>(reply[7]) << 24;
    spec->type = TCPIP;
    spec->serialNumber = serialNumber;
    spec->module = reply[1];
    spec->router = reply[1];
    spec->routerSerialNumber = serialNumber;
    spec->model = reply[kReplyModelByte];
    spec->t.ip.ipAddress = senderAddress;
    spec->t.ip.ipPort = static_cast<uint32_t>(reply[2]) | static_cast<uint32_t>(reply[3]) << 8;
}

bool _isNewSpec(const std::vector<linkSpec>& seen, const linkSpec& spec) {
    return std::any_of(seen.begin(), seen.end(), [&](const linkSpec& known) {
        return known.serialNumber == spec.serialNumber;
    });
}

uint8_t _findLinkSpecs_multicast(bool localMode, aDiscoveryModuleFoundProc callback, void* ref) {
    const uint8_t magic[4] = {
        static_cast<uint8_t>(aDISCOVERY_SERVER_MAGIC), static_cast<uint8_t>(aDISCOVERY_SERVER_MAGIC >> 8),
        static_cast<uint8_t>(aDISCOVERY_SERVER_MAGIC >> 16),
        static_cast<uint8_t>(aDISCOVERY_SERVER_MAGIC >> 24)};
    std::vector<linkSpec> seen;
    uint8_t count = 0;
    bool goOn = callback != nullptr;
    for (unsigned slot = 0; slot < aDISCOVERY_SERVER_SLOTS && goOn; ++slot) {
        if (sSlotIsFree(slot)) continue;
        linkSpec spec{};
        if (!sAskSlot(slot, magic, &spec) || _isNewSpec(seen, spec)) continue;
        if (localMode && spec.t.ip.ipAddress != kLoopbackAddress) {
            aDefs_Trace(aDEBUG_DISCOVERY, "We are in local mode, ignoring(2)\n");
            continue;
        }
        goOn = sOfferServer(spec, &seen, callback, ref, &count);
    }
    return count;
}

uint8_t _findLinkSpecs_beacon(bool localMode, aDiscoveryModuleFoundProc callback, void* ref) {
    if (!callback) return 0;
    std::string hostname;
    zactor_t* beacon = sStartBeacon(&hostname);
    if (!beacon) return 0;
    const uint32_t hostAddress = sAddressOf(hostname.c_str());
    zsock_send(beacon, "sbi", "PUBLISH", aDISCOVERY_BEACON_SERVICE,
               static_cast<size_t>(aDISCOVERY_BEACON_SERVICE_SIZE),
               static_cast<int>(aDISCOVERY_BEACON_INTERVAL_MS));
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));

    std::vector<linkSpec> seen;
    uint8_t count = 0;
    bool goOn = true;
    std::string sender;
    std::vector<uint8_t> content;
    // Each wait is a 100 ms slice of the search's window, and every beacon that arrives in it is
    // read: a flood of other datagrams can't use the waits up before the answers come.
    const int64_t start = zclock_mono();
    unsigned wait = 0;
    for (; wait < aDISCOVERY_BEACON_WAITS && goOn; ++wait) {
        const int64_t sliceEnd =
            start + static_cast<int64_t>(wait + 1) * aDISCOVERY_BEACON_WAIT_MS;
        for (int64_t left = sliceEnd - zclock_mono(); left > 0 && goOn;
             left = sliceEnd - zclock_mono()) {
            zsock_set_rcvtimeo(beacon, static_cast<int>(left));
            linkSpec spec{};
            if (!sReceiveBeacon(beacon, &sender, &content) ||
                !sReadAnswer(content.data(), content.size(), &spec) || _isNewSpec(seen, spec))
                continue;
            aDefs_Trace(aDEBUG_DISCOVERY,
                        "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: "
                        "%d - Model: %d\n",
                        spec.serialNumber, spec.t.ip.ipPort, spec.t.ip.ipAddress, spec.type,
                        spec.model);
            if (localMode && spec.t.ip.ipAddress != kLoopbackAddress &&
                spec.t.ip.ipAddress != hostAddress) {
                aDefs_Trace(aDEBUG_DISCOVERY, "We are in local mode, ignoring(1)\n");
                continue;
            }
            goOn = sOfferServer(spec, &seen, callback, ref, &count);
        }
    }
    // Only a search that made all its waits is done; one the callback stopped earlier is not.
    if (wait == aDISCOVERY_BEACON_WAITS && goOn)
        aDefs_Trace(aDEBUG_DISCOVERY, "Done with discovery\n");
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    zactor_destroy(&beacon);
    return count;
}

uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localMode,
                                    aDiscoveryModuleFoundProc callback, void* ref) {
    if (!zBeaconInterface_backupSetAndLock(interfaceText)) return 0;
    const uint8_t count = _findLinkSpecs_beacon(localMode, callback, ref);
    zBeaconInterface_restoreAndUnlock();
    return count;
}

int aDiscovery_GetIPv4Interfaces(uint32_t* addresses, int max) {
    if (!addresses || max < 1) return 0;
    ziflist_t* interfaces = ziflist_new();
    int count = 0;
    for (const char* name = interfaces ? ziflist_first(interfaces) : nullptr;
         name && count < max; name = ziflist_next(interfaces)) {
        const char* text = ziflist_address(interfaces);
        if (!text) break;
        in_addr address{};
        if (inet_pton(AF_INET, text, &address) != 1) continue;
        addresses[count++] = address.s_addr;
        aDefs_Trace(aDEBUG_DISCOVERY, "Interface Found: %d\n", address.s_addr);
    }
    ziflist_destroy(&interfaces);
    aDefs_Trace(aDEBUG_DISCOVERY, "aDiscovery_GetIPv4Interfaces count: %d\n", count);
    return count;
}

int aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int size) {
    if (!text || size < static_cast<int>(INET_ADDRSTRLEN)) return 0;
    memset(text, 0, static_cast<size_t>(size));
    in_addr in{};
    in.s_addr = address;
    if (!inet_ntop(AF_INET, &in, text, static_cast<socklen_t>(size))) return 0;
    return static_cast<int>(strlen(text));
}

uint8_t aDiscovery_Enumerate_aWeaveModules(aDiscoveryModuleFoundProc callback, void* ref,
                                           uint32_t networkInterface) {
    if (!callback) return 0;
    const bool localMode = networkInterface == 0 || networkInterface == kLoopbackAddress;
    uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
    const int found = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
    aDefs_Trace(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_aWeaveModules found count: %d\n", found);
    if (localMode || found == 0) return _findLinkSpecs_multicast(true, callback, ref);
    char text[INET_ADDRSTRLEN];
    aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text);
    aDefs_Trace(aDEBUG_DISCOVERY, "New Interface: %s\n", text);
    return _findLinkSpecs_beaconHelper(text, false, callback, ref);
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface) {
    if (!callback) return 0;
    switch (type) {
        case USB:
            return sEnumerateUSB(callback, ref);
        case TCPIP:
            return sEnumerateTCPIP(callback, ref);
        case AWEAVE:
            return aDiscovery_Enumerate_aWeaveModules(callback, ref, networkInterface);
        default:
            return 0;
    }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return sFind(type, serialNumber, cbSNCallback, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return sFind(type, 0, cbFirstCallback, networkInterface);
}

bool cbSNCallback(const linkSpec* spec, bool* success, void* ref) {
    auto* wanted = static_cast<linkSpec*>(ref);
    if (!spec || !success || !wanted || spec->serialNumber != wanted->serialNumber) return true;
    memcpy(wanted, spec, sizeof(linkSpec));
    *success = true;
    return false;
}

bool cbFirstCallback(const linkSpec* spec, bool* success, void* ref) {
    auto* first = static_cast<linkSpec*>(ref);
    if (!spec || !success || !first || spec->serialNumber == 0) return true;
    memcpy(first, spec, sizeof(linkSpec));
    *success = true;
    return false;
}
