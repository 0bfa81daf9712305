/*
 * Drives a chip's serial boot loader over a serial stream with text commands ended by "\r\n".
 * Connect opens the stream, and every call before it fails with aErrConnection. Sync performs the
 * opening handshake, and Resume puts a loader already running back into a known echo state. After
 * that, Command sends a command, reads its status line and checks it. The `echo` flag records
 * whether the loader echoes input, and SendCommand, GetErrorIndex, Write and Read all change their
 * reading with it. Write and Read move data as uuencoded lines, with a checksum after each window,
 * tracked by ChecksumWindow.
 */
#include "NXPSerialClass.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "Log.h"
#include "aStream_Serial.h"
#include "aTime.h"

namespace {

constexpr const uint32_t* kBaudRates = NXPSerialClass::BAUD_RATES;
constexpr uint32_t kBaudCount = std::size(NXPSerialClass::BAUD_RATES);
constexpr uint32_t kFallbackBaudCode = 2;  // 9600
// Empty reads GetLine allows for one reply line. Each empty read idles for about 1 ms, so this
// allows roughly 100 ms of silence.
constexpr uint32_t kLineTries = 100;
// Write waits for a checksum verdict much longer than for an ordinary line, about two seconds of
// silence.
constexpr uint32_t kChecksumTries = 2000;
constexpr uint32_t kEchoTries = 100;
// Size of every reply-line buffer. Resume also uses four of these as its drain limit.
constexpr size_t kLineSize = 1024;
// Longest wait for one more byte once a reply has stopped arriving.
constexpr uint32_t kResponseGraceMs = 100;
// Bytes a reply may carry beyond what is wanted (line ends, NUL bytes, a wrong echo) before the
// line counts as babbling: a port that never stops sending must not hold a read for ever.
constexpr size_t kNoiseBytes = 64;

// Formatting a trace costs time, so hex and printable copies are built only when this test is
// true.
bool sTracing(uint32_t package) { return (Log::ActivePackages() & package) != 0; }

// "%02X" bytes separated by spaces, for the send/receive trace.
std::string sHex(const char* bytes, size_t length) {
    // Example: the bytes "A\r" give "41 0D".
    std::string out;
    char digits[4];
    for (size_t i = 0; i < length; ++i) {
        snprintf(digits, sizeof digits, "%02X", uint8_t(bytes[i]));
        if (i) out += ' ';
        out += digits;
    }
    return out;
}

// The bytes with \r and \n spelled out and other unprintable bytes as spaces.
std::string sPrintable(const char* bytes, size_t length) {
    // Example: "0\r\n" gives 0\r\n with the backslashes written out, so line ends are visible in a
    // one-line log.
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = uint8_t(bytes[i]);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += isprint(c) ? char(c) : ' ';
    }
    return out;
}

// The decimal number a reply line ends with (line end ignored); false when it ends otherwise.
bool sTrailingNumber(const char* line, size_t length, unsigned long& value) {
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) --length;
    // Walks back over the digits only, so "A 1\r\n0\r\n" yields 0 and "10\r\n" yields 10.
    size_t start = length;
    while (start > 0 && isdigit(uint8_t(line[start - 1]))) --start;
    // A line with no trailing digits fails. So does one with more than nine, which keeps the value
    // within an unsigned long.
    if (start == length || length - start > 9) return false;
    value = strtoul(std::string(line + start, length - start).c_str(), nullptr, 10);
    return true;
}

// A reply line parsed as a number (base from its prefix); false when it holds none.
template <typename T>
bool sParseNumber(const char* line, T& out, bool isSigned) {
    char* end = nullptr;
    errno = 0;
    if (isSigned) {
        // Base 0 reads a "0x" prefix as hex and a leading 0 as octal, so "0x1A" gives 26.
        const long long v = strtoll(line, &end, 0);
        out = T(v);
    } else {
        const unsigned long long v = strtoull(line, &end, 0);
        out = T(v);
    }
    // Fails when no digit was read or the value went out of range (ERANGE).
    return end != line && errno == 0;
}

}  // namespace

// Message for each loader status code, indexed by the code. The last entry is for codes outside
// the table.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Flash layout: sixteen 4 KiB sectors from 0, then fourteen 32 KiB sectors up to 0x80000. The last
// entry, with start 0xFFFFFFFF, only ends the list, and its number 30 is what SectorFromAddress
// gives for unmapped addresses.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},
    {0x03000, 0x1000, 3},   {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},
    {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},   {0x08000, 0x1000, 8},
    {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},
    {0x0F000, 0x1000, 15},  {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},
    {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},  {0x30000, 0x8000, 20},
    {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},
    {0x68000, 0x8000, 27},  {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},
    {0xFFFFFFFF, 0, 30},
};

// Expected time in milliseconds to move `count` bytes at `baud`, rounded up by one. Example: 14
// bytes at 9600 gives (126000 + 18000) / 9600 = 15, plus 1 = 16 ms. A zero baud rate returns 1
// instead of dividing by zero.
uint32_t WAIT_TIME_MS(uint32_t count, uint32_t baud) {
    if (baud == 0) return 1;
    return uint32_t((9000ull * count + 18000ull) / baud) + 1;
}

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

aErr NXPSerialClass::Connect(const char* port, uint32_t baud) {
    // Closes any stream left from before, so reconnecting does not leak it.
    Disconnect();
    uint32_t code = kFallbackBaudCode;
    // Picks the first table rate at or above the request. A request above every entry falls back
    // to kFallbackBaudCode. The index is what the stream is created with, and baudRate keeps the
    // rate itself for the wait times.
    for (uint32_t i = 0; i < kBaudCount; ++i) {
        if (kBaudRates[i] >= baud) {
            code = i;
            break;
        }
    }
    baudRate = kBaudRates[code];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n",
             port ? port : "", int(code), int(baudRate));
    const aErr err = aStream_CreateSerial(port, code, false, 0, 0, &stream);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port ? port : "",
                 aError_GetErrorText(err));
        // Leaves the stream null after a failure, so later calls get aErrConnection.
        stream = nullptr;
        return err;
    }
    if (portName != port) portName = port;
    return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
    // Safe to call repeatedly; the destructor and Connect both rely on this.
    if (stream) aStream_Destroy(&stream);
    stream = nullptr;
    return aErrNone;
}

void NXPSerialClass::IdleWait() {
    // Returns as soon as a byte is waiting; otherwise after about 1 ms, so a try stays bounded.
    if (aStream_WaitReadable(stream, 1) == aErrNone) return;
}

aErr NXPSerialClass::ReadByte(uint8_t& byte) {
    // Callers treat aErrNotReady from aStream_Read as "nothing waiting yet", not as a failure.
    if (!stream) return aErrConnection;
    return aStream_Read(stream, &byte, 1);
}

aErr NXPSerialClass::WriteTraced(const char* text, size_t length) {
    if (!stream) return aErrConnection;
    if (sTracing(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(text, length).c_str(),
                 sPrintable(text, length).c_str());
    const aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    return err;
}

// With echo checking on, this waits for all but the last byte to come back. Example: "\r\n" waits
// for only "\r". The echo result is not checked; only the write's error is returned.
aErr NXPSerialClass::Send(const char* text, size_t length, bool checkEcho) {
    const aErr err = WriteTraced(text, length);
    if (err == aErrNone && checkEcho && length > 1) {
        size_t got = 0;
        GetEcho(text, length - 1, got);
    }
    return err;
}

aErr NXPSerialClass::SendCommand(const char* text) {
    const size_t length = strlen(text);
    const aErr err = WriteTraced(text, length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // Uses the loader's current echo state. A short echo is only logged, and the status read that
    // follows then fails on whatever was left unread.
    if (echo && length > 1) {
        size_t got = 0;
        GetEcho(text, length - 1, got);
        if (got < length - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", int(got),
                     int(length));
    }
    return err;
}

aErr NXPSerialClass::ReadByteOrIdle(uint8_t& byte, uint32_t& empty) {
    const aErr err = ReadByte(byte);
    // Each empty read adds one to `empty` and idles for about a millisecond, so the callers' try
    // limits work as rough timeouts.
    if (err == aErrNotReady) {
        ++empty;
        Log::log(DEBUG_NXPSerial_E, ".");
        IdleWait();
    }
    return err;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t length, size_t& count) {
    count = 0;
    aErr err = aErrNone;
    uint32_t empty = 0;
    size_t taken = 0;
    // A mismatched byte does not advance `count`, so the wait continues for the expected byte.
    // Quiet time is limited by kEchoTries and noise by the byte limit. Example: for 5 wanted bytes
    // it gives up with aErrIO after 69 bytes.
    while (count < length && empty < kEchoTries) {
        if (taken >= length + kNoiseBytes) {
            Log::log(DEBUG_NXPSerial_E, "GetEcho() gave up after %d bytes\n", int(taken));
            return aErrIO;
        }
        uint8_t byte = 0;
        err = ReadByteOrIdle(byte, empty);
        if (err == aErrNotReady) continue;
        if (err != aErrNone) return err;
        ++taken;
        if (byte == uint8_t(expected[count])) {
            Log::log(DEBUG_NXPSerial_E, " %02X", byte);
            ++count;
        } else {
            Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", byte, uint8_t(expected[count]));
        }
    }
    return err;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t& count, uint32_t tries) {
    count = 0;
    if (size == 0) return aErrParam;
    aErr err = aErrNone;
    uint32_t used = 0;
    int term = 0;
    static const char kTerm[] = "\r\n";
    // Stops at size - 1 bytes, leaving room for the NUL, or at "\r\n", or once `tries` empty reads
    // and skipped leading newlines add up.
    while (count + 1 < size && term < 2 && used < tries) {
        uint8_t byte = 0;
        err = ReadByteOrIdle(byte, used);
        if (err == aErrNotReady) continue;
        if (err != aErrNone) break;
        // A leading "\n", such as one left over from an echo read that stopped short of it, is
        // dropped but still counts against `tries`.
        if (count == 0 && byte == '\n') {
            ++used;
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        buffer[count++] = char(byte);
        // Tracks progress through "\r\n". A repeated "\r" restarts the match at 1, so "\r\r\n"
        // still ends the line.
        term = (byte == uint8_t(kTerm[term])) ? term + 1 : (byte == '\r' ? 1 : 0);
    }
    buffer[count] = '\0';
    if (sTracing(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
                 sHex(buffer, count).c_str(), sPrintable(buffer, count).c_str(), int(count),
                 term == 2 ? "term" : "non-term", aError_GetErrorText(err));
    // A reply that never came is a short line; the caller's status check rejects it.
    if (err == aErrNotReady) err = aErrNone;
    return err;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t& count, const char* expected,
                              size_t expectedLength) {
    count = 0;
    if (size == 0) return aErrParam;
    // Reads the expected length when one is given, otherwise the whole buffer, and never more than
    // size - 1.
    size_t want = expected ? expectedLength : size - 1;
    if (want > size - 1) want = size - 1;
    const uint32_t waitMs = WAIT_TIME_MS(uint32_t(want), baudRate) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", int(want),
             int(baudRate), int(waitMs));
    // Sleeps first for the time the wanted bytes should take to arrive plus 20 ms, so most of the
    // reply is already buffered.
    aTime_MSSleep(waitMs);
    aErr err = aErrNone;
    int term = 0;
    size_t taken = 0;
    while (count < want && term < 2) {
        if (taken >= want + kNoiseBytes) {
            Log::log(DEBUG_NXPSerial_E, "Response() gave up after %d bytes\n", int(taken));
            err = aErrIO;
            break;
        }
        uint8_t byte = 0;
        err = ReadByte(byte);
        // A reply late by a scheduling hiccup still counts; a silent line ends the response
        // after one bounded grace period.
        if (err == aErrNotReady && aStream_WaitReadable(stream, kResponseGraceMs) == aErrNone)
            err = ReadByte(byte);
        if (err != aErrNone) break;
        ++taken;
        if (count == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (count == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        // NUL bytes among the first three stored positions are dropped, not only at the start.
        if (byte == 0 && count < 3) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        // A mismatch is only logged and the byte is stored anyway. Callers compare the text
        // themselves.
        if (expected && count < expectedLength && byte != uint8_t(expected[count]))
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     int(count), byte, isprint(byte) ? byte : ' ',
                     isprint(uint8_t(expected[count])) ? expected[count] : ' ',
                     uint8_t(expected[count]));
        buffer[count++] = char(byte);
        term = (byte == '\n' && term == 1) ? 2 : (byte == '\r' ? 1 : 0);
    }
    // `count` never exceeds want, which is at most size - 1, so the first branch always applies
    // and the buffer is always terminated.
    buffer[count < size ? count : size - 1] = '\0';
    if (sTracing(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", sHex(buffer, count).c_str(),
                 sPrintable(buffer, count).c_str());
    return err;
}

size_t NXPSerialClass::GetErrorIndex(size_t lineLength) const {
    // With echo on and a line of at least 3 bytes, the status digit is checked 3 bytes from the
    // end. Example: "0\r\n" gives index 0.
    return (echo && lineLength > 2) ? lineLength - 3 : 0;
}

bool NXPSerialClass::StatusIsSuccess(const char* line, size_t length) const {
    // The whole status number is checked, not only its last digit: "10" (COMPARE_ERROR) must
    // never pass for success.
    unsigned long status = 1;
    if (!sTrailingNumber(line, length, status)) return false;
    const size_t index = GetErrorIndex(length);
    // Both tests must hold: the full trailing number is 0, and the character at the status
    // position is '0'.
    return status == 0 && index < length && line[index] == '0';
}

const char* NXPSerialClass::GetErrorText(const char* line) {
    unsigned long status = MAX_ERROR;
    // A null line, an unparsable line, or a code at or beyond MAX_ERROR all get the last entry, so
    // the lookup never leaves the table.
    if (!line || !sTrailingNumber(line, strlen(line), status) || status >= MAX_ERROR)
        return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[status];
}

aErr NXPSerialClass::Command(const char* command, const char* label, char* line, size_t size) {
    // Cleared first, so a failed send leaves no status line from an earlier command.
    lastStatusLine.clear();
    aErr err = SendCommand(command);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", label ? label : "",
                 command, aError_GetErrorText(err));
        return err;
    }
    size_t count = 0;
    // Reads into the caller's buffer, so after this call `line` holds the status line for callers
    // that go on to read more lines.
    err = GetLine(line, size, count, kLineTries);
    if (err != aErrNone) return err;
    lastStatusLine.assign(line, count);
    if (!StatusIsSuccess(line, count)) {
        // A null label suppresses the log but not the failure. Any non-zero status returns
        // aErrParam.
        if (label) Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", label, GetErrorText(line));
        return aErrParam;
    }
    return aErrNone;
}

aErr NXPSerialClass::Sync() {
    if (!stream) return aErrConnection;
    char buffer[64];
    size_t count = 0;
    // Sent without echo checking, since echo state is unknown before synchronising.
    Send("?", 1, false);
    static const char kSync[] = "Synchronized\r\n";
    // Only a read error fails this step. Different text is logged below but does not stop the
    // handshake.
    aErr err = Response(buffer, sizeof buffer, count, kSync, 14);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 aError_GetErrorText(err), buffer);
        return err;
    }
    if (strcmp(buffer, kSync) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);

    // Sends the synchronisation text back to the loader, then reads its echo of the first 13
    // bytes. The "\n" left over is dropped as a leading byte by the next Response.
    Send(kSync, 14, false);
    Response(buffer, sizeof buffer, count, kSync, 13);
    memset(buffer, 0, sizeof buffer);
    Response(buffer, sizeof buffer, count, "OK\r\n", 4);
    if (strncmp(buffer, "OK", 2) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer,
                 "OK\r\n");

    char crystal[32];
    // The crystal frequency in kHz, rounded. Example: a CRYSTAL_DEFAULT of 12.0 would send
    // "12000\r\n", whose 6-byte echo is read below.
    const int kHz = int(CRYSTAL_DEFAULT * 1000.0f + 0.5f);
    const int length = snprintf(crystal, sizeof crystal, "%d\r\n", kHz);
    Send(crystal, size_t(length), false);
    Response(buffer, sizeof buffer, count, crystal, size_t(length - 1));
    memset(buffer, 0, sizeof buffer);
    // Only this last OK decides the result; the earlier OK and the echoes are only logged.
    err = Response(buffer, sizeof buffer, count, "OK\r\n", 4);
    if (err != aErrNone) return err;
    // A loader that answers the crystal step with anything but OK is not synchronised.
    return strncmp(buffer, "OK", 2) == 0 ? aErrNone : aErrIO;
}

std::string NXPSerialClass::Drain(size_t limit) {
    std::string got;
    // Waits for about 16 bytes' time plus 20 ms before the first read. After that it stops at
    // `limit` bytes or after kResponseGraceMs of silence.
    aTime_MSSleep(WAIT_TIME_MS(16, baudRate) + 20);
    while (got.size() < limit) {
        uint8_t byte = 0;
        aErr err = ReadByte(byte);
        if (err == aErrNotReady && aStream_WaitReadable(stream, kResponseGraceMs) == aErrNone)
            err = ReadByte(byte);
        if (err != aErrNone) break;
        got += char(byte);
    }
    return got;
}

aErr NXPSerialClass::Resume() {
    if (!stream) return aErrConnection;
    // The line end completes a stray "?" (or any partial command) into a line the loader refuses
    // on its own; "A 1" then gives a known echo state whether echo was on or off.
    aErr err = Send("\r\n", 2, false);
    if (err != aErrNone) return err;
    Drain(kLineSize * 4);
    if ((err = Send("A 1\r\n", 5, false)) != aErrNone) return err;
    const std::string answer = Drain(kLineSize * 4);
    // With echo off only the status comes back; with echo on the command comes back before it. Any
    // other answer means the loader is not in the expected state.
    const bool acknowledged = answer == "0\r\n" || answer == "A 1\r\n0\r\n";
    Log::log(DEBUG_NXPSerial, "Resume() answer [%s]\n", sPrintable(answer.data(), answer.size()).c_str());
    if (!acknowledged) return aErrIO;
    // "A 1" turns echo on, so the flag is set whichever state the loader started in.
    echo = true;
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(int64_t& out) {
    char line[kLineSize];
    // Command reads and checks the status line; the part number is the next line, read into the
    // same buffer.
    aErr err = Command("J\r\n", nullptr, line, sizeof line);
    if (err != aErrNone) return err;
    size_t count = 0;
    err = GetLine(line, sizeof line, count, kLineTries);
    if (err != aErrNone) return err;
    if (!sParseNumber(line, out, true)) return aErrIO;
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", (long long)out);
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& first, uint8_t& second) {
    char line[kLineSize];
    aErr err = Command("K\r\n", nullptr, line, sizeof line);
    if (err != aErrNone) return err;
    uint8_t* outputs[2] = {&first, &second};
    // The loader sends the version as two lines. Each is parsed in full, then cut to 8 bits.
    for (uint8_t* output : outputs) {
        size_t count = 0;
        err = GetLine(line, sizeof line, count, kLineTries);
        if (err != aErrNone) return err;
        unsigned long value = 0;
        if (!sParseNumber(line, value, false)) return aErrIO;
        *output = uint8_t(value);
    }
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", first, second);
    return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
    char line[kLineSize];
    // The status is checked: a loader that refuses N must not yield an all-zero identity.
    aErr err = Command("N\r\n", nullptr, line, sizeof line);
    if (err != aErrNone) return err;
    uint32_t words[4] = {0, 0, 0, 0};
    // Words must fit in 32 bits; a larger value fails with aErrIO.
    for (uint32_t& word : words) {
        char number[32];
        size_t count = 0;
        err = GetLine(number, sizeof number, count, kLineTries);
        if (err != aErrNone) return err;
        unsigned long long value = 0;
        if (!sParseNumber(number, value, false) || value > UINT32_MAX) return aErrIO;
        word = uint32_t(value);
    }
    // Copied only after all four lines parse, so any failure leaves the previous deviceId
    // unchanged.
    memcpy(deviceId, words, sizeof deviceId);
    return aErrNone;
}

aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    char command[16];
    snprintf(command, sizeof command, "A %d\r\n", on ? 1 : 0);
    char line[kLineSize];
    // The command's own reply is read with the old echo setting. The flag changes only if the
    // loader accepted the command.
    const aErr err = Command(command, nullptr, line, sizeof line);
    if (err == aErrNone) echo = on;
    return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t baud) {
    char command[48];
    // Only tells the loader the new rate. The local stream and baudRate are left unchanged.
    snprintf(command, sizeof command, "B %u %d\r\n", baud, 1);
    char line[kLineSize];
    return Command(command, nullptr, line, sizeof line);
}

aErr NXPSerialClass::Unlock() {
    char line[kLineSize];
    return Command("U 23130\r\n", nullptr, line, sizeof line);
}

aErr NXPSerialClass::SectorCommand(char letter, uint32_t first, uint32_t last) {
    // A reversed range is refused before anything is sent.
    if (last < first) return aErrParam;
    char command[48];
    snprintf(command, sizeof command, "%c %u %u\r\n", letter, first, last);
    char line[kLineSize];
    // The empty label turns on error logging for refused sector commands.
    return Command(command, "", line, sizeof line);
}

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    return SectorCommand('P', first, last);
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    return SectorCommand('E', first, last);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    // The flash address must be a multiple of 256, and the length one of the four sizes. Example:
    // 300 bytes is refused here; CopyLength rounds it to 512.
    if (flashAddress % 256 != 0) return aErrParam;
    if (count != 256 && count != 512 && count != 1024 && count != 4096) return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "C %u %u %u\r\n", flashAddress, ramAddress, count);
    char line[kLineSize];
    return Command(command, "", line, sizeof line);
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char command[48];
    snprintf(command, sizeof command, "G %u T\r\n", address);
    // Sends the command without reading a status line, so any reply is left in the stream.
    return SendCommand(command);
}

uint32_t NXPSerialClass::CopyLength(uint32_t count) {
    // Rounds up to the smallest allowed copy size: 300 gives 512 and 4096 stays 4096. Larger
    // counts come back unchanged and are logged, and CopyToFlash then refuses them.
    for (uint32_t size : {256u, 512u, 1024u, 4096u})
        if (count <= size) return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", int(count));
    return count;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    for (const Sector* s = NXP_LPC17XX_sectors; s->start != 0xFFFFFFFF; ++s)
        if (address >= s->start && address - s->start < s->size) return s->number;
    // Addresses outside every sector, from 0x80000 up, get the end-marker's number.
    return 30;
}

uint32_t NXPSerialClass::sum(const uint8_t* data, size_t count) {
    uint32_t total = 0;
    // Plain byte sum, wrapping at 2^32, as used in the checksum lines of Write and Read.
    for (size_t i = 0; i < count; ++i) total += data[i];
    return total;
}

char NXPSerialClass::uuchar(uint8_t value) {
    const uint8_t six = value & 0x3F;
    // A zero value becomes '`' rather than a space. Values 1 to 63 map to '!' to '_', so encoded
    // lines contain no spaces.
    return six == 0 ? '`' : char(six + 32);
}

size_t NXPSerialClass::uuencode(const uint8_t* data, size_t count, char* line) {
    if (count > MAX_BYTES_PER_LINE) count = MAX_BYTES_PER_LINE;
    size_t out = 0;
    // The first character holds the byte count. Every 3 input bytes become 4 characters, and a
    // short final group is padded with zeros. Example: 4 bytes give 1 + 8 = 9 characters plus the
    // NUL.
    line[out++] = uuchar(uint8_t(count));
    for (size_t i = 0; i < count; i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < count ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < count ? data[i + 2] : 0;
        const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        line[out++] = uuchar(uint8_t(group >> 18));
        line[out++] = uuchar(uint8_t(group >> 12));
        line[out++] = uuchar(uint8_t(group >> 6));
        line[out++] = uuchar(uint8_t(group));
    }
    line[out] = '\0';
    return out;
}

size_t NXPSerialClass::uudecode(const char* line, size_t lineLength, uint8_t* out, size_t room) {
    if (lineLength == 0) return 0;
    // Reads the byte count from the first character. Example: '$' gives 4, so two 4-character
    // groups are needed.
    const size_t n = size_t((uint8_t(line[0]) - 32) & 0x3F);
    // Returns 0 when the line claims more bytes than `room`. Read treats that as an error.
    if (room < n) return 0;
    size_t stored = 0;
    size_t pos = 1;
    while (stored < n) {
        // A line too short for its stated count returns the bytes decoded so far.
        if (pos + 4 > lineLength) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            return stored;
        }
        uint32_t group = 0;
        for (int k = 0; k < 4; ++k) group = (group << 6) | ((uint8_t(line[pos + k]) - 32) & 0x3F);
        pos += 4;
        for (int k = 2; k >= 0 && stored < n; --k) out[stored++] = uint8_t(group >> (8 * k));
    }
    return stored;
}

namespace {

// Where a data transfer of `count` bytes stands in its checksum windows: a checksum follows every
// LINES_PER_CHECKSUM data lines and the last line; a window the far end rejects is sent again
// from its start, up to MAX_READ_RETRY times in the whole transfer.
struct ChecksumWindow {
    uint32_t count;
    uint32_t acked = 0;     // bytes confirmed by a checksum
    uint32_t position = 0;  // bytes sent or received
    uint32_t lines = 0;     // data lines since the last confirmed checksum
    uint32_t attempts = 0;  // windows sent again

    bool Done() const { return acked >= count; }
    uint32_t Pending() const { return position - acked; }
    // Counts a data line of `bytes`; true when the window's checksum is due.
    bool LineDone(uint32_t bytes) {
        position += bytes;
        ++lines;
        return lines % NXPSerialClass::LINES_PER_CHECKSUM == 0 || position >= count;
    }
    void Accept() {
        acked = position;
        lines = 0;
    }
    // Goes back to the window's start; false when the retries are used up.
    bool Rewind() {
        // Attempts are counted across the whole transfer, and reaching MAX_READ_RETRY fails. So at
        // most MAX_READ_RETRY - 1 windows are sent again.
        if (++attempts >= NXPSerialClass::MAX_READ_RETRY) return false;
        position = acked;
        lines = 0;
        return true;
    }
};

}  // namespace

aErr NXPSerialClass::DataCommand(char letter, uint32_t address, uint32_t count,
                                 const void* bytes, const char* label, char* line, size_t size) {
    // The count must be a non-zero multiple of 4 with a buffer; for example 6 is refused before
    // anything is sent.
    if (count == 0 || count % 4 != 0 || !bytes) return aErrParam;
    char command[48];
    snprintf(command, sizeof command, "%c %u %u\r\n", letter, address, count);
    return Command(command, label, line, size);
}

aErr NXPSerialClass::Write(uint32_t ramAddress, uint32_t count, const uint8_t* data) {
    char line[kLineSize];
    aErr err = DataCommand('W', ramAddress, count, data, "Write() ", line, sizeof line);
    if (err != aErrNone) return err;

    ChecksumWindow window{count};
    while (!window.Done()) {
        const uint32_t position = window.position;
        // Each line carries MAX_BYTES_PER_LINE bytes, or whatever remains for the last line.
        const uint32_t n = count - position < MAX_BYTES_PER_LINE ? count - position
                                                                 : MAX_BYTES_PER_LINE;
        char encoded[80];
        const size_t length = uuencode(data + position, n, encoded);
        if ((err = Send(encoded, length, echo)) != aErrNone) return err;
        // The line end is sent separately, and with echo on each part waits for its own echo.
        if ((err = Send("\r\n", 2, echo)) != aErrNone) return err;
        if (!window.LineDone(n)) continue;

        // The checksum covers only the bytes since the last accepted window, from acked to
        // position.
        const uint32_t checksum = sum(data + window.acked, window.Pending());
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", checksum, int(checksum));
        char text[24];
        const int textLength = snprintf(text, sizeof text, "%u\r\n", checksum);
        if ((err = Send(text, size_t(textLength), echo)) != aErrNone) return err;
        const uint64_t start = aTime_GetMSTicks();
        size_t got = 0;
        // A checksum verdict gets kChecksumTries of silence, far more than an ordinary reply line.
        err = GetLine(line, sizeof line, got, kChecksumTries);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 int(aTime_GetMSTicks() - start));
        if (err == aErrNone && strcmp(line, "OK\r\n") == 0) {
            window.Accept();
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     int(window.acked), int(count), 100.0 * window.acked / count);
        } else if (err == aErrNone && strcmp(line, "RESEND\r\n") == 0) {
            // RESEND rewinds to the window's start so its lines are encoded and sent again. When
            // the retries are used up the transfer ends with aErrTimeout.
            if (!window.Rewind()) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
        } else {
            // Anything other than OK or RESEND, including a timed-out empty line, ends the
            // transfer.
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
            return aErrIO;
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
    char line[kLineSize];
    aErr err = DataCommand('R', address, count, buffer, nullptr, line, sizeof line);
    if (err != aErrNone) return err;

    ChecksumWindow window{count};
    while (!window.Done()) {
        size_t got = 0;
        if ((err = GetLine(line, sizeof line, got, kLineTries)) != aErrNone) return err;
        // Decoding is capped at the bytes still wanted, so a line claiming more than remains
        // yields 0 and ends the transfer.
        const size_t n =
            uudecode(line, got, buffer + window.position, count - window.position);
        if (n == 0) return aErrIO;  // a line that adds nothing would never reach the count
        if (!window.LineDone(uint32_t(n))) continue;

        // After each window the loader sends its checksum as a decimal line.
        if ((err = GetLine(line, sizeof line, got, kLineTries)) != aErrNone) return err;
        unsigned long theirs = 0;
        const bool parsed = sTrailingNumber(line, got, theirs);
        if (parsed && uint32_t(theirs) == sum(buffer + window.acked, window.Pending())) {
            // OK is written without an echo check; the echo, if any, is read just below.
            Send("OK\r\n", 4, false);
            if (echo) {  // without echo nothing comes back, and the next line must stay unread
                char echoBuffer[8];
                size_t echoed = 0;
                // The echo is read as 3 bytes while more windows remain and as 4 bytes after the
                // last one.
                Response(echoBuffer, sizeof echoBuffer, echoed, "OK\r\n",
                         window.position < count ? 3 : 4);
            }
            window.Accept();
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n",
                     int(window.acked), int(count), 100.0 * window.acked / count);
        } else {
            // The retry count is checked before RESEND is sent, so a transfer out of retries
            // returns without asking the loader to resend.
            if (!window.Rewind()) return aErrTimeout;
            Send("RESEND\r\n", 8, echo);
        }
    }
    return aErrNone;
}
