/*
 * Wraps one owned Link and the module's network address. Each connect operation runs a Link
 * connect and hands its result to finishConnect, which runs address learning (_autoNetwork) and
 * drops a link it brought up if anything failed. Information queries go through infoExchange,
 * which sends a raw packet to address_ and reads the reply matched on the leading request bytes;
 * echoedByteQuery adds a check of the echoed bytes. link_ is null when allocation failed, so every
 * public method that uses it checks it first. networkingMode_ decides whether connects learn the
 * address, and connectThroughLinkModule switches it off.
 */
#include "Module.h"

#include <cstring>
#include <new>

#include "aTime.h"
#include "aUEI.h"

namespace Quillmet::TessaLine {

namespace {

// Sub-commands sent as the second byte of a kModuleInfoCommand request; 0xFF asks for the build
// number.
constexpr uint8_t kInfoHasUEI = 1;
constexpr uint8_t kInfoClassQuantity = 4;
constexpr uint8_t kInfoSubClassQuantity = 5;
constexpr uint8_t kInfoEntityGroup = 6;
constexpr uint8_t kInfoBuild = 0xFF;
constexpr uint8_t kHasUEIFlagMask = 0x3F;  // bits that must be clear in hasUEI flags
// Both access bits together; hasUEI refuses a request that asks for get and set at once.
constexpr uint8_t kGetAndSet = ueiOPTION_GET | ueiOPTION_SET;
constexpr uint32_t kAutoNetworkRetryMs = 5;
// The echo reply puts the command byte in front of the data, so the payload may use one byte less
// than a packet holds.
constexpr uint8_t kMaxEcho = aPACKET_MAX_DATA - 1;

}  // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

// The Link is allocated with nothrow new, so link_ is null when it can't be made; the module owns
// it and destroys it with itself.
Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : link_(new (std::nothrow) Link("Link")),
      address_(address),
      networkingMode_(networkingMode),
      model_(model) {}

Module::~Module() = default;

// --- Connection -----------------------------------------------------------------------------

aErr Module::_autoNetwork() {
    // Without networking mode, or without a link, learning is skipped and counts as success, so
    // finishConnect keeps the connection.
    if (!networkingMode_ || !link_) return aErrNone;
    aErr result = aErrNotReady;
    uint8_t address = 0;
    int attempts = 0;
    // Only aErrNotReady is retried, after a 5 ms pause; any other result ends the loop at once.
    // After four not-ready answers the result stays aErrNotReady and is returned.
    while (attempts < kAutoNetworkAttempts) {
        ++attempts;
        result = link_->getModuleAddress(&address);
        if (result != aErrNotReady) break;
        aTime_MSSleep(kAutoNetworkRetryMs);
    }
    // Said whenever the last attempt had to be made, even when the module answered it.
    if (attempts == kAutoNetworkAttempts) aDefs_Trace(aDEBUG_MODULE, "BOO! Failed to autoNetwork");
    // An answer of 0 is never taken: a module built at address 2 that answers 6 is stored as 6,
    // while an answer of 0 leaves it at 2.
    if (result == aErrNone && address != 0 && address != address_) address_ = address;
    return result;
}

// A failed learning step turns a successful connect into a failure. Like a failed connect, that
// failure drops the link unless the link held an engine link before the call.
aErr Module::finishConnect(aErr result, bool heldBefore) {
    if (result == aErrNone) result = _autoNetwork();
    if (result != aErrNone && !heldBefore) link_->disconnect();
    return result;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
    // Serial number 0 would pick the first module of the model in discoverAndConnect, so it is
    // refused here instead of being passed on.
    if (serialNumber == 0) return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (!link_) return aErrInitialization;
    // Sampled before the connect, so that finishConnect can tell a link this call brought up from
    // one that was already there.
    const bool heldBefore = link_->holdsEngineLink();
    return finishConnect(link_->discoverAndConnect(type, serialNumber, model_), heldBefore);
}

aErr Module::connectFromSpec(linkSpec spec) {
    if (!link_) return aErrInitialization;
    // Returns before the specifier is touched. finishConnect is then given false, so any failure
    // further down disconnects the link.
    if (link_->isConnected()) return aErrBusy;
    const aErr err = link_->setLinkSpecifier(spec);
    if (err != aErrNone) return err;
    return finishConnect(link_->connect(), false);
}

aErr Module::reconnect() {
    if (!link_) return aErrInitialization;
    const bool heldBefore = link_->holdsEngineLink();
    return finishConnect(link_->connect(), heldBefore);
}

aErr Module::connectThroughLinkModule(Module* router) {
    if (!link_) return aErrInitialization;
    if (link_->isConnected()) return aErrNone;
    if (!router) return aErrInitialization;
    linkSpec spec;
    aErr err = router->getLinkSpecifier(&spec);
    if (err != aErrNone) return err;
    Link* routerLink = router->getLink();
    if (!routerLink) return aErrInitialization;
    aWeaveConfig config;
    routerLink->getConfig(&config);
    err = link_->setConfig(config);
    if (err != aErrNone) return err;
    // Only when the configuration is enabled is the router's specifier replaced by one for the
    // link server at the configured interface and port; otherwise the router's specifier is used
    // as read.
    if (config.enabled) {
        // The router's USB link belongs to the local link server; reach it as a client.
        spec.type = AWEAVE;
        spec.t.ip.ipAddress = config.networkInterface;
        spec.t.ip.ipPort = config.port;
    }
    err = link_->setLinkSpecifier(spec);
    if (err != aErrNone) return err;
    // On failure only this module's link is disconnected before the error is returned; the
    // router's link is left as it is.
    err = link_->connectThroughLinkModule(*routerLink);
    if (err != aErrNone) {
        link_->disconnect();
        return err;
    }
    // Later connects and reconnects now skip address learning and keep the construction address,
    // because the near module would be the router.
    networkingMode_ = false;
    return aErrNone;
}

bool Module::isConnected() const {
    return link_ && link_->isConnected();
}

uint32_t Module::getStatus() const {
    // 8 is LINK_PACKET_ERROR of aLinkStatus, the status reported when there is no link.
    return link_ ? link_->getStatus() : 8;
}

aErr Module::disconnect() {
    if (!link_) return aErrInitialization;
    return link_->disconnect();
}

// --- Identity and configuration -------------------------------------------------------------

uint8_t Module::getModuleAddress() const {
    return address_;
}

void Module::setModuleAddress(uint8_t address) {
    address_ = address;
}

aErr Module::getLinkSpecifier(linkSpec* spec) const {
    if (!link_) return aErrNotReady;
    return link_->getLinkSpecifier(spec);
}

aErr Module::getConfig(aWeaveConfig* config) const {
    if (!link_) return aErrNotReady;
    if (!config) return aErrParam;
    return link_->getConfig(config);
}

aErr Module::setConfig(aWeaveConfig config) {
    if (!link_) return aErrNotReady;
    return link_->setConfig(config);
}

Link* Module::getLink() const {
    return link_.get();
}

void Module::setNetworkingMode(bool networkingMode) {
    networkingMode_ = networkingMode;
}

aErr Module::enablePacketLog(const char* fileName) {
    if (!link_) return aErrConfiguration;
    return link_->enablePacketLog(fileName);
}

aErr Module::disablePacketLog() {
    if (!link_) return aErrConfiguration;
    return link_->disablePacketLog();
}

// --- Module-information requests ------------------------------------------------------------

aErr Module::infoExchange(const uint8_t* request, uint8_t requestLength, uint8_t matchLength,
                          uint8_t* reply, uint8_t* replyLength) {
    if (!link_) return aErrInitialization;
    if (!link_->isConnected()) return aErrConnection;
    // request[0] is the command and the rest is its payload, so requestLength must be at least 1.
    // For example, getBuild's {0x49, 0xFF} sends command 0x49 with one data byte.
    aErr err = link_->sendPacket(address_, request[0], static_cast<uint8_t>(requestLength - 1),
                                  request + 1);
    if (err != aErrNone) return err;
    *replyLength = matchLength;
    return link_->receivePacket(address_, request, replyLength, reply);
}

aErr Module::getBuild(uint32_t* build) {
    if (!link_) return aErrInitialization;
    if (!build) return aErrParam;
    *build = 0;
    const uint8_t request[] = {kModuleInfoCommand, kInfoBuild};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    aErr err = infoExchange(request, sizeof request, sizeof request, reply, &length);
    if (err != aErrNone) return err;
    // Six bytes are the two echoed request bytes followed by the four-byte build, which is read
    // from reply[2].
    if (length != 6) return aErrSize;
    *build = aUEI_RetrieveInt(&reply[2]);
    return aErrNone;
}

aErr Module::echoedByteQuery(const uint8_t* request, uint8_t requestLength, uint8_t echoLength,
                             uint8_t* value) {
    *value = 0;
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    // Matching is on the command byte alone; the rest of the echo is compared below.
    const aErr err = infoExchange(request, requestLength, 1, reply, &length);
    if (err != aErrNone) return err;
    // For example, classQuantity sends {0x49, 4, command} with echoLength 3: a good reply is four
    // bytes, those three followed by the count at reply[3].
    if (length != echoLength + 1 || std::memcmp(reply, request, echoLength) != 0)
        return aErrUnknown;
    *value = reply[echoLength];
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // Bits 0 to 5 must be clear and at most one of the get and set bits may be set; flags 0x40
    // passes, while 0x41 and 0xC0 give aErrParam.
    if ((flags & kHasUEIFlagMask) || (flags & kGetAndSet) == kGetAndSet) return aErrParam;
    // The reply echoes all but the flags, and puts the status in their place.
    const uint8_t request[] = {kModuleInfoCommand, kInfoHasUEI, command, option, index, flags};
    uint8_t status = 0;
    const aErr err = echoedByteQuery(request, sizeof request, sizeof request - 1, &status);
    // The module's status byte is returned as the aErr itself, so its codes are read in the aErr
    // numbering.
    return err != aErrNone ? err : static_cast<aErr>(status);
}

aErr Module::classQuantity(uint8_t command, uint8_t* count) {
    if (!count) return aErrParam;
    const uint8_t request[] = {kModuleInfoCommand, kInfoClassQuantity, command};
    return echoedByteQuery(request, sizeof request, sizeof request, count);
}

aErr Module::subClassQuantity(uint8_t command, uint8_t subClass, uint8_t* count) {
    if (!count) return aErrParam;
    const uint8_t request[] = {kModuleInfoCommand, kInfoSubClassQuantity, command, subClass};
    return echoedByteQuery(request, sizeof request, sizeof request, count);
}

aErr Module::entityGroup(uint8_t command, uint8_t subClass, uint8_t* group) {
    if (!group) return aErrParam;
    const uint8_t request[] = {kModuleInfoCommand, kInfoEntityGroup, command, subClass};
    return echoedByteQuery(request, sizeof request, sizeof request, group);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
    // A non-empty payload needs data; with length 0 a bare command 23 is sent.
    if (length > kMaxEcho || (length > 0 && !data)) return aErrParam;
    if (!link_ || !link_->isConnected()) return aErrConnection;
    aErr err = link_->sendPacket(address_, kEchoCommand, length, data);
    if (err != aErrNone) return err;
    const uint8_t match[] = {kEchoCommand};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = sizeof match;
    err = link_->receivePacket(address_, match, &replyLength, reply);
    if (err != aErrNone) return err;
    // The reply must be the command byte followed by the same bytes; sending 3 bytes expects
    // replyLength 4, with reply[1] to reply[3] equal to data.
    if (replyLength != length + 1 || (length > 0 && std::memcmp(&reply[1], data, length) != 0))
        return aErrIO;
    return aErrNone;
}

}  // namespace Quillmet::TessaLine
