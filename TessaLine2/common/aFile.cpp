/*
 * Wraps a C stdio stream in a checked handle that opens, reads, writes, seeks and closes files,
 * and maps C library failures onto aErr codes. aFile_Open allocates an aFile stamped with
 * kFileCheck around an open stream; the other handle calls first pass sValid, and aFile_Close
 * clears the stamp before freeing. Transfers go through sStartTransfer or sTurnTo, which record
 * the last direction so that a seek is put in whenever reading and writing alternate. aFile_Seek
 * resets that record, because its own seek already separates the two directions. Path calls check
 * the length against aFILE_MAX_PATH before touching the file system.
 */
#include "aFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Stamp held by each live handle; aFile_Close zeroes it, so sValid rejects the handle afterwards.
constexpr uint16_t kFileCheck = 0xFEED;

// None means no transfer since the open or the last seek, so the next transfer in either direction
// needs no extra seek.
enum class sLastOp { None, Read, Write };

}  // namespace

struct aFile {
    uint16_t check;
    aFileMode mode;
    FILE* stream;
    // The C library needs a flush or a seek between output and input on the same stream; the
    // handle remembers the direction so that append-mode callers need not care.
    sLastOp lastOp;
};

namespace {

bool sValid(const aFile* file) {
    return file && file->check == kFileCheck && file->stream;
}

bool sCanRead(const aFile* file) {
    return file->mode != aFileModeWrite;
}

bool sCanWrite(const aFile* file) {
    return file->mode != aFileModeRead;
}

aErr sCheckPath(const char* path) {
    if (!path) return aErrParam;
    // strnlen stops after aFILE_MAX_PATH + 1 bytes, so an overlong path is never scanned in full;
    // a path of exactly aFILE_MAX_PATH characters passes.
    if (strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH) return aErrFileNameLength;
    return aErrNone;
}

const char* sModeText(aFileMode mode) {
    switch (mode) {
        case aFileModeRead:
            return "rb";
        case aFileModeWrite:
            return "wb";
        case aFileModeAppend:
            // The "+" lets an append handle read as well; stdio sends every append-mode write to
            // the end, whatever the current position.
            return "ab+";
        default:
            return nullptr;
    }
}

// A failed read open reports aErrNotFound whatever errno says. Only write and append opens tell
// permission and busy errors apart, and any other errno becomes aErrIO.
aErr sOpenError(aFileMode mode, int error) {
    if (mode == aFileModeRead) return aErrNotFound;
    switch (error) {
        case EACCES:
        case EPERM:
            return aErrPermission;
        case EBUSY:
        case ETXTBSY:
            return aErrBusy;
        default:
            return aErrIO;
    }
}

void sTurnTo(aFile* file, sLastOp next) {
    // A zero-distance seek from the current position separates output from input as stdio
    // requires. It is skipped for the first transfer and when the direction is unchanged.
    if (file->lastOp != sLastOp::None && file->lastOp != next) fseeko(file->stream, 0, SEEK_CUR);
    file->lastOp = next;
}

bool sIsDirectory(FILE* stream) {
    struct stat st;
    return fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

// Measures by seeking to the end and then back to the saved position; returns false if any tell or
// seek fails.
bool sSize(FILE* stream, off_t* size) {
    const off_t saved = ftello(stream);
    if (saved < 0 || fseeko(stream, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(stream);
    if (fseeko(stream, saved, SEEK_SET) != 0 || end < 0) return false;
    *size = end;
    return true;
}

}  // namespace

bool aFile_Exists(const char* path) {
    if (sCheckPath(path) != aErrNone) return false;
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aFileRef aFile_Open(const char* path, aFileMode mode, aErr* error) {
    aErr ignored;
    // When the caller passes no error pointer, results go to a local, so the code below never has
    // to test for null.
    aErr& result = error ? *error : ignored;
    result = sCheckPath(path);
    if (result != aErrNone) return nullptr;
    // sCheckPath accepts an empty string, so it is rejected here.
    if (!*path) {
        result = aErrParam;
        return nullptr;
    }
    const char* modeText = sModeText(mode);
    if (!modeText) {
        result = aErrMode;
        return nullptr;
    }

    aFile* file = new (std::nothrow) aFile{kFileCheck, mode, nullptr, sLastOp::None};
    if (!file) {
        result = aErrMemory;
        return nullptr;
    }
    file->stream = fopen(path, modeText);
    if (!file->stream) {
        result = sOpenError(mode, errno);
        delete file;
        return nullptr;
    }
    // Reading mode opens a directory without complaint, but it holds no bytes to read.
    if (sIsDirectory(file->stream)) {
        fclose(file->stream);
        delete file;
        // In read mode this yields aErrNotFound; in write or append mode EISDIR falls through to
        // aErrIO.
        result = sOpenError(mode, EISDIR);
        return nullptr;
    }
    // "a+" leaves the read position at the start; the handle promises the end.
    if (mode == aFileModeAppend && fseeko(file->stream, 0, SEEK_END) != 0) {
        fclose(file->stream);
        delete file;
        result = aErrIO;
        return nullptr;
    }
    return file;
}

aErr aFile_Close(aFileRef* file) {
    if (!file) return aErrParam;
    aFile* handle = *file;
    *file = nullptr;
    if (!sValid(handle)) return aErrParam;
    const bool closed = fclose(handle->stream) == 0;
    handle->check = 0;
    handle->stream = nullptr;
    delete handle;
    return closed ? aErrNone : aErrIO;
}

namespace {

// The checks a read or write (`direction`) of `bytes` starts with, in their order: the count is
// cleared, the handle checked, then its mode, then the buffer; the stream is then turned to the
// direction. aErrNone when the transfer may go ahead.
aErr sStartTransfer(aFile* file, sLastOp direction, const void* bytes, size_t* count) {
    if (count) *count = 0;
    if (!sValid(file)) return aErrParam;
    if (!(direction == sLastOp::Read ? sCanRead(file) : sCanWrite(file))) return aErrMode;
    if (!bytes) return aErrParam;
    sTurnTo(file, direction);
    return aErrNone;
}

}  // namespace

aErr aFile_Read(aFileRef file, void* buffer, size_t length, size_t* count) {
    const aErr err = sStartTransfer(file, sLastOp::Read, buffer, count);
    if (err != aErrNone) return err;
    const size_t read = fread(buffer, 1, length, file->stream);
    if (count) *count = read;
    // Only zero bytes for a nonzero request counts as aErrEOF, so a stream error also shows as
    // aErrEOF. Example: asking for 10 with 4 bytes left gives count 4 and aErrNone; the next call
    // gives count 0 and aErrEOF.
    return (read == 0 && length != 0) ? aErrEOF : aErrNone;
}

aErr aFile_Write(aFileRef file, const void* data, size_t length, size_t* count) {
    const aErr err = sStartTransfer(file, sLastOp::Write, data, count);
    if (err != aErrNone) return err;
    const size_t written = fwrite(data, 1, length, file->stream);
    if (count) *count = written;
    // A partial write still returns aErrNone, so the caller must compare count with length.
    return (written == 0 && length != 0) ? aErrIO : aErrNone;
}

aErr aFile_Seek(aFileRef file, int64_t offset, int origin) {
    if (!sValid(file)) return aErrParam;
    if (origin != aSeekStart && origin != aSeekCurrent && origin != aSeekEnd) return aErrParam;

    off_t size = 0;
    const off_t current = ftello(file->stream);
    if (current < 0 || !sSize(file->stream, &size)) return aErrIO;

    int64_t base = 0;
    if (origin == aSeekCurrent) base = current;
    if (origin == aSeekEnd) base = size;
    int64_t target = 0;
    // The target must lie in 0..size. Example: size 100 and current 40 give -10 for offset -50
    // (aErrRange), 100 for offset 60 (the end, allowed) and 101 for offset 61 (aErrRange).
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > size)
        return aErrRange;
    if (fseeko(file->stream, static_cast<off_t>(target), SEEK_SET) != 0) return aErrIO;
    // The seek already separates the directions, so the next transfer may go either way without
    // another one.
    file->lastOp = sLastOp::None;
    return aErrNone;
}

aErr aFile_GetSize(aFileRef file, size_t* size) {
    if (!sValid(file) || !size) return aErrParam;
    *size = 0;
    off_t found = 0;
    if (!sSize(file->stream, &found)) return aErrIO;
    *size = static_cast<size_t>(found);
    return aErrNone;
}

aErr aFile_GetPosition(aFileRef file, size_t* position) {
    if (!sValid(file) || !position) return aErrParam;
    *position = 0;
    const off_t current = ftello(file->stream);
    if (current < 0) return aErrIO;
    *position = static_cast<size_t>(current);
    return aErrNone;
}

aErr aFile_ReadLine(aFileRef file, char* buffer, size_t size, size_t* length) {
    if (length) *length = 0;
    if (buffer && size != 0) buffer[0] = '\0';
    if (!sValid(file)) return aErrParam;
    if (!sCanRead(file)) return aErrMode;
    // One byte is the terminator; a buffer without room for a character could never progress.
    if (!buffer || size < 2) return aErrParam;
    sTurnTo(file, sLastOp::Read);

    // fgets takes an int; longer lines are simply read in int-sized pieces via aErrOverrun.
    const int limit = size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(size);
    if (!fgets(buffer, limit, file->stream)) {
        buffer[0] = '\0';
        return ferror(file->stream) ? aErrIO : aErrEOF;
    }
    const size_t read = strlen(buffer);
    if (length) *length = read;
    if (read > 0 && buffer[read - 1] == '\n') return aErrNone;
    // Fewer than limit - 1 characters without a newline means fgets stopped at end of file.
    // Example: limit 8 and a last line "abc" give read 3, and 4 < 8.
    if (read + 1 < static_cast<size_t>(limit)) return aErrNone;  // last line, no newline

    // The buffer is full. A last line that ends exactly here is complete, not overrun.
    const int next = fgetc(file->stream);
    if (next == EOF) return ferror(file->stream) ? aErrIO : aErrNone;
    ungetc(next, file->stream);
    return aErrOverrun;
}

aErr aFile_SetUnbuffered(aFileRef file) {
    if (!sValid(file)) return aErrParam;
    if (!sCanWrite(file)) return aErrMode;
    // Buffered output is written out before buffering is switched off, and a setvbuf failure is
    // reported as aErrMode.
    fflush(file->stream);
    return setvbuf(file->stream, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

aErr aFile_Printf(aFileRef file, const char* format, ...) {
    if (!sValid(file) || !format) return aErrParam;
    if (!sCanWrite(file)) return aErrMode;
    sTurnTo(file, sLastOp::Write);
    va_list args;
    va_start(args, format);
    const int written = vfprintf(file->stream, format, args);
    va_end(args);
    return written < 0 ? aErrIO : aErrNone;
}

aErr aFile_Delete(const char* path) {
    const aErr pathCheck = sCheckPath(path);
    if (pathCheck != aErrNone) return pathCheck;
    // The errno mapping follows sOpenError's: ENOENT becomes aErrNotFound, EACCES and EPERM become
    // aErrPermission, and anything else becomes aErrIO.
    if (unlink(path) == 0) return aErrNone;
    switch (errno) {
        case ENOENT:
            return aErrNotFound;
        case EACCES:
        case EPERM:
            return aErrPermission;
        default:
            return aErrIO;
    }
}
