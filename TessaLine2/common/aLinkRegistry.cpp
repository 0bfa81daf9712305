#include "aLinkRegistry.h"

#include <atomic>
#include <list>
#include <new>

#include "aDefs.h"
#include "aLinkInternal.h"
#include "aMutex.h"
#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "aStream_Serial.h"
#include "aStream_Socket.h"
#include "aTime.h"
#include "aUSB.h"
#include "packetfifo.h"

aLinkEntry::aLinkEntry() = default;
aLinkEntry::~aLinkEntry() = default;

namespace {

constexpr int kResetAttempts = 20;
constexpr uint32_t kResetPauseMs = 100;
constexpr int kServerDetailAttempts = 5;
constexpr uint32_t kServerDetailPauseMs = 10;
constexpr uint32_t kServerDetailWaitMs = 1000;

// Model query of the system entity: command 3, option 0x48 (get, option 8), specifier 0x20.
constexpr uint8_t kModelQuery[] = {0x03, 0x48, 0x20};
constexpr uint8_t kSystemCommand = 0x03;

// Every new AWEAVE entry takes the counter's value as its third key, so each is a new link.
std::atomic<uint32_t> sClientCounter{0};

// The registry: entries newest first, and the id counter. Guarded by the registry mutex.
struct Registry {
    std::list<aLinkEntryRef> entries;
    uint32_t nextId = 1;
};

Registry& sRegistry() {
    static Registry registry;
    return registry;
}

aMutexRef sRegistryMutex() {
    static aMutexRef mutex = aMutex_Create("aLink_Managed");
    return mutex;
}

// Holds the registry mutex for one scope; `held` is false when it could not be taken.
class RegistryLock {
  public:
    RegistryLock() : mutex_(sRegistryMutex()), held_(aMutex_Lock(mutex_) == aErrNone) {}
    ~RegistryLock() {
        if (held_) aMutex_Unlock(mutex_);
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
    bool held() const { return held_; }

  private:
    aMutexRef mutex_;
    bool held_;
};

aLinkEntryRef sFindLocked(const std::function<bool(const aLinkEntry&)>& match) {
    for (const aLinkEntryRef& entry : sRegistry().entries) {
        if (match(*entry)) return entry;
    }
    return nullptr;
}

// The engine's finder: the record of entry `id`, sharing the entry's ownership so that the
// record outlives an unlinking while the engine still holds it.
std::shared_ptr<aLinkRecord> sFindRecord(uint32_t id) {
    aLinkEntryRef entry = aLinkRegistry_FindById(id);
    if (!entry || !entry->link) return nullptr;
    return std::shared_ptr<aLinkRecord>(entry, entry->link.get());
}

// Shares the newest entry `match` accepts: adds one use and sets `*id` to its id. Returns false
// when there is none. When `refuse` says the entry may not be shared, `*id` is 0 and nothing
// changes.
bool sShare(const std::function<bool(const aLinkEntry&)>& match, uint32_t* id,
            bool (*refuse)(const aLinkEntry&) = nullptr) {
    *id = 0;
    RegistryLock lock;
    if (!lock.held()) return false;
    aLinkEntryRef entry = sFindLocked(match);
    if (!entry) return false;
    if (refuse && refuse(*entry)) return true;
    ++entry->useCount;
    *id = entry->id;
    aDefs_Trace(aDEBUG_LINK, "aLink(%u): shared, %d users\n", entry->id, entry->useCount);
    return true;
}

// USB and serial links are keyed by the module's serial number; both reach the same module.
bool sIsSerialKeyed(const aLinkEntry& entry) {
    return entry.type == USB || entry.type == SERIAL;
}

bool sHasServer(const aLinkEntry& entry) {
    return entry.server != nullptr;
}

// Shares the USB or serial link to the module `serialNumber`, as sShare does.
bool sShareModule(uint32_t serialNumber, uint32_t* id,
                  bool (*refuse)(const aLinkEntry&) = nullptr) {
    return sShare(
        [serialNumber](const aLinkEntry& e) {
            return sIsSerialKeyed(e) && e.identifier == serialNumber;
        },
        id, refuse);
}

// Drops one use of `id`; when it was the last, unlinks the entry and returns it in `*last`.
aErr sRelease(uint32_t id, aLinkEntryRef* last) {
    RegistryLock lock;
    if (!lock.held()) return aErrUnknown;
    auto& entries = sRegistry().entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if ((*it)->id != id) continue;
        if (--(*it)->useCount <= 0) {
            *last = *it;
            entries.erase(it);
        }
        return aErrNone;
    }
    return aErrNotFound;
}

void sDestroyServer(aLinkEntry& entry) {
    auto* server = static_cast<aServerRef>(entry.server);
    entry.server = nullptr;
    aServer_Destroy(&server);
}

aErr sTearDown(const aLinkEntryRef& entry) {
    if (!entry->link) return aErrUnknown;
    aLinkRecord* link = entry->link.get();
    // The entry is already unlinked (so a link being torn down is never handed out): the filter
    // goes through the record, before the stop, so the input thread can't call it meanwhile.
    // A link server's stream filter is that user filter; once it is removed, the server (whose
    // tasks use the link until they end) goes, before the link stops.
    aLink_RemoveUserPacketFilter(link);
    if (entry->server) sDestroyServer(*entry);
    aLink_Stop(link);
    if (entry->innerLinkId) {
        uint32_t inner = entry->innerLinkId;
        aLink_Destroy(&inner);
    }
    aErr result = aLink_Release(link);
    aDefs_Trace(aDEBUG_LINK, "aLink(%u): destroyed\n", entry->id);
    return result;
}

// Ends a creation that failed after registration: the link goes with its only (or no) use.
uint32_t sFail(uint32_t id, const char* what, aErr err) {
    aDefs_Trace(aDEBUG_LINK, "aLink(%u): %s failed: %d\n", id, what, err);
    aLink_Destroy(&id);
    return 0;
}

// Initialises the registered link `id` with `stream`, counts its first use and starts it.
aErr sInitAndStart(uint32_t id, aStreamRef stream) {
    if (aLink_Init(id, stream) != id) return aErrConnection;
    aLinkRegistry_ChangeUseCount(id, 1, nullptr);
    return aLink_Start(id);
}

// Starts the newly registered link `id` (0: registration failed) over the stream `makeStream`
// makes into its argument. A stream that can't be made leaves no entry behind; a link that can't
// start is destroyed (`what` names the start in the trace). The id, or 0.
template <typename MakeStream>
uint32_t sStartOverNewStream(uint32_t id, const char* what, MakeStream makeStream) {
    if (!id) return 0;
    aStreamRef stream = nullptr;
    if (makeStream(&stream) != aErrNone) {
        aLinkRegistry_Extract(id);
        return 0;
    }
    const aErr err = sInitAndStart(id, stream);
    return err == aErrNone ? id : sFail(id, what, err);
}

// --- USB transport seam -----------------------------------------------------------------------

aErr sBuiltInUSBStream(uint32_t serialNumber, aStreamRef* stream) {
    return aStream_CreateUSB(serialNumber, stream);
}

std::atomic<aLinkUSBStreamFactory> sUSBStreamFactory{sBuiltInUSBStream};

aErr sCreateUSBStream(uint32_t serialNumber, aStreamRef* stream) {
    return sUSBStreamFactory.load()(serialNumber, stream);
}

// The stream of a link rebuilt from its entry's keys.
aErr sRecreateStream(const aLinkEntry& entry, aStreamRef* stream) {
    switch (entry.type) {
        case USB:
            return sCreateUSBStream(entry.identifier, stream);
        case TCPIP:
            return aStream_CreateSocket(entry.identifier, static_cast<uint16_t>(entry.secondKey),
                                        stream);
        case AWEAVE:
            return aStream_CreateClient(entry.identifier, static_cast<uint16_t>(entry.secondKey),
                                        stream);
        default:
            return aErrParam;  // a serial entry keeps no port name to reopen
    }
}

// Attaches a link server to the entry `id`, under the registry mutex (sharing reads it there).
bool sAttachServer(uint32_t id, aServerRef server) {
    RegistryLock lock;
    if (!lock.held()) return false;
    aLinkEntryRef entry = sFindLocked([id](const aLinkEntry& e) { return e.id == id; });
    if (!entry || entry->server) return false;
    entry->server = server;
    return true;
}

// Takes the link server off the USB link `id` and destroys it, for a failed aLink_CreateServer:
// the USB link may be shared and outlive the failure, and must not stay served.
void sDetachServer(uint32_t id) {
    aServerRef server = nullptr;
    {
        RegistryLock lock;
        if (!lock.held()) return;
        aLinkEntryRef entry = sFindLocked([id](const aLinkEntry& e) { return e.id == id; });
        if (!entry) return;
        server = static_cast<aServerRef>(entry->server);
        entry->server = nullptr;
    }
    if (server) aServer_Destroy(&server);
}

void sSetInnerLink(uint32_t id, uint32_t innerLinkId) {
    RegistryLock lock;
    if (!lock.held()) return;
    aLinkEntryRef entry = sFindLocked([id](const aLinkEntry& e) { return e.id == id; });
    if (entry) entry->innerLinkId = innerLinkId;
}

bool sAcceptAny(const aPacket*, void*) {
    return true;
}

// Sends `request` (taken over; null: it could not be made) on `linkId` after discarding what was
// queued before, and awaits one packet into `*reply` for up to kServerDetailWaitMs. aErrMemory,
// the put result, or aErrTimeout when nothing came.
aErr sAsk(uint32_t linkId, aPacket* request, aPacketPtr* reply) {
    aPacketPtr owned(request);
    if (!owned) return aErrMemory;
    aLink_DrainPackets(linkId, sAcceptAny, nullptr);
    const aErr err = aLink_PutPacket(linkId, owned.get());
    if (err != aErrNone) return err;
    reply->reset(aLink_AwaitPacket(linkId, kServerDetailWaitMs));
    return *reply ? aErrNone : aErrTimeout;
}

bool sSerialBaudIndex(uint32_t baudRate, uint32_t* index) {
    static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (uint32_t i = 0; i < sizeof kRates / sizeof kRates[0]; ++i) {
        if (kRates[i] == baudRate) {
            *index = i;
            return true;
        }
    }
    return false;
}

}  // namespace

// --- Registry functions -----------------------------------------------------------------------

uint32_t aLinkRegistry_Register(uint32_t identifier, uint32_t secondKey, uint32_t thirdKey,
                                linkType type) {
    // Every id comes from here, so the engine can find none before its finder is in place.
    static const bool finderInstalled = (aLink_SetRecordFinder(sFindRecord), true);
    (void)finderInstalled;
    auto entry = std::shared_ptr<aLinkEntry>(new (std::nothrow) aLinkEntry);
    if (!entry) return 0;
    entry->link.reset(new (std::nothrow) aLinkRecord);
    if (!entry->link) return 0;
    entry->identifier = identifier;
    entry->secondKey = secondKey;
    entry->thirdKey = thirdKey;
    entry->type = type;

    RegistryLock lock;
    if (!lock.held()) return 0;
    Registry& registry = sRegistry();
    entry->id = registry.nextId++;
    registry.entries.push_front(entry);
    aDefs_Trace(aDEBUG_LINK, "aLink(%u): registered, type %u, key %08X:%u\n", entry->id,
                static_cast<unsigned>(type), identifier, secondKey);
    return entry->id;
}

aLinkEntryRef aLinkRegistry_Find(const std::function<bool(const aLinkEntry&)>& match) {
    RegistryLock lock;
    if (!lock.held()) return nullptr;
    return sFindLocked(match);
}

aLinkEntryRef aLinkRegistry_FindById(uint32_t id) {
    if (id == 0) return nullptr;
    return aLinkRegistry_Find([id](const aLinkEntry& entry) { return entry.id == id; });
}

aLinkEntryRef aLinkRegistry_FindByIdentifier(uint32_t identifier) {
    return aLinkRegistry_Find(
        [identifier](const aLinkEntry& entry) { return entry.identifier == identifier; });
}

aLinkEntryRef aLinkRegistry_FindByKeys(uint32_t identifier, uint32_t secondKey, uint32_t thirdKey) {
    return aLinkRegistry_Find([=](const aLinkEntry& entry) {
        return entry.identifier == identifier && entry.secondKey == secondKey &&
               entry.thirdKey == thirdKey;
    });
}

aLinkEntryRef aLinkRegistry_Extract(uint32_t id) {
    RegistryLock lock;
    if (!lock.held()) return nullptr;
    auto& entries = sRegistry().entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if ((*it)->id == id) {
            aLinkEntryRef entry = *it;
            entries.erase(it);
            return entry;
        }
    }
    return nullptr;
}

aErr aLinkRegistry_ChangeUseCount(uint32_t id, int16_t delta, int16_t* useCount) {
    RegistryLock lock;
    if (!lock.held()) return aErrUnknown;
    aLinkEntryRef entry = sFindLocked([id](const aLinkEntry& e) { return e.id == id; });
    if (!entry) return aErrNotFound;
    entry->useCount = static_cast<int16_t>(entry->useCount + delta);
    if (useCount) *useCount = entry->useCount;
    return aErrNone;
}

int16_t aLinkRegistry_UseCount(uint32_t id) {
    RegistryLock lock;
    if (!lock.held()) return 0;
    aLinkEntryRef entry = sFindLocked([id](const aLinkEntry& e) { return e.id == id; });
    return entry ? entry->useCount : 0;
}

size_t aLinkRegistry_Count() {
    RegistryLock lock;
    return lock.held() ? sRegistry().entries.size() : 0;
}

aLinkUSBStreamFactory aLinkRegistry_SetUSBStreamFactory(aLinkUSBStreamFactory factory) {
    return sUSBStreamFactory.exchange(factory ? factory : sBuiltInUSBStream);
}

// --- Link creation ----------------------------------------------------------------------------

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    // A module served by a link server is reached only as a client of that server (0).
    uint32_t shared = 0;
    if (sShareModule(serialNumber, &shared, sHasServer)) return shared;

    const uint32_t id = aLinkRegistry_Register(serialNumber, 0, 0, USB);
    if (!id) return 0;
    aStreamRef stream = nullptr;
    aErr err = sCreateUSBStream(serialNumber, &stream);
    if (err != aErrNone) return sFail(id, "USB stream", err);
    err = sInitAndStart(id, stream);
    // A USB module may be mid-packet from an earlier host: get in step before anything else.
    if (err == aErrNone) err = aLink_Sync(id);
    if (err == aErrNone) err = aLink_ForceRoute(id, 1);
    if (err != aErrNone) return sFail(id, "USB link start", err);
    return id;
}

uint32_t aLink_CreateTCPIP(uint32_t ipAddress, uint16_t port) {
    uint32_t shared = 0;
    if (sShare(
            [ipAddress, port](const aLinkEntry& e) {
                return e.type == TCPIP && e.identifier == ipAddress && e.secondKey == port;
            },
            &shared)) {
        return shared;
    }

    const uint32_t id = aLinkRegistry_Register(ipAddress, port, 0, TCPIP);
    return sStartOverNewStream(id, "TCP link start", [=](aStreamRef* stream) {
        return aStream_CreateSocket(ipAddress, port, stream);
    });
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    uint32_t shared = 0;
    if (sShareModule(serialNumber, &shared)) return shared;

    const uint32_t id = aLinkRegistry_Register(serialNumber, 0, 0, SERIAL);
    if (!id) return 0;
    uint32_t baudIndex = 0;
    if (!sSerialBaudIndex(baudRate, &baudIndex)) {
        aLinkRegistry_Extract(id);
        return 0;
    }
    aStreamRef stream = nullptr;
    aErr err = aStream_CreateSerial(portName, baudIndex, false, 0, 0, &stream);
    if (err != aErrNone) return sFail(id, "serial stream", err);
    err = sInitAndStart(id, stream);
    if (err != aErrNone) return sFail(id, "serial link start", err);
    return id;
}

uint32_t aLink_CreateClient(uint32_t ipAddress, uint16_t port, uint32_t existingLinkId) {
    if (existingLinkId) {
        uint32_t shared = 0;
        sShare([existingLinkId](const aLinkEntry& e) { return e.id == existingLinkId; }, &shared);
        return shared;
    }
    const uint32_t id = aLinkRegistry_Register(ipAddress, port, sClientCounter++, AWEAVE);
    return sStartOverNewStream(id, "client link start", [=](aStreamRef* stream) {
        return aStream_CreateClient(ipAddress, port, stream);
    });
}

uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly) {
    if (!port || !interfaceAddress) return 0;
    uint32_t usbId = aLink_CreateUSB(serialNumber);
    if (!usbId) return 0;

    aServerRef server = aServer_Create({usbId, serialNumber}, *interfaceAddress, localOnly);
    if (!server || !sAttachServer(usbId, server)) {
        aServer_Destroy(&server);
        aLink_Destroy(&usbId);
        return 0;
    }
    // From here on the USB link owns the server: destroying the link destroys it.
    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    aErr err = aServer_Start(server);
    if (err == aErrNone) err = aServer_GetPort(server, &serverPort);
    if (err == aErrNone) err = aServer_GetInterface(server, &serverInterface);
    uint32_t clientId = err == aErrNone ? aLink_CreateClient(serverInterface, serverPort, 0) : 0;
    if (!clientId) {
        aDefs_Trace(aDEBUG_LINK, "aLink(%u): link server start failed: %d\n", usbId, err);
        sDetachServer(usbId);
        aLink_Destroy(&usbId);
        return 0;
    }
    sSetInnerLink(clientId, usbId);  // the client link now owns the USB link

    err = aErrTimeout;
    for (int attempt = 0; attempt < kServerDetailAttempts && err != aErrNone; ++attempt) {
        if (attempt > 0) aTime_MSSleep(kServerDetailPauseMs);
        err = _aLink_ConfigureServerDetails(clientId, server);
    }
    if (err != aErrNone) {
        aDefs_Trace(aDEBUG_LINK, "aLink(%u): link server details failed: %d\n", clientId, err);
        sDetachServer(usbId);
        aLink_Destroy(&clientId);  // and its inner USB link
        return 0;
    }
    *port = serverPort;
    *interfaceAddress = serverInterface;
    return clientId;
}

aErr _aLink_GetModuleAddress(uint32_t linkId, uint8_t* address) {
    if (!address) return aErrParam;
    aPacketPtr reply;
    aErr err = sAsk(linkId, aPacket_CreateWithData(aLINK_PROBE_ADDRESS, 0, kModelQuery), &reply);
    if (err != aErrNone) return err;
    if (reply->dataSize != 0 || reply->address == 0) return aErrIO;
    *address = reply->address;
    return aErrNone;
}

aErr _aLink_GetModel(uint32_t linkId, uint8_t moduleAddress, uint8_t* model) {
    if (!model) return aErrParam;
    aPacketPtr reply;
    aErr err = sAsk(linkId, aPacket_CreateWithData(moduleAddress, sizeof kModelQuery, kModelQuery),
                    &reply);
    if (err != aErrNone) return err;
    if (reply->dataSize != 4 || reply->address != moduleAddress ||
        reply->data[0] != kSystemCommand) {
        return aErrIO;
    }
    *model = reply->data[3];
    return aErrNone;
}

aErr _aLink_ConfigureServerDetails(uint32_t linkId, void* server) {
    auto* linkServer = static_cast<aServerRef>(server);
    uint8_t address = 0;
    aErr err = _aLink_GetModuleAddress(linkId, &address);
    aServer_SetModuleAddress(linkServer, address);
    if (err == aErrNone) {
        uint8_t model = 0;
        err = _aLink_GetModel(linkId, address, &model);
        if (err == aErrNone) aServer_SetModel(linkServer, model);
    }
    if (err != aErrNone) aServer_FlushFIFO(linkServer);
    return err;
}

aErr aLink_Destroy(uint32_t* linkId) {
    if (!linkId) return aErrParam;
    const uint32_t id = *linkId;
    *linkId = 0;
    aLinkEntryRef last;
    if (sRelease(id, &last) != aErrNone) return aErrParam;
    if (!last) return aErrNone;  // still in use
    return sTearDown(last);
}

aErr aLink_ResetLink(uint32_t linkId) {
    aLinkEntryRef entry = aLinkRegistry_FindById(linkId);
    if (!entry || !entry->link) return aErrParam;
    aLinkRecord* link = entry->link.get();
    aLink_Stop(link);
    aLink_ReleaseTransport(link);

    aStreamRef stream = nullptr;
    aErr err = aErrParam;
    for (int attempt = 1; attempt <= kResetAttempts; ++attempt) {
        err = sRecreateStream(*entry, &stream);
        if (err == aErrNone) break;
        if (attempt < kResetAttempts) aTime_MSSleep(kResetPauseMs);
    }
    if (err != aErrNone) {
        aDefs_Trace(aDEBUG_LINK, "aLink(%u): reset failed: %d\n", linkId, err);
        return err;
    }
    if (aLink_Init(linkId, stream) != linkId) return aErrConnection;
    aDefs_Trace(aDEBUG_LINK, "aLink(%u): reset\n", linkId);
    return aLink_Start(linkId);
}
