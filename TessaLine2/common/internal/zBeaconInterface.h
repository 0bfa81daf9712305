#pragma once
// The process-wide lock around CZMQ's interface setting for beacon actors.
//
// CZMQ keeps one interface text for the whole process (zsys_set_interface / zsys_interface), and a
// beacon actor reads it when it is configured. Every user that changes the text before making a
// beacon (discovery searches, link servers) does so while holding this lock, and keeps holding it
// until its beacon has been configured (or, for a temporary change, until the old text is back),
// so that no other thread's change slips in between.
//
// Accepted interface texts: a dotted IPv4 address, "" (CZMQ's first usable interface) or "*"
// (every interface). Interface names such as "eth0" are refused.
//
// The first lock starts CZMQ without letting it take over the program's SIGINT and SIGTERM
// handling, so a program that used the lock still ends on Ctrl+C as it did before.
//
// The lock is not recursive: a thread that already holds it is refused (false) instead of
// blocking itself forever. Lock traces go to standard output under debug area 0x200 (aDefs.h).

// Takes the lock and sets the interface text. False, without locking or changing anything, for a
// refused text or when the calling thread already holds the lock.
bool zBeaconInterface_setAndLock(const char* interface);

// Releases the lock. False when the calling thread does not hold it (nothing changes then).
bool zBeaconInterface_unlock();

// As zBeaconInterface_setAndLock, saving the text in force before the change first (up to 99
// characters are kept).
bool zBeaconInterface_backupSetAndLock(const char* interface);

// Sets the interface text back to the saved one and releases the lock. False when the calling
// thread does not hold the lock (nothing changes then).
bool zBeaconInterface_restoreAndUnlock();

// The interface text in force. The text belongs to CZMQ and stays valid until the next change;
// the ...AndLock variant takes the lock first, so that no change can come until the caller
// releases it with zBeaconInterface_unlock (null, without locking, when the calling thread already
// holds it).
const char* zBeaconInterface_get();
const char* zBeaconInterface_getAndLock();

// The text saved by the last zBeaconInterface_backupSetAndLock ("" before the first), which
// stays valid for the life of the process; the ...AndLock variant as above.
const char* zBeaconInterface_getBackup();
const char* zBeaconInterface_getBackupAndLock();
