#pragma once
// One module as Python sees it: the library's Module, the locks that let Python threads and the
// library's stream worker use it side by side, and the stream subscriptions with their Python
// callables.
//
// Threads: every library call is made with the GIL released, so the stream worker (which takes
// the GIL for each callback) never waits on a thread that waits on it. Exchanges share the module;
// connecting and closing take it alone. A callback runs on the worker thread and may itself
// exchange, subscribe, unsubscribe or close: what would make the worker wait for itself (the last
// unsubscription, closing) is handed to a teardown thread and done once the callback returned.

#include <pybind11/pybind11.h>
#include <tessaline2/Module.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaline2_python {

namespace py = pybind11;
using Quillmet::TessaLine::Module;

class ModuleState;

// One subscription: the Python callable and where its samples come from. Kept by its module
// until the module is torn down, so the worker never sees a record that is gone.
struct Subscription {
    ModuleState* owner = nullptr;
    uint8_t module = 0, command = 0, index = 0, option = 0;
    py::object callback;  // released with the GIL held, or leaked once Python has ended
    std::atomic<bool> active{true};
};

// A stream sample as the callable receives it.
struct Sample {
    uint8_t module = 0, command = 0, option = 0, index = 0, subIndex = 0;
    uint64_t timestamp = 0;
    uint32_t value = 0;
};

class ModuleState {
  public:
    ModuleState(uint8_t address, uint8_t model, bool networking);
    ~ModuleState();

    // Connecting: `what` names the attempt in the error. The GIL is released inside.
    void connectBySerial(linkType type, uint32_t serialNumber, bool share);
    void connectBySpec(const linkSpec& spec, bool share);
    void connectThrough(ModuleState& router);

    // Disconnects and drops every subscription; later calls raise ConnectionError. From inside a
    // callback of this module it returns at once and the rest happens after the callback.
    void close();
    bool closed() const { return closed_.load(); }
    bool connected();

    // Runs `call` on the module with the GIL released and exchanges shared; a closed module
    // raises ConnectionError. A callback's exchange never waits for good on a close under way.
    void exchange(const std::function<void(Module&)>& call);

    std::shared_ptr<Subscription> subscribe(uint8_t command, uint8_t index, uint8_t option,
                                            py::object callback);
    void unsubscribe(const std::shared_ptr<Subscription>& subscription);

  private:
    friend void DestroyModuleState(ModuleState* state);
    void connectWith(const std::function<aErr(Module&)>& connect, const std::string& what,
                     bool share);
    void configure(bool share);
    bool onWorkerThread() const;
    void defer(std::function<void()> task);
    void runDeferred();
    void disconnectNow();
    void releaseCallables();

    std::unique_ptr<Module> module_;
    std::shared_timed_mutex use_;  // shared: exchanges; alone: connect, close
    std::atomic<bool> closed_{false};
    std::mutex subscriptionsMutex_;
    std::vector<std::shared_ptr<Subscription>> subscriptions_;
    // The worker thread of this module's stream callbacks, known once the first callback ran.
    std::atomic<std::thread::id> worker_{};
    std::mutex deferredMutex_;
    std::condition_variable deferredReady_;
    std::deque<std::function<void()>> deferred_;  // a null task ends the teardown thread
    std::thread teardown_;
};

// The deleter of every ModuleState Python holds: tears the module down without the GIL (the
// worker may be waiting for it), on a thread of its own when the last reference went inside one of
// the module's own callbacks.
void DestroyModuleState(ModuleState* state);

// The library's stream callback: hands the sample to the subscription's Python callable.
uint8_t DeliverSample(const aPacket* packet, void* reference);

// True once the interpreter is ending: no Python object may be touched any more.
bool PythonEnding();

}  // namespace tessaline2_python
