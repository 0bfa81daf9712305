#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstdio>
#include <cstring>

#include "aDefs.h"
#include "aMutex.h"
#include "aZeroMQ.h"

namespace {

constexpr size_t _BACKUP_CAPACITY = 100;

// The text in force before the last temporary change; guarded by the lock.
char _backupInterface[_BACKUP_CAPACITY] = {};
bool _backupReserved = false;
// Whether the calling thread holds the lock.
thread_local bool tHeldHere = false;

aMutexRef sInterfaceLock() {
    static aMutexRef _interfaceLock = aMutex_Create("zBeaconInterface");
    return _interfaceLock;
}

bool sIsAcceptedInterface(const char* interface) {
    if (!interface) return false;
    if (interface[0] == '\0' || strcmp(interface, "*") == 0) return true;
    in_addr address{};
    return inet_pton(AF_INET, interface, &address) == 1;
}

// CZMQ is started with the first lock, without taking over the program's SIGINT and SIGTERM
// handling (aZeroMQ.h). When something else started it first, starting it again changes nothing.
void sStartCzmqKeepingSignals() {
    static const bool started = [] {
        aZeroMQ_LeaveSignalsAlone();
        zsys_init();
        return true;
    }();
    (void)started;
}

bool sLock(const char* caller) {
    sStartCzmqKeepingSignals();
    aDefs_Trace(aDEBUG_BEACON, "%s PRE-LOCK\n", caller);
    if (aMutex_Lock(sInterfaceLock()) != aErrNone) return false;
    tHeldHere = true;
    aDefs_Trace(aDEBUG_BEACON, "%s LOCKED\n", caller);
    return true;
}

bool sRelease() {
    if (!tHeldHere || aMutex_Unlock(sInterfaceLock()) != aErrNone) return false;
    tHeldHere = false;
    return true;
}

bool sUnlock(const char* caller) {
    aDefs_Trace(aDEBUG_BEACON, "%s: UNLOCKING\n", caller);
    return sRelease();
}

const char* sCurrent() {
    const char* current = zsys_interface();
    return current ? current : "";
}

}  // namespace

bool zBeaconInterface_setAndLock(const char* interface) {
    if (!sIsAcceptedInterface(interface) || !sLock(__func__)) return false;
    zsys_set_interface(interface);
    return true;
}

bool zBeaconInterface_unlock() {
    return sUnlock(__func__);
}

bool zBeaconInterface_backupSetAndLock(const char* interface) {
    if (!sIsAcceptedInterface(interface) || !sLock(__func__)) return false;
    if (!_backupReserved) {
        aDefs_Trace(aDEBUG_BEACON, "%s Reserving memory for _backupInterface\n", __func__);
        _backupReserved = true;
    }
    snprintf(_backupInterface, sizeof _backupInterface, "%s", sCurrent());
    zsys_set_interface(interface);
    return true;
}

bool zBeaconInterface_restoreAndUnlock() {
    if (!tHeldHere) return false;  // only the holder may change the setting back
    zsys_set_interface(_backupInterface);
    aDefs_Trace(aDEBUG_BEACON, "%s UNLOCKING\n", __func__);
    return sRelease();
}

const char* zBeaconInterface_get() {
    return sCurrent();
}

const char* zBeaconInterface_getAndLock() {
    return sLock(__func__) ? sCurrent() : nullptr;
}

const char* zBeaconInterface_getBackup() {
    return _backupInterface;
}

const char* zBeaconInterface_getBackupAndLock() {
    return sLock(__func__) ? _backupInterface : nullptr;
}
