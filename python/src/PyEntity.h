#pragma once
// Get, set and call of one entity (a command code and an index) of a module, as Python values.
// Every exchange raises on failure; a value the module streams is returned from the link's table
// without a request, fresh or not.

#include <pybind11/pybind11.h>
#include <tessaline2/EntityClass.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "PyModule.h"

namespace tessaline2_python {

class EntityHandle {
  public:
    EntityHandle(std::shared_ptr<ModuleState> module, uint8_t command, uint8_t index);

    uint8_t command() const { return command_; }
    uint8_t index() const { return index_; }

    // The value in the type the module answered with: an int, or None for a reply without one.
    py::object get(uint8_t option, std::optional<uint8_t> subIndex);
    // A value of `width` bytes (1, 2 or 4), unsigned or as two's complement.
    int64_t getNumber(int width, bool isSigned, uint8_t option, std::optional<uint8_t> subIndex);
    py::bytes getBytes(uint8_t option, size_t maxLength);
    // `value` must fit `width` bytes, signed or unsigned (ValueError otherwise).
    void setNumber(int width, uint8_t option, int64_t value, std::optional<uint8_t> subIndex);
    void setBytes(uint8_t option, const py::bytes& data);
    void call(uint8_t option);
    std::shared_ptr<Subscription> subscribe(uint8_t option, py::object callback);

    const std::shared_ptr<ModuleState>& module() const { return module_; }

  private:
    // Runs `call` on this entity of the module (ModuleState::exchange).
    void exchange(const std::function<void(Quillmet::TessaLine::EntityClass&)>& call);
    std::string name(const char* verb, uint8_t option) const;

    std::shared_ptr<ModuleState> module_;
    uint8_t command_;
    uint8_t index_;
};

}  // namespace tessaline2_python
