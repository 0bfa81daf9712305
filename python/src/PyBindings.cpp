// The extension module tessaline2._tessaline2: the device library's public API in Python's terms.
// The package's __init__.py adds the parts that read better in Python (the Module class, the
// stream iterator, discovery by transport name) on top of it.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tessaline2/Link.h>
#include <tessaline2/aDefs.h>
#include <tessaline2/aVersion.h>

#include <cstring>
#include <vector>

#include "PyEntity.h"
#include "PyErrors.h"
#include "PyModule.h"
#include "PySpecifier.h"

namespace py = pybind11;
using namespace tessaline2_python;
using namespace pybind11::literals;

namespace {

// A subscription as Python holds it: it keeps its module alive.
struct SubscriptionHandle {
    // The shared module pointer keeps the ModuleState alive for as long as Python holds the
    // handle. That way close() and __exit__ can still call unsubscribe on it after every other
    // reference to the module is gone.
    std::shared_ptr<ModuleState> module;
    std::shared_ptr<Subscription> subscription;
};

// Checks the callback up front, so a non-callable raises TypeError in the caller instead of
// turning up later on the stream thread. The returned handle pairs the module with the
// Subscription that ModuleState::subscribe gives back. It serves directly as _Module.subscribe and
// is also called by Entity.subscribe.
SubscriptionHandle sSubscribe(const std::shared_ptr<ModuleState>& module, uint8_t command,
                              uint8_t index, uint8_t option, py::object callback) {
    if (!PyCallable_Check(callback.ptr())) throw py::type_error("callback is not callable");
    return {module, module->subscribe(command, index, option, std::move(callback))};
}

std::shared_ptr<ModuleState> sNewModule(uint8_t address, uint8_t model, bool networking) {
    // Only even, nonzero addresses pass. For example, 2 and 4 are accepted, while 0, 1 and 3 raise
    // ValueError before any ModuleState is built.
    if (address == 0 || (address & 1) != 0)
        throw py::value_error("a module address is even and not 0: " + std::to_string(address));
    // DestroyModuleState is the shared_ptr's deleter, so the state is torn down through that
    // function when its last holder, Python or C++, lets go.
    return {new ModuleState(address, model, networking), DestroyModuleState};
}

// Every Link call below passes the module's own address, read through this helper.
uint8_t sAddress(Module& m) {
    return m.getModuleAddress();
}

// Reads `what` into a buffer that grows while the library reports it too small.
template <typename Read>
py::bytes sReadGrowing(ModuleState& module, const std::string& what, size_t first, Read read) {
    // The upper bound on the buffer size (1 MiB), so a read that keeps overrunning stops instead
    // of growing without limit.
    constexpr size_t kLargest = size_t{1} << 20;
    std::vector<uint8_t> buffer;
    size_t count = 0;
    aErr err = aErrOverrun;
    // Each pass reallocates a zeroed buffer and repeats the whole read, stopping on any result
    // other than aErrOverrun. With first = 4096 the sizes are 4096, 16384, 65536, 262144 and
    // 1048576; the next one, 4194304, exceeds kLargest. With first = 1024 the last try is also
    // 1048576. If that last try still overruns, err stays aErrOverrun and Check raises.
    for (size_t size = first; err == aErrOverrun && size <= kLargest; size *= 4) {
        buffer.assign(size, 0);
        // err is captured by reference, so the loop condition sees the result of the read made
        // inside exchange.
        module.exchange([&](Module& m) { err = read(m, buffer.data(), buffer.size(), &count); });
    }
    Check(err, what);
    // Only the `count` bytes the library reported go back to Python, not the whole buffer.
    return py::bytes(reinterpret_cast<const char*>(buffer.data()), count);
}

// Builds the context text for error messages; sSlot("reading", 1, 3) gives "reading slot 3 of
// store 1".
std::string sSlot(const char* verb, uint8_t store, uint8_t slot) {
    return std::string(verb) + " slot " + std::to_string(slot) + " of store " +
           std::to_string(store);
}

using Quillmet::TessaLine::Link;

// The capacity or the bytes in use of a slot (`query`, a Link operation).
size_t sSlotQuery(ModuleState& module, uint8_t store, uint8_t slot,
                  aErr (Link::*query)(uint8_t, uint8_t, uint8_t, size_t*), const char* what) {
    // `query` is a pointer to a Link member function, so one helper serves both storeSlotCapacity
    // and storeSlotSize.
    size_t value = 0;
    module.exchange([&](Module& m) {
        // Calls the member through ->* on the module's link. A failure raises with text such as
        // "getting the capacity of slot 3 of store 1".
        Check((m.getLink()->*query)(sAddress(m), store, slot, &value),
              sSlot((std::string("getting ") + what).c_str(), store, slot));
    });
    return value;
}

// Registers the Specifier class and the _discover function used by the package's discovery by
// transport name.
void sBindSpecifier(py::module_& m) {
    py::class_<Specifier>(m, "Specifier",
                          "Where a module is: what discovery finds and what a Module connects "
                          "to. Made by discover() or by the usb(), tcp() and served() "
                          "constructors.")
        .def_static("usb", &UsbSpecifier, "serial_number"_a, "model"_a = 0,
                    "The module with this serial number on USB.")
        .def_static(
            "tcp",
            [](const std::string& address, uint32_t port, uint32_t serial, uint8_t model,
               uint8_t module) {
                // TCP keeps the caller's module address, 2 unless given.
                return NetworkSpecifier(TCPIP, address, port, serial, model, module);
            },
            "address"_a, "port"_a, "serial_number"_a = 0, "model"_a = 0, "module"_a = 2,
            "The module listening on TCP at this IPv4 address and port; `module` is its address "
            "on its own network.")
        .def_static(
            "served",
            [](const std::string& address, uint32_t port, uint32_t serial, uint8_t model) {
                // A served specifier always uses the AWEAVE transport and module address 2; the
                // caller cannot choose either.
                return NetworkSpecifier(AWEAVE, address, port, serial, model, 2);
            },
            "address"_a, "port"_a, "serial_number"_a, "model"_a = 0,
            "The module a link server at this IPv4 address and port shares.")
        .def_property_readonly("transport", &Specifier::transport,
                               "'USB', 'TCP', 'serial' or 'served' (through a link server).")
        .def_property_readonly(
            "serial_number", [](const Specifier& s) { return s.spec.serialNumber; },
            "The module's serial number (0 when not known).")
        .def_property_readonly(
            "model", [](const Specifier& s) { return s.spec.model; }, "The model number.")
        .def_property_readonly(
            "model_name", [](const Specifier& s) { return aDefs_GetModelName(s.spec.model); },
            "The model's name ('Unknown' for a number the library does not know).")
        .def_property_readonly("address", &Specifier::address,
                               "The IPv4 address (dotted text) of a TCP or served module, "
                               "else None.")
        .def_property_readonly("port", &Specifier::port,
                               "The TCP port of a TCP or served module, else None.")
        .def_property_readonly(
            "module", [](const Specifier& s) { return s.spec.module; },
            "The module's address on its network (0 when not known).")
        .def_property_readonly(
            "router", [](const Specifier& s) { return s.spec.router; },
            "The address of the routing module it is reached through (0 when none).")
        .def("__repr__", &Specifier::repr)
        .def("__eq__", [](const Specifier& a, const Specifier& b) {
            // Equality compares the raw bytes of the whole spec struct, so two Specifiers are
            // equal only when every byte of their spec matches.
            return std::memcmp(&a.spec, &b.spec, sizeof a.spec) == 0;
        });
    // The transport arrives as a plain integer (the USB, TCPIP and AWEAVE attributes set in the
    // module init) and is cast to linkType here.
    m.def("_discover", [](uint32_t type, const std::string& interfaceAddress) {
        return Discover(static_cast<linkType>(type), interfaceAddress);
    });
}

// Binds the streamed-value record and the handle returned by subscribe.
void sBindSample(py::module_& m) {
    py::class_<Sample>(m, "Sample", "One value a module streamed.")
        .def_readonly("module", &Sample::module, "Address of the module that sent it.")
        .def_readonly("command", &Sample::command, "The entity's command code.")
        .def_readonly("index", &Sample::index, "The entity's index.")
        .def_readonly("option", &Sample::option, "The option.")
        .def_readonly("subindex", &Sample::subIndex, "The sub-index (0 for types without one).")
        .def_readonly("timestamp", &Sample::timestamp,
                      "The module's time stamp, in microseconds of its own clock.")
        .def_readonly("value", &Sample::value, "The value, unsigned as it travels.")
        .def("__repr__", [](const Sample& s) {
            // For example, command 2, index 0, option 5, subindex 0, value 7 and timestamp 100
            // give "Sample(2:0:5:0, value=7, timestamp=100)".
            return "Sample(" + std::to_string(s.command) + ":" + std::to_string(s.index) + ":" +
                   std::to_string(s.option) + ":" + std::to_string(s.subIndex) +
                   ", value=" + std::to_string(s.value) +
                   ", timestamp=" + std::to_string(s.timestamp) + ")";
        });

    // close() and __exit__ both call unsubscribe on the handle's own module. __enter__ returns the
    // same handle, so a `with` block ends the subscription when it exits.
    py::class_<SubscriptionHandle>(m, "Subscription",
                                   "A callable subscribed to streamed values; close() ends it "
                                   "(also from inside the callable).")
        .def(
            "close", [](SubscriptionHandle& h) { h.module->unsubscribe(h.subscription); },
            "Unsubscribes. No call of the callable starts afterwards; a call under way on another "
            "thread finishes.")
        .def_property_readonly(
            "active", [](const SubscriptionHandle& h) { return h.subscription->active.load(); },
            "False once closed, replaced by a newer subscription to the same option, or its "
            "module closed.")
        .def("__enter__", [](SubscriptionHandle& h) -> SubscriptionHandle& { return h; })
        .def("__exit__",
             [](SubscriptionHandle& h, py::args) { h.module->unsubscribe(h.subscription); });
}

// Binds EntityHandle; the number getters and setters come from the two factories below.
void sBindEntity(py::module_& m) {
    using Sub = std::optional<uint8_t>;
    // Makes one lambda per width, so get_byte, get_short and get_int all reach getNumber with
    // width 1, 2 or 4. The lambda's parameter order (option, sub, isSigned) matches the keyword
    // order option, subindex, signed.
    auto getter = [](int width) {
        return [width](EntityHandle& e, uint8_t option, Sub sub, bool isSigned) {
            return e.getNumber(width, isSigned, option, sub);
        };
    };
    // Same idea for setters; here the parameter order is (option, value, sub), matching the
    // keywords option, value, subindex.
    auto setter = [](int width) {
        return [width](EntityHandle& e, uint8_t option, int64_t value, Sub sub) {
            e.setNumber(width, option, value, sub);
        };
    };
    py::class_<EntityHandle>(m, "Entity",
                             "One functional unit of a module: a command code and an index. Its "
                             "options are got, set and called; each call is one exchange with "
                             "the module and raises tessaline2.Error on failure.")
        .def_property_readonly("command", &EntityHandle::command, "The entity's command code.")
        .def_property_readonly("index", &EntityHandle::index, "The entity's index.")
        .def("get", &EntityHandle::get, "option"_a, "subindex"_a = py::none(),
             "The option's value as the module answers it (int), or None for an answer "
             "without a value.")
        .def("get_byte", getter(1), "option"_a, "subindex"_a = py::none(), "signed"_a = false,
             "A 1-byte value.")
        .def("get_short", getter(2), "option"_a, "subindex"_a = py::none(), "signed"_a = false,
             "A 2-byte value.")
        .def("get_int", getter(4), "option"_a, "subindex"_a = py::none(), "signed"_a = false,
             "A 4-byte value (signed: two's complement).")
        .def("get_bytes", &EntityHandle::getBytes, "option"_a, "max_length"_a = 65536,
             "A byte array of at most max_length bytes.")
        .def("set_byte", setter(1), "option"_a, "value"_a, "subindex"_a = py::none(),
             "Sets a 1-byte value (-128 to 255).")
        .def("set_short", setter(2), "option"_a, "value"_a, "subindex"_a = py::none(),
             "Sets a 2-byte value.")
        .def("set_int", setter(4), "option"_a, "value"_a, "subindex"_a = py::none(),
             "Sets a 4-byte value.")
        .def("set_bytes", &EntityHandle::setBytes, "option"_a, "data"_a, "Sets a byte array.")
        .def("call", &EntityHandle::call, "option"_a, "Calls the option (a set without a value).")
        .def(
            "subscribe",
            [](EntityHandle& e, uint8_t option, py::object callback) {
                // Goes through sSubscribe rather than EntityHandle::subscribe, so the callback is
                // checked and the returned handle also holds the module.
                return sSubscribe(e.module(), e.command(), e.index(), option, std::move(callback));
            },
            "option"_a, "callback"_a,
            "Calls callback(sample) for every value of the option the module streams (255: every "
            "option), on the library's stream thread. A newer subscription to the same option "
            "replaces this one.")
        .def("__repr__", [](const EntityHandle& e) {
            // Gives for example "Entity(2, 0)".
            return "Entity(" + std::to_string(e.command()) + ", " + std::to_string(e.index()) + ")";
        });
}

void sBindModule(py::module_& m) {
    // Held by shared_ptr, so the EntityHandle and SubscriptionHandle objects made from it share
    // ownership of the same state.
    py::class_<ModuleState, std::shared_ptr<ModuleState>>(m, "_Module")
        .def(py::init(&sNewModule), "address"_a, "model"_a, "networking"_a)
        .def("connect_serial",
             [](ModuleState& s, uint32_t type, uint32_t serial, bool share) {
                 // The transport arrives as an integer, as in _discover.
                 s.connectBySerial(static_cast<linkType>(type), serial, share);
             })
        .def("connect_spec", [](ModuleState& s, const Specifier& spec,
                                bool share) { s.connectBySpec(spec.spec, share); })
        .def("connect_through", &ModuleState::connectThrough, "router"_a)
        .def("close", &ModuleState::close)
        .def_property_readonly("closed", &ModuleState::closed)
        .def_property_readonly("connected", &ModuleState::connected)
        .def_property_readonly("address",
                               [](ModuleState& s) {
                                   // Even reading the address goes through exchange, the single
                                   // way the bindings reach the Module.
                                   uint8_t address = 0;
                                   s.exchange([&](Module& m) { address = sAddress(m); });
                                   return address;
                               })
        .def_property_readonly("specifier",
                               [](ModuleState& s) {
                                   Specifier spec;
                                   s.exchange([&](Module& m) {
                                       Check(m.getLinkSpecifier(&spec.spec),
                                             "reading the specifier");
                                   });
                                   return spec;
                               })
        .def_property_readonly(
            "sharing",
            [](ModuleState& s) -> std::optional<std::pair<std::string, uint32_t>> {
                Specifier spec;
                Quillmet::TessaLine::aWeaveConfig config;
                s.exchange([&](Module& m) {
                    Check(m.getLinkSpecifier(&spec.spec), "reading the specifier");
                    Check(m.getConfig(&config), "reading the configuration");
                });
                // Returns None unless the module is on USB and its configuration reports sharing
                // as enabled.
                if (spec.spec.type != USB || !config.enabled) return std::nullopt;
                // A served Specifier is built only to format the interface address as dotted text
                // through Specifier::address. Its type is AWEAVE so that address() yields a value,
                // which is dereferenced and paired with the configured port.
                Specifier server;
                server.spec.type = AWEAVE;
                server.spec.t.ip.ipAddress = config.networkInterface;
                return std::make_pair(*server.address(), config.port);
            })
        .def("build",
             [](ModuleState& s) {
                 uint32_t build = 0;
                 // A failed build read raises; nothing is returned in that case.
                 s.exchange([&](Module& m) { Check(m.getBuild(&build), "getting the build"); });
                 return build;
             })
        .def("entity", [](const std::shared_ptr<ModuleState>& s, uint8_t command,
                          uint8_t index) { return EntityHandle(s, command, index); })
        .def("subscribe", &sSubscribe)
        .def("slot_capacity",
             [](ModuleState& s, uint8_t store, uint8_t slot) {
                 // The phrase "the capacity of" is inserted into the error text after "getting".
                 return sSlotQuery(s, store, slot, &Link::storeSlotCapacity, "the capacity of");
             })
        .def("slot_size",
             [](ModuleState& s, uint8_t store, uint8_t slot) {
                 return sSlotQuery(s, store, slot, &Link::storeSlotSize, "the size of");
             })
        .def("read_slot",
             [](ModuleState& s, uint8_t store, uint8_t slot) {
                 // Slot contents start with a 4096-byte buffer and grow by four each time the
                 // library reports aErrOverrun.
                 return sReadGrowing(s, sSlot("reading", store, slot), 4096,
                                     [&](Module& m, uint8_t* buffer, size_t size, size_t* count) {
                                         return m.getLink()->unloadStoreSlot(
                                             sAddress(m), store, slot, buffer, size, count);
                                     });
             })
        .def("write_slot",
             [](ModuleState& s, uint8_t store, uint8_t slot, const py::bytes& data) {
                 // The data is copied into a std::string before the exchange, as in setBytes, so
                 // the lambda reads only C++ memory.
                 const std::string bytes = data;
                 s.exchange([&](Module& m) {
                     Check(m.getLink()->loadStoreSlot(
                               sAddress(m), store, slot,
                               reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                           sSlot("writing", store, slot));
                 });
             })
        .def("factory_data",
             [](ModuleState& s, uint8_t selector) {
                 // Factory data starts from a smaller 1024-byte buffer; the cap is the same 1 MiB.
                 return sReadGrowing(s, "reading factory data " + std::to_string(selector), 1024,
                                     [&](Module& m, uint8_t* buffer, size_t size, size_t* count) {
                                         return m.getLink()->getFactoryData(sAddress(m), selector,
                                                                            buffer, size, count);
                                     });
             })
        .def("write_factory_data", [](ModuleState& s, uint8_t selector, const py::bytes& data) {
            const std::string bytes = data;
            s.exchange([&](Module& m) {
                Check(m.getLink()->setFactoryData(sAddress(m), selector,
                                                  reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  bytes.size()),
                      "writing factory data " + std::to_string(selector));
            });
        });
}

}  // namespace

PYBIND11_MODULE(_tessaline2, m) {
    m.doc() = "The device library's public API (see the tessaline2 package).";
    // Registered first, so any LibraryError raised by the functions bound below reaches Python as
    // its mapped class.
    RegisterErrorTranslator();
    // Transport constants are exported as plain integers, matching the uint32_t type arguments of
    // _discover and connect_serial.
    m.attr("USB") = static_cast<uint32_t>(USB);
    m.attr("TCPIP") = static_cast<uint32_t>(TCPIP);
    m.attr("AWEAVE") = static_cast<uint32_t>(AWEAVE);
    m.def("library_version", &aVersion_GetString, "The device library's version, 'X.Y.Z'.");
    m.def(
        "version_text",
        [](uint32_t packed) {
            // Splits the packed version into its three parts with the library's parsers and joins
            // them with dots.
            return std::to_string(aVersion_ParseMajor(packed)) + "." +
                   std::to_string(aVersion_ParseMinor(packed)) + "." +
                   std::to_string(aVersion_ParsePatch(packed));
        },
        "packed"_a, "A packed firmware version as 'X.Y.Z'.");
    m.def("model_name", &aDefs_GetModelName, "model"_a,
          "The name of a model number ('Unknown' for a number the library does not know).");
    // Specifier is bound before _Module, whose connect_spec takes a Specifier argument.
    sBindSpecifier(m);
    sBindSample(m);
    sBindEntity(m);
    sBindModule(m);
}
