#include "PyModule.h"

#include <tessaline2/Link.h>

#include <chrono>
#include <cstdio>

#include "PyErrors.h"

namespace tessaline2_python {

using Quillmet::TessaLine::aWeaveConfig;
using Quillmet::TessaLine::Link;

namespace {

// The module whose stream callback the current thread is running, if any.
thread_local const ModuleState* tCallbackOf = nullptr;

struct CallbackScope {
    explicit CallbackScope(const ModuleState* module) : previous(tCallbackOf) {
        tCallbackOf = module;
    }
    ~CallbackScope() { tCallbackOf = previous; }
    const ModuleState* previous;
};

// How long a waiting exchange sleeps between looks at whether its module is being closed.
constexpr std::chrono::milliseconds kCloseCheck{20};

// Releases the GIL for the scope when this thread holds it (a teardown thread does not).
class GilReleased {
  public:
    GilReleased() : state_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ~GilReleased() {
        if (state_) PyEval_RestoreThread(state_);
    }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

  private:
    PyThreadState* state_;
};

[[noreturn]] void sClosed() {
    throw LibraryError(aErrConnection, "the module is closed");
}

bool sReadSample(const aPacket* packet, Sample* sample) {
    uint8_t subIndex = 0;
    if (Link::getStreamSample(packet, &sample->timestamp, &sample->value, &subIndex) != aErrNone)
        return false;  // a byte transfer or a malformed packet
    sample->module = packet->address;
    sample->command = packet->data[0];
    aPacket_GetOption(packet, &sample->option);
    aPacket_GetIndex(packet, &sample->index);
    sample->subIndex = subIndex;
    return true;
}

// The Python thread state of a stream worker, made on its first callback and kept until the
// thread ends: making and deleting one for every sample would cost more than the call itself.
// Held between callbacks without the GIL.
class WorkerPythonState {
  public:
    ~WorkerPythonState() {
        if (!state_ || PythonEnding()) return;  // an ending Python is past its thread states
        PyEval_RestoreThread(state_);
        PyGILState_Release(made_);  // deletes the thread state and releases the GIL
    }

    // Takes the GIL for the calling worker.
    void acquire() {
        if (state_) {
            PyEval_RestoreThread(state_);
            return;
        }
        made_ = PyGILState_Ensure();
        state_ = PyThreadState_Get();
    }
    void release() { PyEval_SaveThread(); }

  private:
    PyThreadState* state_ = nullptr;
    PyGILState_STATE made_{};
};

thread_local WorkerPythonState tWorkerPython;

struct WorkerGil {
    WorkerGil() { tWorkerPython.acquire(); }
    ~WorkerGil() { tWorkerPython.release(); }
    WorkerGil(const WorkerGil&) = delete;
    WorkerGil& operator=(const WorkerGil&) = delete;
};

}  // namespace

bool PythonEnding() {
    return !Py_IsInitialized() || _Py_IsFinalizing();
}

uint8_t DeliverSample(const aPacket* packet, void* reference) {
    auto* subscription = static_cast<Subscription*>(reference);
    Sample sample;
    if (!subscription->active.load() || PythonEnding() || !sReadSample(packet, &sample)) return 0;
    WorkerGil gil;
    if (!subscription->active.load()) return 0;  // unsubscribed while this call waited
    CallbackScope scope(subscription->owner);
    try {
        subscription->callback(sample);
    } catch (py::error_already_set& e) {
        // No caller to raise to: Python reports it as unraisable (on standard error by default).
        e.discard_as_unraisable(subscription->callback);
    }
    return 0;
}

ModuleState::ModuleState(uint8_t address, uint8_t model, bool networking)
    : module_(std::make_unique<Module>(address, networking, model)) {}

ModuleState::~ModuleState() {
    closed_.store(true);
    {
        std::lock_guard<std::mutex> lock(deferredMutex_);
        deferred_.push_back(nullptr);  // the teardown thread ends after what is queued
    }
    deferredReady_.notify_one();
    if (teardown_.joinable()) teardown_.join();
    disconnectNow();
    module_.reset();
    // Callables still held here could only be released with the GIL, which an ending Python no
    // longer gives: they are left to the process's end.
    for (auto& subscription : subscriptions_) subscription->callback.release();
}

bool ModuleState::onWorkerThread() const {
    return tCallbackOf == this;
}

void ModuleState::configure(bool share) {
    aWeaveConfig config;  // sharing on, loopback only
    if (!share) {
        config.enabled = false;
        config.fallback = false;
    }
    Check(module_->setConfig(config), "configuring the link");
}

void ModuleState::connectWith(const std::function<aErr(Module&)>& connect, const std::string& what,
                              bool share) {
    py::gil_scoped_release nogil;
    std::unique_lock<std::shared_timed_mutex> alone(use_);
    if (closed_.load()) sClosed();
    configure(share);
    Check(connect(*module_), what);
}

void ModuleState::connectBySerial(linkType type, uint32_t serialNumber, bool share) {
    char what[64];
    if (serialNumber == 0) {
        std::snprintf(what, sizeof what, "connecting to the first module found");
    } else {
        std::snprintf(what, sizeof what, "connecting to module %08X", serialNumber);
    }
    connectWith([&](Module& m) { return m.discoverAndConnect(type, serialNumber); }, what, share);
}

void ModuleState::connectBySpec(const linkSpec& spec, bool share) {
    char what[64];
    std::snprintf(what, sizeof what, "connecting to module %08X", spec.serialNumber);
    connectWith([&](Module& m) { return m.connectFromSpec(spec); }, what, share);
}

void ModuleState::connectThrough(ModuleState& router) {
    router.exchange([&](Module& routerModule) {
        std::unique_lock<std::shared_timed_mutex> alone(use_);
        if (closed_.load()) sClosed();
        Check(module_->connectThroughLinkModule(&routerModule),
              "connecting through the routing module");
    });
}

bool ModuleState::connected() {
    if (closed_.load()) return false;
    py::gil_scoped_release nogil;
    std::shared_lock<std::shared_timed_mutex> shared(use_);
    return module_->isConnected();
}

void ModuleState::exchange(const std::function<void(Module&)>& call) {
    if (closed_.load()) sClosed();
    py::gil_scoped_release nogil;
    std::shared_lock<std::shared_timed_mutex> shared(use_, std::defer_lock);
    while (!shared.try_lock_for(kCloseCheck)) {
        if (closed_.load()) sClosed();
    }
    if (closed_.load()) sClosed();
    call(*module_);
}

void ModuleState::close() {
    if (closed_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(subscriptionsMutex_);
        for (auto& subscription : subscriptions_) subscription->active.store(false);
    }
    if (onWorkerThread()) {
        defer([this] { disconnectNow(); });
        return;
    }
    GilReleased nogil;
    disconnectNow();
}

void ModuleState::disconnectNow() {
    std::unique_lock<std::shared_timed_mutex> alone(use_);
    if (module_) module_->disconnect();  // takes the subscriptions and their worker along
}

std::shared_ptr<Subscription> ModuleState::subscribe(uint8_t command, uint8_t index, uint8_t option,
                                                     py::object callback) {
    auto subscription = std::make_shared<Subscription>();
    subscription->owner = this;
    subscription->command = command;
    subscription->index = index;
    subscription->option = option;
    subscription->callback = std::move(callback);
    {
        // The library keeps one callable per key: a new subscription replaces the older one,
        // which must not unsubscribe the newer one later.
        std::lock_guard<std::mutex> lock(subscriptionsMutex_);
        for (auto& older : subscriptions_) {
            if (older->command == command && older->index == index && older->option == option)
                older->active.store(false);
        }
        subscriptions_.push_back(subscription);
    }
    try {
        exchange([&](Module& m) {
            subscription->module = m.getModuleAddress();
            Check(m.getLink()->registerStreamCallback(subscription->module, command, option, index,
                                                      true, DeliverSample, subscription.get()),
                  "subscribing to " + std::to_string(command) + ":" + std::to_string(index) + ":" +
                      std::to_string(option));
        });
    } catch (...) {
        subscription->active.store(false);
        throw;
    }
    return subscription;
}

void ModuleState::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
    if (!subscription->active.exchange(false) || closed_.load()) return;
    const Subscription& s = *subscription;
    auto drop = [this, module = s.module, command = s.command, option = s.option,
                 index = s.index](Module& m) {
        return m.getLink()->registerStreamCallback(module, command, option, index, false, nullptr,
                                                   nullptr);
    };
    if (onWorkerThread()) {
        // The last unsubscription stops the worker this callback runs on: after the callback.
        defer([this, drop] {
            std::shared_lock<std::shared_timed_mutex> shared(use_);
            if (!closed_.load()) drop(*module_);
        });
        return;
    }
    exchange([&](Module& m) { Check(drop(m), "unsubscribing"); });
}

void ModuleState::defer(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(deferredMutex_);
        deferred_.push_back(std::move(task));
        if (!teardown_.joinable()) teardown_ = std::thread([this] { runDeferred(); });
    }
    deferredReady_.notify_one();
}

void ModuleState::runDeferred() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(deferredMutex_);
            deferredReady_.wait(lock, [this] { return !deferred_.empty(); });
            task = std::move(deferred_.front());
            deferred_.pop_front();
        }
        if (!task) return;
        task();
    }
}

void ModuleState::releaseCallables() {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    for (auto& subscription : subscriptions_) {
        subscription->active.store(false);
        if (PythonEnding()) {
            subscription->callback.release();  // Python's objects are gone with it
        } else {
            subscription->callback = py::object();
        }
    }
    subscriptions_.clear();
}

void DestroyModuleState(ModuleState* state) {
    if (state->onWorkerThread()) {
        // The last reference went inside one of the module's own callbacks, which the teardown
        // waits for: tear down on a thread of its own once the callback returned.
        std::thread([state] {
            state->closed_.store(true);
            state->disconnectNow();
            if (!PythonEnding()) {
                py::gil_scoped_acquire gil;
                state->releaseCallables();
            }
            delete state;
        }).detach();
        return;
    }
    {
        GilReleased nogil;
        state->closed_.store(true);
        state->disconnectNow();
    }
    if (PyGILState_Check()) {
        state->releaseCallables();
    } else if (!PythonEnding()) {
        py::gil_scoped_acquire gil;
        state->releaseCallables();
    }
    GilReleased nogil;
    delete state;
}

}  // namespace tessaline2_python
