#include "Link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "LinkStore.h"
#include "LinkStream.h"
#include "aDiscovery.h"
#include "aFile.h"
#include "aLink.h"
#include "aLinkRegistry.h"
#include "aLogger.h"
#include "aTime.h"

namespace Quillmet::TessaLine {

namespace {

constexpr uint8_t kMaxPacketData = aPACKET_MAX_DATA - 1;  // after the command byte
constexpr uint32_t kWaitForLinkPolls = 200;
constexpr uint32_t kWaitForLinkPollMs = 10;
constexpr uint32_t kModuleAddressTimeoutMs = 1000;
constexpr uint32_t kReceivePacketTimeoutMs = 1000;
constexpr uint32_t kTraceIdleMs = 5;
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kStreamDisableOption = 0x82;
constexpr uint8_t kStreamStatusOption = 1;
constexpr uint8_t kReplyToSet = 0xC0;
const uint8_t kStartRecord[] = {'S', 'T', 'A', 'R', 'T', '\0'};

// Held for the whole of every engine-link creation by any Link: two creations of the same
// module's link must not race each other in the registry.
std::mutex linkCreateHelperSerializer;

bool sIsModuleAddress(uint8_t module) {
    return module != 0 && (module & 1) == 0;
}

// Accepts the reply that matches the record's module, command, option and index, and fills the
// record from it.
bool sUEIFilter(const aPacket* packet, void* reference) {
    auto* message = static_cast<uei*>(reference);
    if (!packet || !message) return false;
    if (packet->address != message->module || packet->dataSize <= 2) return false;
    if (packet->data[0] != message->command || packet->data[1] != message->option ||
        (packet->data[2] & ueiSPECIFIER_INDEX_MASK) != message->specifier) {
        return false;
    }
    if (packet->data[2] & ueiSPECIFIER_ERROR) {
        message->specifier = packet->data[2];
        // An error reply without its code byte still must not read a stale byte.
        message->value.byteVal =
            packet->dataSize > 3 ? packet->data[3] : static_cast<uint8_t>(aErrUnknown);
        return true;
    }
    switch (packet->dataSize) {
        case 3:
            message->type = ueiTypeNone;
            break;
        case 4:
            message->type = ueiTypeByte;
            message->value.byteVal = packet->data[3];
            break;
        case 5:
            message->type = ueiTypeShort;
            message->value.shortVal = aUEI_RetrieveShort(&packet->data[3]);
            break;
        case 7:
            message->type = ueiTypeInt;
            message->value.intVal = aUEI_RetrieveInt(&packet->data[3]);
            break;
        default:
            break;
    }
    return true;
}

// The reply matching of sUEIFilter on a copy of the key, so that draining many packets never
// changes the key (an error reply rewrites the record's specifier).
bool sDropFilter(const aPacket* packet, void* reference) {
    uei key = *static_cast<const uei*>(reference);
    return sUEIFilter(packet, &key);
}

struct CommandMatch {
    uint8_t module;
    uint8_t count;
    const uint8_t* bytes;
};

// Accepts a packet from the module whose first `count` payload bytes equal `bytes`.
bool sCommandFilter(const aPacket* packet, void* reference) {
    const auto* match = static_cast<const CommandMatch*>(reference);
    if (!packet || !match || packet->address != match->module) return false;
    if (packet->dataSize < match->count) return false;
    return std::memcmp(packet->data, match->bytes, match->count) == 0;
}

// Accepts any packet without payload: the answer to an identify probe.
bool MatchMagic(const aPacket* packet, void*) {
    return packet && packet->dataSize == 0;
}

// Enumeration callback: takes the first module of the reference's model (any model for 0).
bool cbModelCallback(const linkSpec* spec, bool* success, void* reference) {
    auto* wanted = static_cast<linkSpec*>(reference);
    if (!spec || !wanted) return false;
    if (wanted->model != 0 && wanted->model != spec->model) return true;
    std::memcpy(wanted, spec, sizeof(linkSpec));
    if (success) *success = true;
    return false;
}

// Whether a failed discover-and-connect is tried once more over the other transport.
bool _fallbackHelper(aErr result, linkType type, bool fallback) {
    const bool retryable =
        result == aErrNotFound || result == aErrInitialization || result == aErrConnection;
    return retryable && (type == USB || type == AWEAVE) && fallback;
}

// Queues one packet on the engine link.
aErr sPut(uint32_t linkId, uint8_t address, uint8_t length, const uint8_t* payload) {
    static const uint8_t kEmpty = 0;
    aPacket* packet = aPacket_CreateWithData(address, length, length ? payload : &kEmpty);
    if (!packet) return aErrResource;
    const aErr err = aLink_PutPacket(linkId, packet);
    aPacket_Destroy(&packet);
    return err;
}

// Queues one request: the first `headerLength` bytes of `payload` (command, option, specifier
// and perhaps a sub-index), then the message's value of type none, byte, short or int.
// aErrParam for any other value type.
aErr sPutScalar(uint32_t linkId, const uei& message, uint8_t* payload, uint8_t headerLength) {
    uint8_t* value = payload + headerLength;
    uint8_t width = 0;
    switch (message.type) {
        case ueiTypeNone:
            break;
        case ueiTypeByte:
            value[0] = message.value.byteVal;
            width = 1;
            break;
        case ueiTypeShort:
            aUEI_StoreShort(value, message.value.shortVal);
            width = 2;
            break;
        case ueiTypeInt:
            aUEI_StoreInt(value, message.value.intVal);
            width = 4;
            break;
        default:
            return aErrParam;
    }
    return sPut(linkId, message.module, static_cast<uint8_t>(headerLength + width), payload);
}

// Queues the message's byte array as consecutive packets, each the 3 header bytes of `payload`,
// up to 24 bytes and a trailer (bit 7: more follow; bits 0-6: sequence from 0). An empty array is
// one packet with trailer 0. Stops at the first failed put.
aErr sPutBytes(uint32_t linkId, const uei& message, uint8_t* payload) {
    if (!message.value.bytes && message.length > 0) return aErrParam;
    const uint8_t* next = message.value.bytes;
    uint64_t remaining = message.length;
    uint8_t sequence = 0;
    do {
        const uint8_t count = static_cast<uint8_t>(std::min<uint64_t>(remaining, ueiBYTES_CHUNK));
        if (count) std::memcpy(&payload[3], next, count);
        next += count;
        remaining -= count;
        payload[3 + count] = static_cast<uint8_t>((sequence & ueiTRAILER_SEQUENCE_MASK) |
                                                  (remaining > 0 ? ueiTRAILER_MORE : 0));
        const aErr err = sPut(linkId, message.module, static_cast<uint8_t>(4 + count), payload);
        if (err != aErrNone) return err;
        ++sequence;
    } while (remaining > 0);
    return aErrNone;
}

// Writes one packet-log record to the trace file: "<length> <direction> <bytes>\r\n".
void sTraceWriter(aFileRef file, uint32_t linkId) {
    // One byte holds a record's length, so no record can be larger than this buffer (a smaller
    // one would leave a long text record in the log for good).
    uint8_t buffer[UINT8_MAX + 1];
    uint8_t tag = 0;
    uint32_t length = sizeof buffer;
    if (aLink_PacketDebug_Read(linkId, &tag, &length, buffer) != aErrNone) {
        // Nothing to write, or the link is gone: pace the logger's loop either way.
        aTime_MSSleep(kTraceIdleMs);
        return;
    }
    std::string line = std::to_string(length) + (tag == aLINK_LOG_OUTGOING ? " > " : " < ");
    char hex[8];
    for (uint32_t i = 0; i < length; ++i) {
        if (tag == aLINK_LOG_TEXT) {
            line.push_back(static_cast<char>(buffer[i]));
        } else {
            snprintf(hex, sizeof hex, "0x%X ", buffer[i]);
            line += hex;
        }
    }
    line += "\r\n";
    aFile_Write(file, line.data(), line.size(), nullptr);
}

}  // namespace

// Hidden: a nested class takes the visibility of the exported class around it otherwise.
struct __attribute__((visibility("hidden"))) Link::impl {
    explicit impl(Link& owner_, const char* name_) : owner(owner_) {
        if (name_) {
            hasName = true;
            name.assign(name_, strnlen(name_, kLinkNameMax));
        }
    }
    ~impl() {
        dropStreams();
        aLogger_Destroy(&packetLogger);
        if (linkId != 0) aLink_Destroy(&linkId);
        if (specifier) aLinkSpec_Destroy(&specifier);
    }

    bool holdsLink() const { return linkId != 0; }
    bool connected() const { return linkId != 0 && aLink_GetStatus(linkId) == LINK_RUNNING; }

    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    aErr connectHelper();
    aErr createEngineLink(const linkSpec& spec, uint32_t* id);
    aErr waitForLink() const;

    // Removes the stream filter (while the engine link still exists), the table and the worker.
    void dropStreams() {
        if (streams.filterInstalled()) streams.install(linkId, false);
    }
    aErr installStreamFilter(bool on) { return streams.install(linkId, on); }
    // One set or get exchange on command 93 with the reply matched on `replyOption`, index 0.
    aErr streamExchange(uint8_t module, uint8_t option, uint8_t replyOption, const uei* value,
                        uei* reply);

    Link& owner;
    uint32_t linkId = 0;
    aLoggerRef packetLogger = nullptr;
    uint32_t loggerLinkId = 0;  // the engine link the logger reads
    aWeaveConfig configuration;
    bool hasName = false;
    std::string name;
    linkSpec* specifier = nullptr;
    StreamSubscriptions streams;
};

// --- impl: connection -----------------------------------------------------------------------

aErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model) {
    linkSpec* found = nullptr;
    if (serialNumber != 0) {
        found = aDiscovery_FindModule(type, serialNumber, configuration.networkInterface);
    } else {
        found = aLinkSpec_Create(type);
        if (!found) return aErrMemory;
        found->model = model;
        const uint8_t count = aDiscovery_EnumerateModules(type, cbModelCallback, found,
                                                          configuration.networkInterface);
        if (count == 0) aLinkSpec_Destroy(&found);
    }
    if (!found) return aErrNotFound;
    owner.setLinkSpecifier(*found);
    aLinkSpec_Destroy(&found);
    return owner.connect();
}

aErr Link::impl::createEngineLink(const linkSpec& spec, uint32_t* id) {
    // A link adopted from another Link (connectThroughLinkModule) is shared by a client link.
    const uint32_t adopted = linkId;
    *id = 0;
    switch (spec.type) {
        case USB:
            if (configuration.enabled) {
                // The USB link goes to a local link server; this link is a client of it, so
                // other programs reach the module through the same server.
                *id = aLink_CreateServer(spec.serialNumber, &configuration.port,
                                         &configuration.networkInterface,
                                         configuration.localOnly);
            } else {
                *id = aLink_CreateUSB(spec.serialNumber);
            }
            return aErrNone;
        case TCPIP:
            *id = aLink_CreateTCPIP(spec.t.ip.ipAddress, static_cast<uint16_t>(spec.t.ip.ipPort));
            return aErrNone;
        case SERIAL: {
            // The name comes from outside: never read past the field.
            char portName[aLINKSPEC_PORTNAME_SIZE + 1] = {};
            std::memcpy(portName, spec.t.serial.portName, aLINKSPEC_PORTNAME_SIZE);
            *id = aLink_CreateSerial(spec.serialNumber, portName, spec.t.serial.baudRate);
            return aErrNone;
        }
        case AWEAVE:
            if (!configuration.enabled) return aErrConfiguration;
            *id = aLink_CreateClient(spec.t.ip.ipAddress, static_cast<uint16_t>(spec.t.ip.ipPort),
                                     adopted);
            return aErrNone;
        default:
            return aErrMode;
    }
}

aErr Link::impl::connectHelper() {
    if (!specifier) return aErrConfiguration;
    aErr err;
    {
        std::lock_guard<std::mutex> serialized(linkCreateHelperSerializer);
        uint32_t id = 0;
        err = createEngineLink(*specifier, &id);
        linkId = id;
    }
    if (err != aErrNone) return err;
    if (linkId == 0) return aErrConnection;
    return waitForLink();
}

aErr Link::impl::waitForLink() const {
    switch (aLink_GetStatus(linkId)) {
        case LINK_RUNNING:
            return aErrNone;
        case LINK_STOPPED:
        case LINK_STARTING:
        case LINK_SYNCING:
            for (uint32_t poll = 0; poll < kWaitForLinkPolls; ++poll) {
                aTime_MSSleep(kWaitForLinkPollMs);
                if (aLink_GetStatus(linkId) == LINK_RUNNING) return aErrNone;
            }
            return aErrConnection;
        case LINK_STOPPING:
            return aErrBusy;
        case LINK_NO_STREAM:
        case IO_ERROR:
        case LINK_PACKET_ERROR:
            return aErrConnection;
        default:
            return aErrDuplicate;
    }
}

// --- Construction and configuration ---------------------------------------------------------

Link::Link(linkSpec spec, const char* name) : impl_(std::make_unique<impl>(*this, name)) {
    impl_->specifier = aLinkSpec_Copy(&spec);
}

Link::Link(const char* name) : impl_(std::make_unique<impl>(*this, name)) {}

Link::~Link() = default;

aErr Link::getConfig(aWeaveConfig* config) const {
    if (!config) return aErrParam;
    *config = impl_->configuration;
    return aErrNone;
}

aErr Link::setConfig(aWeaveConfig config) {
    if (impl_->holdsLink()) return aErrMode;
    impl_->configuration = config;
    return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
    if (!spec) return aErrParam;
    if (!impl_->specifier) return aErrNotFound;
    std::memcpy(spec, impl_->specifier, sizeof(linkSpec));
    return aErrNone;
}

aErr Link::setLinkSpecifier(linkSpec spec) {
    if (impl_->holdsLink()) return aErrBusy;
    linkSpec* copy = aLinkSpec_Copy(&spec);
    if (!copy) return aErrMemory;
    if (impl_->specifier) aLinkSpec_Destroy(&impl_->specifier);
    impl_->specifier = copy;
    return aErrNone;
}

const char* Link::getName() const {
    return impl_->hasName ? impl_->name.c_str() : nullptr;
}

// --- Connection -----------------------------------------------------------------------------

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    // A link already held would make every connection below fail after a pointless search; and
    // the fallback must never drop a connection the caller had.
    if (impl_->holdsLink()) return aErrConnection;
    const aErr result = impl_->discoveryAndConnectHelper(type, serialNumber, model);
    if (!_fallbackHelper(result, type, impl_->configuration.fallback)) return result;
    // A connection that failed after its engine link was made leaves it held; the other
    // transport can only be tried without it.
    disconnect();
    aDefs_Trace(aDEBUG_LINK, "Executing Fallback: %s\n", type == AWEAVE ? "USB" : "aWeave");
    return impl_->discoveryAndConnectHelper(type == AWEAVE ? USB : AWEAVE, serialNumber, model);
}

aErr Link::connect() {
    if (impl_->holdsLink()) return aErrConnection;
    return impl_->connectHelper();
}

aErr Link::connectThroughLinkModule(Link& other) {
    if (!other.impl_ || !other.impl_->holdsLink()) return aErrInitialization;
    // Taking over the other link's id while holding one would lose a use of ours for good.
    if (impl_->holdsLink()) return aErrConnection;
    // Refused before the id is adopted: a link releases only an engine link it holds a use of,
    // and the connect below takes no use without a specifier.
    if (!impl_->specifier) return aErrConfiguration;
    // The adopted id is what a client link to a link server shares; every other transport is
    // shared by the registry, which finds the existing link for the same module.
    impl_->linkId = other.impl_->linkId;
    return impl_->connectHelper();
}

bool Link::isConnected() const {
    return impl_->connected();
}

bool Link::holdsEngineLink() const {
    return impl_->holdsLink();
}

uint32_t Link::getStatus() const {
    return impl_->holdsLink() ? aLink_GetStatus(impl_->linkId) : LINK_PACKET_ERROR;
}

aErr Link::disconnect() {
    impl_->dropStreams();
    if (impl_->holdsLink()) aLink_Destroy(&impl_->linkId);
    impl_->linkId = 0;
    return aErrNone;
}

aErr Link::reset() {
    if (impl_->holdsLink()) aLink_ResetLink(impl_->linkId);
    return aErrNone;
}

aErr Link::getModuleAddress(uint8_t* address) {
    if (!address) return aErrParam;
    *address = 0;
    if (!isConnected()) return aErrNotReady;
    aDefs_Trace(aDEBUG_LINK, "getModuleAddress");
    sPut(impl_->linkId, aLINK_PROBE_ADDRESS, 0, nullptr);
    aDefs_Trace(aDEBUG_LINK, "getModuleAddress wait");
    aPacket* answer =
        aLink_AwaitFirst(impl_->linkId, MatchMagic, nullptr, kModuleAddressTimeoutMs);
    if (!answer) return aErrNotReady;
    *address = answer->address;
    aPacket_Destroy(&answer);
    return aErrNone;
}

// --- Exchange -------------------------------------------------------------------------------

aErr Link::sendUEI(uei message) {
    if (!isConnected()) return aErrConnection;
    if (!sIsModuleAddress(message.module)) return aErrPacket;
    uint8_t payload[aPACKET_MAX_DATA] = {message.command, message.option, message.specifier};
    if (message.type == ueiTypeBytes) return sPutBytes(impl_->linkId, message, payload);
    return sPutScalar(impl_->linkId, message, payload, 3);
}

aErr Link::sendUEI(uei message, uint8_t subIndex) {
    if (!isConnected()) return aErrConnection;
    if (!sIsModuleAddress(message.module)) return aErrPacket;
    uint8_t payload[aPACKET_MAX_DATA] = {message.command, message.option, message.specifier,
                                         subIndex};
    return sPutScalar(impl_->linkId, message, payload, 4);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                      uei* message) {
    return receiveUEI(module, command, option, specifier, message, sUEIFilter);
}

aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* message,
                      ueiFilterProc filter) {
    if (!isConnected()) return aErrConnection;
    if (!sIsModuleAddress(module)) return aErrPacket;
    if (!message || !filter) return aErrParam;
    uint32_t timeout = kUEIReplyTimeoutMs;
    if (message->type == ueiTypeBytes && message->length > kUEILargePayload) {
        timeout = kUEILargeReplyTimeoutMs;
        aDefs_Trace(aDEBUG_LINK, "receiveUEI - Expanding timeout for large payload: %lu\n",
                    static_cast<unsigned long>(timeout));
    }
    aPacket* reply = aLink_AwaitFirst(impl_->linkId, filter, message, timeout);
    if (!reply) return aErrTimeout;
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option,
                                  uint8_t specifier) {
    if (!impl_->holdsLink()) return aErrConnection;
    uei key{};
    key.module = module;
    key.command = command;
    key.option = option;
    key.specifier = specifier;
    aLink_DrainPackets(impl_->linkId, sDropFilter, &key);
    return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
    if (length > kMaxPacketData || (length > 0 && !data)) return aErrParam;
    if (!sIsModuleAddress(module)) return aErrPacket;
    if (!isConnected()) return aErrConnection;
    uint8_t payload[aPACKET_MAX_DATA] = {command};
    if (length) std::memcpy(&payload[1], data, length);
    return sPut(impl_->linkId, module, static_cast<uint8_t>(length + 1), payload);
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data) {
    if (!length || !data || (*length > 0 && !match) || *length > aPACKET_MAX_DATA) return aErrParam;
    if (!sIsModuleAddress(module)) return aErrPacket;
    if (!isConnected()) return aErrConnection;
    CommandMatch wanted{module, *length, match};
    aPacket* packet =
        aLink_AwaitFirst(impl_->linkId, sCommandFilter, &wanted, kReceivePacketTimeoutMs);
    if (!packet) return aErrTimeout;
    *length = packet->dataSize;
    std::memcpy(data, packet->data, packet->dataSize);
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
    return aLink_EnablePooledPackets(impl_->linkId, enable);
}

// --- Packet log -----------------------------------------------------------------------------

aErr Link::enablePacketLog(const char* fileName) {
    if (!impl_->holdsLink()) return aErrConfiguration;
    if (!fileName) return aErrParam;
    const uint32_t id = impl_->linkId;
    aErr err = aLink_PacketDebug_Enable(id);
    if (err != aErrNone) return err;
    // A logger made for an earlier engine link of this Link would read a link that is gone.
    if (impl_->packetLogger && impl_->loggerLinkId != id) aLogger_Destroy(&impl_->packetLogger);
    if (!impl_->packetLogger) {
        impl_->packetLogger = aLogger_Create(id, sTraceWriter, fileName);
        if (!impl_->packetLogger) return aErrIO;
        impl_->loggerLinkId = id;
    }
    err = aLogger_Enable(impl_->packetLogger);
    if (err != aErrNone) return err;
    return aLink_PacketDebug_Write(id, aLINK_LOG_TEXT, sizeof kStartRecord, kStartRecord);
}

aErr Link::disablePacketLog() {
    if (!impl_->holdsLink()) return aErrConfiguration;
    const aErr err = aLink_PacketDebug_Disable(impl_->linkId);
    const aErr loggerErr = impl_->packetLogger ? aLogger_Disable(impl_->packetLogger) : aErrNone;
    return err != aErrNone ? err : loggerErr;
}


// --- Stream subscriptions -------------------------------------------------------------------

aErr Link::impl::streamExchange(uint8_t module, uint8_t option, uint8_t replyOption,
                                const uei* value, uei* reply) {
    uei request{};
    if (value) request = *value;
    request.module = module;
    request.command = kStreamCommand;
    request.option = option;
    request.specifier = ueiSPECIFIER_REQUEST;
    aErr err = owner.sendUEI(request);
    if (err != aErrNone) return err;
    *reply = uei{};
    reply->module = module;
    reply->command = kStreamCommand;
    reply->option = replyOption;
    reply->specifier = 0;
    err = owner.receiveUEI(module, kStreamCommand, replyOption, 0, reply);
    if (err != aErrNone) return err;
    if (reply->specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(reply->value.byteVal);
    return aErrNone;
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, streamCallback callback, void* reference) {
    if ((module & 1) != 0 || module == kStreamWildcard) return aErrParam;
    const uint64_t key = createStreamKey(module, command, option, index, kStreamWildcard);
    StreamSubscriptions& streams = impl_->streams;
    if (enable) {
        streams.subscribe(key, std::move(callback), reference);
    } else {
        streams.eraseMatching(module, command, option, index, kStreamWildcard);
    }
    aErr err = impl_->installStreamFilter(!streams.empty());
    if (err == aErrNone) {
        uei value{};
        value.type = ueiTypeInt;
        value.value.intVal = static_cast<uint32_t>(key);
        const uint8_t requestOption = enable ? kStreamEnableOption : kStreamDisableOption;
        uei reply{};
        err = impl_->streamExchange(module, requestOption,
                                     static_cast<uint8_t>(requestOption | kReplyToSet), &value,
                                     &reply);
    }
    if (err != aErrNone) {
        streams.eraseMatching(module, command, option, index, kStreamWildcard);
        // The last subscription gone: no filter and no worker stay behind for nothing.
        if (streams.empty() && impl_->holdsLink()) impl_->installStreamFilter(false);
    }
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    return registerStreamCallback(module, command, option, index, enable, streamCallback{},
                                  nullptr);
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subIndex, uint32_t* value) {
    if (!value) return aErrParam;
    return impl_->streams.value(createStreamKey(module, command, option, index, subIndex), value);
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command,
                                                   uint8_t option, uint8_t index,
                                                   uint8_t subIndex, bool lock) {
    return impl_->streams.activeKeys(module, command, option, index, subIndex, lock);
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subIndex, StreamStatusEntry* entries, size_t capacity,
                           size_t* count) {
    if (!impl_->connected()) return aErrConnection;
    if (!entries || !count || capacity == 0) return aErrParam;
    return impl_->streams.status(module, command, option, index, subIndex, entries, capacity,
                                  count);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* status) {
    if (!status) return aErrParam;
    if (!impl_->connected()) return aErrConnection;
    uei reply{};
    const aErr err = impl_->streamExchange(
        module, static_cast<uint8_t>(kStreamStatusOption | ueiOPTION_GET), kStreamStatusOption,
        nullptr, &reply);
    if (err == aErrNone) *status = reply.value.byteVal;
    return err;
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type) {
    return streamPacketType(packet, type);
}

bool Link::isSubindexType(STREAM_PACKET type) {
    return streamTypeHasSubIndex(type);
}

bool Link::isStreamSample(const aPacket* packet) {
    return isStreamSamplePacket(packet);
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subIndex) {
    return streamSample(packet, timestamp, value, subIndex);
}

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subIndex) {
    return streamKey(module, command, option, index, subIndex);
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    return streamKeyElement(key, element);
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high) *high = static_cast<uint32_t>(timestamp >> 32);
    if (low) *low = static_cast<uint32_t>(timestamp);
}

// --- Store slots and factory data -----------------------------------------------------------

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
    if (!impl_->connected()) return aErrConnection;
    return storeSlotQuery(impl_->linkId, module, kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
    if (!impl_->connected()) return aErrConnection;
    return storeSlotQuery(impl_->linkId, module, kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length) {
    if (!impl_->connected()) return aErrConnection;
    return storeSlotWrite(impl_->linkId, module, store, slot, data, length);
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           size_t capacity, size_t* count) {
    if (!impl_->connected()) return aErrConnection;
    return storeSlotRead(impl_->linkId, module, store, slot, buffer, capacity, count);
}

aErr Link::getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, size_t capacity,
                          size_t* count) {
    if (!impl_->connected()) return aErrConnection;
    return factoryDataRead(impl_->linkId, module, selector, buffer, capacity, count);
}

aErr Link::setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, size_t length) {
    if (!impl_->connected()) return aErrConnection;
    return factoryDataWrite(impl_->linkId, module, selector, data, length);
}

}  // namespace Quillmet::TessaLine
