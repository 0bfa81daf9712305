/*
 * Binds one entity (a module, a command code and an index) and runs its get, set and call
 * exchanges over the module's link. impl::request builds each request header from the bound
 * triple. Gets look in the link's stream cache first and otherwise send a request and wait for the
 * matching reply. Every set funnels through setExchange, and the typed getters go through getTyped
 * and sNarrowed. init must run before any exchange; until then, checkModule reports aErrResource
 * because no module is bound.
 */
#include "EntityClass.h"

#include <cstring>
#include <type_traits>

#include "Link.h"
#include "Module.h"

namespace Quillmet::TessaLine {

namespace {

// A set's reply carries the request option with both the get and set bits, so setExchange waits on
// option | kSetReplyFlags.
constexpr uint8_t kSetReplyFlags = ueiOPTION_GET | ueiOPTION_SET;

// The error code of an error reply (bit 7 of the specifier), else aErrNone.
aErr sReplyError(const uei& reply) {
    return (reply.specifier & ueiSPECIFIER_ERROR) ? static_cast<aErr>(reply.value.byteVal)
                                                  : aErrNone;
}

// State of a byte-array get. The record comes first, so that the filter, which is handed the
// record, reaches the rest.
struct BytesReceive {
    uei message;
    // Starts at 0 because the record is value-initialised, and the receive loop advances it modulo
    // the sequence mask after each accepted packet.
    uint8_t expectedSequence;
    // Set by the filter from the accepted packet's trailer; the loop keeps waiting only while it
    // is true.
    bool more;
    // Set by the filter to end the wait with a code (a refusal, a bad or overflowing packet) while
    // still consuming the packet.
    aErr error;
    uint8_t* buffer;
    size_t capacity;
    // Points at the caller's count, so bytes taken before a failure stay visible to the caller.
    size_t* received;
};
static_assert(std::is_standard_layout_v<BytesReceive>);

// Returning true consumes the packet and ends the link's wait; returning false leaves it queued,
// which is how packets for other entities or out-of-sequence parts stay behind.
bool sBytesFilter(const aPacket* packet, void* reference) {
    auto* state = static_cast<BytesReceive*>(reference);
    const uei& key = state->message;
    if (!packet || packet->address != key.module || packet->dataSize < 3) return false;
    if (packet->data[0] != key.command || packet->data[1] != key.option ||
        (packet->data[2] & ueiSPECIFIER_INDEX_MASK) != key.specifier) {
        return false;
    }
    if (packet->data[2] & ueiSPECIFIER_ERROR) {
        state->error = packet->dataSize > 3 ? static_cast<aErr>(packet->data[3]) : aErrUnknown;
        return true;
    }
    if (packet->dataSize < 4) {
        // A reply with neither data nor trailer: no part of a byte array.
        state->error = aErrPacket;
        return true;
    }
    const uint8_t trailer = packet->data[packet->dataSize - 1];
    // A part whose sequence is not the expected one is left queued, so parts are appended strictly
    // in order.
    if ((trailer & ueiTRAILER_SEQUENCE_MASK) != state->expectedSequence) return false;
    // The payload is the packet minus its 3 header bytes and 1 trailer byte: a 28-byte packet
    // carries 24 bytes.
    const size_t count = packet->dataSize - 4u;
    // Checked before copying, so the buffer is never overrun; the bytes already appended stay
    // counted.
    if (*state->received + count > state->capacity) {
        state->error = aErrMemory;
        return true;
    }
    std::memcpy(state->buffer + *state->received, &packet->data[3], count);
    *state->received += count;
    state->more = (trailer & ueiTRAILER_MORE) != 0;
    return true;
}

// The reply's value widened to 32 bits; false when the reply carried none.
bool sReplyValue(const uei& reply, uint32_t* value) {
    // None and byte-array replies carry no scalar, so getTyped turns them into aErrSize.
    switch (reply.type) {
        case ueiTypeByte:
            *value = reply.value.byteVal;
            return true;
        case ueiTypeShort:
            *value = reply.value.shortVal;
            return true;
        case ueiTypeInt:
            *value = reply.value.intVal;
            return true;
        default:
            return false;
    }
}

// A message carrying `value` at its own width: 8, 16 or 32 bits.
template <typename Value>
uei sValueMessage(Value value) {
    static_assert(sizeof(Value) == 1 || sizeof(Value) == 2 || sizeof(Value) == 4);
    uei message{};
    if constexpr (sizeof(Value) == 1) {
        message.type = ueiTypeByte;
        message.value.byteVal = value;
    } else if constexpr (sizeof(Value) == 2) {
        message.type = ueiTypeShort;
        message.value.shortVal = value;
    } else {
        message.type = ueiTypeInt;
        message.value.intVal = value;
    }
    return message;
}

// Runs `get` for a value of up to 32 bits and narrows it into `*value`; a stale stream value is
// still handed out, with its aErrStreamStale.
template <typename Narrow, typename Get>
aErr sNarrowed(Narrow* value, Get get) {
    if (!value) return aErrParam;
    uint32_t wide = 0;
    const aErr err = get(&wide);
    // The narrowing keeps only the low bits: a reply of 0x1234 read through getUEI8 stores 0x34. A
    // stale stream value is stored too, and its code is still returned.
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<Narrow>(wide);
    return err;
}

}  // namespace

struct EntityClass::impl {
    explicit impl(EntityClass& owner_) : owner(owner_) {}
    EntityClass& owner;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;

    // Null when no module is bound or the module has no link; checkModule relies on this.
    Link* link() const { return module ? module->getLink() : nullptr; }
    // Requires a bound module, because it dereferences module; callers run checkModule first.
    uei request(uint8_t option) const {
        uei message{};
        message.module = module->getModuleAddress();
        message.command = command;
        message.option = option;
        // The request bit is ORed into the index; replies are matched on the bare index.
        message.specifier = static_cast<uint8_t>(index | ueiSPECIFIER_REQUEST);
        return message;
    }
};

EntityClass::EntityClass() : impl_(std::make_unique<impl>(*this)) {}

EntityClass::~EntityClass() = default;

// May be called again to rebind; nothing is validated here.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    impl_->module = module;
    impl_->command = command;
    impl_->index = index;
}

uint8_t EntityClass::getIndex() const {
    return impl_->index;
}

aErr EntityClass::checkModule() const {
    return impl_->link() ? aErrNone : aErrResource;
}

Module* EntityClass::module() const {
    return impl_->module;
}

uint8_t EntityClass::command() const {
    return impl_->command;
}

// --- Streams --------------------------------------------------------------------------------

aErr EntityClass::setStreamEnabled(bool enable) {
    if (checkModule() != aErrNone) return aErrResource;
    return impl_->link()->enableStream(impl_->module->getModuleAddress(), impl_->command, 255,
                                        impl_->index, enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable,
                                         Link::streamCallback callback, void* reference) {
    if (checkModule() != aErrNone) return aErrResource;
    return impl_->link()->registerStreamCallback(impl_->module->getModuleAddress(),
                                                  impl_->command, option, impl_->index, enable,
                                                  std::move(callback), reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity,
                                  size_t* count) {
    if (checkModule() != aErrNone) return aErrResource;
    return impl_->link()->getStreamStatus(impl_->module->getModuleAddress(), impl_->command,
                                           255, impl_->index, 255, entries, capacity, count);
}

// --- Raw packets ----------------------------------------------------------------------------

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    if (checkModule() != aErrNone) return aErrResource;
    return impl_->link()->sendPacket(impl_->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data) {
    if (checkModule() != aErrNone) return aErrResource;
    return impl_->link()->receivePacket(impl_->module->getModuleAddress(), match, length, data);
}

// --- Exchanges ------------------------------------------------------------------------------

aErr EntityClass::getUEI(uint8_t option, uei* message) {
    if (!message) return aErrParam;
    if (checkModule() != aErrNone) return aErrResource;
    Link* link = impl_->link();
    // Only a byte value counts as a sub-index; it is used for the stream-cache key and is also
    // sent as the request's value.
    const uint8_t subIndex = message->type == ueiTypeByte ? message->value.byteVal : 0;
    uint32_t streamed = 0;
    const aErr cached = link->getStreamValue(impl_->module->getModuleAddress(), impl_->command,
                                             option, impl_->index, subIndex, &streamed);
    // Any result except aErrNotFound, whether fresh, stale or another error, ends the get here
    // without a request.
    if (cached != aErrNotFound) {
        message->type = ueiTypeInt;
        message->value.intVal = streamed;
        return cached;
    }
    const uei filled = impl_->request(static_cast<uint8_t>(option | ueiOPTION_GET));
    message->module = filled.module;
    message->command = filled.command;
    message->option = filled.option;
    message->specifier = filled.specifier;
    aErr err = link->sendUEI(*message);
    if (err != aErrNone) return err;
    // The reply is awaited on the plain option and the bare index, which is what the link's
    // default filter compares.
    message->option = option;
    message->specifier = impl_->index;
    // The value sent (a sub-index) is not the answer: a reply without a value leaves none.
    message->type = ueiTypeNone;
    message->value.intVal = 0;
    err = link->receiveUEI(message->module, message->command, message->option, message->specifier,
                           message);
    if (err != aErrNone) return err;
    // The transport succeeded, but the module may have refused; its code becomes the result.
    return sReplyError(*message);
}

aErr EntityClass::setExchange(uint8_t option, int subIndex, uei* message) {
    if (!message) return aErrParam;
    if (checkModule() != aErrNone) return aErrResource;
    Link* link = impl_->link();
    const uei filled = impl_->request(static_cast<uint8_t>(option | ueiOPTION_SET));
    message->module = filled.module;
    message->command = filled.command;
    message->option = filled.option;
    message->specifier = filled.specifier;
    // A negative subIndex selects the send without the extra byte; for example, setUEI8(option,
    // value) passes -1.
    aErr err = subIndex < 0 ? link->sendUEI(*message)
                            : link->sendUEI(*message, static_cast<uint8_t>(subIndex));
    if (err != aErrNone) return err;
    message->option = static_cast<uint8_t>(option | kSetReplyFlags);
    // The bare index again, as the reply specifier is matched without the request bit.
    message->specifier = impl_->index;
    err = link->receiveUEI(message->module, message->command, message->option, message->specifier,
                           message);
    if (err != aErrNone) return err;
    return sReplyError(*message);
}

aErr EntityClass::setUEI(uint8_t option, uei* message) {
    return setExchange(option, -1, message);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subIndex, uei* message) {
    return setExchange(option, subIndex, message);
}

aErr EntityClass::callUEI(uint8_t option) {
    uei message{};
    // A value of type none makes the request just the three header bytes.
    message.type = ueiTypeNone;
    return setExchange(option, -1, &message);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    uei message = sValueMessage(value);
    return setExchange(option, -1, &message);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    uei message = sValueMessage(value);
    return setExchange(option, -1, &message);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    uei message = sValueMessage(value);
    return setExchange(option, -1, &message);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subIndex, uint8_t value) {
    uei message = sValueMessage(value);
    return setExchange(option, subIndex, &message);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subIndex, uint16_t value) {
    uei message = sValueMessage(value);
    return setExchange(option, subIndex, &message);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subIndex, uint32_t value) {
    uei message = sValueMessage(value);
    return setExchange(option, subIndex, &message);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    uei message{};
    message.type = ueiTypeBytes;
    // Sending only reads the bytes.
    message.value.bytes = const_cast<uint8_t*>(data);
    message.length = length;
    return setExchange(option, -1, &message);
}

aErr EntityClass::getTyped(uint8_t option, int subIndex, uint32_t* value) {
    uei message{};
    // With no sub-index the record stays value-initialised, so getUEI sees no byte value and uses
    // sub-index 0 for its cache lookup.
    if (subIndex >= 0) {
        message.type = ueiTypeByte;
        message.value.byteVal = static_cast<uint8_t>(subIndex);
    }
    const aErr err = getUEI(option, &message);
    // A stale cached value still goes on to be extracted, and aErrStreamStale is returned with it.
    if (err != aErrNone && err != aErrStreamStale) return err;
    // An exchange that succeeded but whose reply carried no value reports aErrSize; *value is left
    // untouched.
    if (!sReplyValue(message, value)) return aErrSize;
    return err;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    return sNarrowed(value, [&](uint32_t* wide) { return getTyped(option, -1, wide); });
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    return sNarrowed(value, [&](uint32_t* wide) { return getTyped(option, -1, wide); });
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    return sNarrowed(value, [&](uint32_t* wide) { return getTyped(option, -1, wide); });
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subIndex, uint8_t* value) {
    return sNarrowed(value, [&](uint32_t* wide) { return getTyped(option, subIndex, wide); });
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subIndex, uint16_t* value) {
    return sNarrowed(value, [&](uint32_t* wide) { return getTyped(option, subIndex, wide); });
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subIndex, uint32_t* value) {
    return sNarrowed(value, [&](uint32_t* wide) { return getTyped(option, subIndex, wide); });
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
    if (!buffer || !received || capacity == 0) return aErrParam;
    *received = 0;
    if (checkModule() != aErrNone) return aErrResource;
    Link* link = impl_->link();
    aErr err = link->sendUEI(impl_->request(static_cast<uint8_t>(option | ueiOPTION_GET)));
    if (err != aErrNone) return err;

    // Value-initialisation starts expectedSequence at 0.
    BytesReceive state{};
    state.message.module = impl_->module->getModuleAddress();
    state.message.command = impl_->command;
    state.message.option = option;
    state.message.specifier = impl_->index;
    // The record's type and length make the link wait longer for a large array.
    state.message.type = ueiTypeBytes;
    state.message.value.bytes = buffer;
    state.message.length = capacity;
    state.buffer = buffer;
    state.capacity = capacity;
    state.received = received;
    for (;;) {
        // Reset before each wait so that a previous part's flags cannot end or extend this one.
        state.error = aErrNone;
        state.more = false;
        err = link->receiveUEI(state.message.module, state.message.command, option, impl_->index,
                               &state.message, sBytesFilter);
        // A timeout here means a part did not arrive; the bytes already taken stay in *received.
        if (err != aErrNone) return err;
        if (state.error != aErrNone) return state.error;
        if (!state.more) return aErrNone;
        // Wraps with the sequence mask: after 127, the next part expected is 0.
        state.expectedSequence =
            static_cast<uint8_t>((state.expectedSequence + 1) & ueiTRAILER_SEQUENCE_MASK);
    }
}

aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
    if (!count) return aErrParam;
    // A unit size of 0 gives 0 units instead of dividing by zero.
    if (unitSize == 0) {
        *count = 0;
        return aErrNone;
    }
    // For example, 10 bytes in 4-byte units gives aErrMemory and leaves the count as it was, while
    // 12 bytes becomes 3.
    if (*count % unitSize != 0) return aErrMemory;
    *count /= unitSize;
    return aErrNone;
}

// Nothing is sent; this only waits for a queued or arriving reply. The third argument is ignored.
aErr EntityClass::awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t) {
    if (!value) return aErrParam;
    if (checkModule() != aErrNone) return aErrResource;
    uei message{};
    message.module = impl_->module->getModuleAddress();
    message.command = impl_->command;
    // The option is truncated to its low byte for the match.
    message.option = static_cast<uint8_t>(option);
    message.specifier = impl_->index;
    aErr err = impl_->link()->receiveUEI(message.module, message.command, message.option,
                                          message.specifier, &message);
    if (err != aErrNone) return err;
    err = sReplyError(message);
    if (err != aErrNone) return err;
    // Only a 32-bit reply is accepted; a byte or short reply gives aErrSize even though it
    // matched.
    if (message.type != ueiTypeInt) return aErrSize;
    *value = message.value.intVal;
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
    if (checkModule() != aErrNone) return aErrResource;
    // Matching follows the reply filter, on this module, command, option and bare index, so only
    // this entity's queued replies go.
    return impl_->link()->dropMatchingUEIPackets(impl_->module->getModuleAddress(),
                                                  impl_->command, option, impl_->index);
}

}  // namespace Quillmet::TessaLine
