/*
 * Implements the system entity's operations. Most are generated by including
 * SystemClassOptions.inc, whose SYSTEM_OPTION rows give an operation name, an option number, a
 * width and an access kind. The SYSTEM_ACCESS_ macros expand each row into getters, setters or
 * calls on EntityClass. The Width structs map each width token to its C++ type and to the
 * EntityClass exchange that carries it, so one row fixes both the signature and the transport. The
 * byte-array options, the power-behaviour configuration and the name, are written out by hand
 * below.
 */
#include "SystemClass.h"

#include <memory>
#include <new>

namespace Quillmet::TessaLine {

namespace {

// Bytes per configuration word on the wire; word counts are multiplied by it for the byte-level
// EntityClass calls.
constexpr size_t kWordSize = 4;

// The exchanges of each width of SystemClassOptions.inc: its C++ type and its typed get and set.
template <typename T, aErr (EntityClass::*Get)(uint8_t, T*), aErr (EntityClass::*Set)(uint8_t, T)>
struct Width {
    using Type = T;
    static aErr get(EntityClass& entity, uint8_t option, T* value) {
        return (entity.*Get)(option, value);
    }
    static aErr set(EntityClass& entity, uint8_t option, T value) {
        return (entity.*Set)(option, value);
    }
};

using WidthU8 = Width<uint8_t, &EntityClass::getUEI8, &EntityClass::setUEI8>;
using WidthU32 = Width<uint32_t, &EntityClass::getUEI32, &EntityClass::setUEI32>;

// Keeps WidthU8's get, but any non-zero argument is sent as 1, so setLED(7) sends 1.
struct WidthFlag : WidthU8 {
    static aErr set(EntityClass& entity, uint8_t option, uint8_t on) {
        return entity.setUEI8(option, on ? 1 : 0);
    }
};

// Has only a get: the signed reading travels as an unsigned 32-bit exchange and is reinterpreted,
// so raw 0xFFFFFFF6 becomes -10.
struct WidthS32 {
    using Type = int32_t;
    // The value is stored whenever the typed get stores one (fresh or stale stream value).
    static aErr get(EntityClass& entity, uint8_t option, int32_t* value) {
        if (!value) return aErrParam;
        uint32_t raw = 0;
        const aErr err = entity.getUEI32(option, &raw);
        if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
        return err;
    }
};

}  // namespace

void SystemClass::init(Module* module, uint8_t index) {
    EntityClass::init(module, kSystemCommand, index);
}

// The operations of every row of SystemClassOptions.inc, by access.
#define SYSTEM_GET(name, option, width)                      \
    aErr SystemClass::get##name(Width##width::Type* value) { \
        return Width##width::get(*this, option, value);      \
    }
#define SYSTEM_SET(name, option, width)                 \
    aErr SystemClass::name(Width##width::Type value) {  \
        return Width##width::set(*this, option, value); \
    }
#define SYSTEM_ACCESS_Get(name, option, width) SYSTEM_GET(name, option, width)
#define SYSTEM_ACCESS_GetSet(name, option, width) \
    SYSTEM_GET(name, option, width) SYSTEM_SET(set##name, option, width)
#define SYSTEM_ACCESS_Set(name, option, width) SYSTEM_SET(name, option, width)
// Call rows take no value and run callUEI on the option.
#define SYSTEM_ACCESS_Call(name, option, width) \
    aErr SystemClass::name() {                  \
        return callUEI(option);                 \
    }
// Pastes the access token onto SYSTEM_ACCESS_. A GetSet row named X yields getX and setX, a Get
// row yields getX, and a Set or Call row yields the bare name.
#define SYSTEM_OPTION(name, option, width, access) SYSTEM_ACCESS_##access(name, option, width)
#include "SystemClassOptions.inc"
#undef SYSTEM_ACCESS_Call
#undef SYSTEM_ACCESS_Set
#undef SYSTEM_ACCESS_GetSet
#undef SYSTEM_ACCESS_Get
#undef SYSTEM_SET
#undef SYSTEM_GET

// --- Byte-array options ---------------------------------------------------------------------

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
    if (!words || !count) return aErrParam;
    *count = 0;
    size_t bytes = 0;
    aErr err = getUEIBytes(systemInputPowerBehaviorConfig, reinterpret_cast<uint8_t*>(words),
                           capacity * kWordSize, &bytes);
    if (err != aErrNone) return err;
    err = getUEIBytesCheck(&bytes, kWordSize);
    if (err != aErrNone) return err;
    // The received bytes are reworked in place only after getUEIBytesCheck has accepted the byte
    // count.
    aUEI_ModifyIntBuffer(words, bytes);
    *count = bytes;
    return aErrNone;
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
    if (!words && count > 0) return aErrParam;
    // The caller's words stay as they are; the module gets them big-endian.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[count * kWordSize + 1]);
    if (!bytes) return aErrMemory;
    // Word i goes to bytes 4i to 4i+3 through aUEI_StoreInt, so two words fill bytes 0 to 7.
    for (size_t i = 0; i < count; ++i) aUEI_StoreInt(&bytes[i * kWordSize], words[i]);
    return setUEIBytes(systemInputPowerBehaviorConfig, bytes.get(), count * kWordSize);
}

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* count) {
    return getUEIBytes(systemName, buffer, capacity, count);
}

aErr SystemClass::setName(const uint8_t* name, size_t length) {
    // A null name is accepted only with length 0, which sends an empty name.
    if (!name && length > 0) return aErrParam;
    return setUEIBytes(systemName, name, length);
}

}  // namespace Quillmet::TessaLine
