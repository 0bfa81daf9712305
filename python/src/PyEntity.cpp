/*
 * Implements EntityHandle: every get, set or call builds an EntityClass for the handle's command
 * and index inside ModuleState::exchange. The library's result becomes either a Python value or a
 * LibraryError through Check. Number getters and setters pick the 1-, 2- or 4-byte library call by
 * width and by whether a sub-index was given. Gets accept a stale stream result as a value, while
 * any other non-aErrNone code raises with text such as "getting 2:0:5".
 */
#include "PyEntity.h"

#include <tessaline2/EntityClass.h>

#include <vector>

#include "PyErrors.h"

namespace tessaline2_python {

using Quillmet::TessaLine::EntityClass;

namespace {

// A get answered from the stream table reports a value that did not change since the last read
// as stale; it is still the module's latest value.
void sCheckGet(aErr err, const std::string& what) {
    // Only aErrStreamStale is exempt; aErrNone and every other code go through Check.
    if (err != aErrStreamStale) Check(err, what);
}

}  // namespace

EntityHandle::EntityHandle(std::shared_ptr<ModuleState> module, uint8_t command, uint8_t index)
    : module_(std::move(module)), command_(command), index_(index) {}

// A fresh EntityClass is initialised on each exchange against the Module that exchange hands over;
// no EntityClass outlives the call.
void EntityHandle::exchange(const std::function<void(EntityClass&)>& call) {
    module_->exchange([&](Module& m) {
        EntityClass entity;
        entity.init(&m, command_, index_);
        call(entity);
    });
}

// With command 2 and index 0, name("setting", 5) gives "setting 2:0:5".
std::string EntityHandle::name(const char* verb, uint8_t option) const {
    return std::string(verb) + " " + std::to_string(command_) + ":" + std::to_string(index_) + ":" +
           std::to_string(option);
}

py::object EntityHandle::get(uint8_t option, std::optional<uint8_t> subIndex) {
    // Zero-initialised; when a sub-index is given it travels in byteVal with type byte, otherwise
    // the type is none. The reply overwrites both type and value.
    uei message{};
    message.type = subIndex ? ueiTypeByte : ueiTypeNone;
    message.value.byteVal = subIndex.value_or(0);
    exchange([&](EntityClass& entity) {
        sCheckGet(entity.getUEI(option, &message), name("getting", option));
    });
    // The switch follows the type the module answered with, not the one sent; any other type,
    // including none, gives None.
    switch (message.type) {
        case ueiTypeByte:
            return py::int_(message.value.byteVal);
        case ueiTypeShort:
            return py::int_(message.value.shortVal);
        case ueiTypeInt:
            return py::int_(message.value.intVal);
        default:
            return py::none();
    }
}

int64_t EntityHandle::getNumber(int width, bool isSigned, uint8_t option,
                                std::optional<uint8_t> subIndex) {
    uint32_t value = 0;
    exchange([&](EntityClass& entity) {
        aErr err = aErrParam;
        // Any width other than 1 or 2 takes the 4-byte path.
        if (width == 1) {
            uint8_t byte = 0;
            err =
                subIndex ? entity.getUEI8(option, *subIndex, &byte) : entity.getUEI8(option, &byte);
            value = byte;
        } else if (width == 2) {
            uint16_t word = 0;
            err = subIndex ? entity.getUEI16(option, *subIndex, &word)
                           : entity.getUEI16(option, &word);
            value = word;
        } else {
            err = subIndex ? entity.getUEI32(option, *subIndex, &value)
                           : entity.getUEI32(option, &value);
        }
        sCheckGet(err, name("getting", option));
    });
    // The sign is applied after the read. For example, at width 1 a raw 0xFF gives 255 unsigned
    // and -1 signed; at width 2 a raw 0x8000 gives -32768.
    if (!isSigned) return value;
    if (width == 1) return static_cast<int8_t>(value);
    if (width == 2) return static_cast<int16_t>(value);
    return static_cast<int32_t>(value);
}

py::bytes EntityHandle::getBytes(uint8_t option, size_t maxLength) {
    // A zero-length buffer is refused before any exchange.
    if (maxLength == 0) throw py::value_error("max_length must be at least 1");
    std::vector<uint8_t> buffer(maxLength);
    size_t received = 0;
    exchange([&](EntityClass& entity) {
        Check(entity.getUEIBytes(option, buffer.data(), buffer.size(), &received),
              name("getting the bytes of", option));
    });
    // Only the `received` bytes are returned.
    return py::bytes(reinterpret_cast<const char*>(buffer.data()), received);
}

void EntityHandle::setNumber(int width, uint8_t option, int64_t value,
                             std::optional<uint8_t> subIndex) {
    // The range covers both signed and unsigned readings of the width. Width 1 allows -128 to 255,
    // width 2 allows -32768 to 65535, and width 4 allows -2147483648 to 4294967295.
    const int bits = 8 * width;
    const int64_t lowest = -(int64_t{1} << (bits - 1));
    const int64_t highest = (int64_t{1} << bits) - 1;
    if (value < lowest || value > highest) {
        throw py::value_error(std::to_string(value) + " does not fit in " + std::to_string(width) +
                              (width == 1 ? " byte" : " bytes"));
    }
    // A negative value becomes two's complement here. For example, -1 becomes 0xFFFFFFFF, which
    // the width-1 branch cuts to 0xFF.
    const auto raw = static_cast<uint32_t>(value);
    exchange([&](EntityClass& entity) {
        aErr err = aErrParam;
        if (width == 1) {
            const auto byte = static_cast<uint8_t>(raw);
            err = subIndex ? entity.setUEI8(option, *subIndex, byte) : entity.setUEI8(option, byte);
        } else if (width == 2) {
            const auto word = static_cast<uint16_t>(raw);
            err =
                subIndex ? entity.setUEI16(option, *subIndex, word) : entity.setUEI16(option, word);
        } else {
            err = subIndex ? entity.setUEI32(option, *subIndex, raw) : entity.setUEI32(option, raw);
        }
        Check(err, name("setting", option));
    });
}

void EntityHandle::setBytes(uint8_t option, const py::bytes& data) {
    const std::string bytes = data;  // copied while the GIL is held
    exchange([&](EntityClass& entity) {
        Check(entity.setUEIBytes(option, reinterpret_cast<const uint8_t*>(bytes.data()),
                                 bytes.size()),
              name("setting the bytes of", option));
    });
}

void EntityHandle::call(uint8_t option) {
    exchange([&](EntityClass& entity) { Check(entity.callUEI(option), name("calling", option)); });
}

std::shared_ptr<Subscription> EntityHandle::subscribe(uint8_t option, py::object callback) {
    // Goes straight to ModuleState::subscribe without the callability check made in sSubscribe.
    return module_->subscribe(command_, index_, option, std::move(callback));
}

}  // namespace tessaline2_python
