/*
 * Reads a BIRD file, which is a fixed header holding a signature and a version, followed by a
 * zlib-compressed body. The body is inflated into a buffer this object owns and then split into
 * block records: a count word, then for each record a type/flags byte, a length word and a
 * payload, and a final checksum word. Each BirdBlock's data pointer points into that buffer, so
 * the records are valid only while the buffer lives; moves transfer the buffer intact. Load or
 * LoadBytes must run first. The query and patch methods then read info fields or rewrite firmware
 * images in the inflated copy; no method here writes the file back.
 */
#include "BirdFile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Log.h"
#include "aFile.h"
#include "aUEI.h"

namespace {

// Little-endian whatever the host order: the bytes 01 02 03 04 give 0x04030201.
uint32_t _getLittleInt(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The inverse of _getLittleInt: 0x04030201 is stored as 01 02 03 04.
void _putLittleInt(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Image bytes of a loader or firmware block: the payload after its 4 address bytes.
constexpr uint32_t kAddressSize = 4;

// Target addresses [A, E) covered by the image bytes of `block`, in 64 bits so that an image near
// the top of the address space cannot wrap around and pass a bounds check.
struct ImageRange {
    uint64_t begin;
    uint64_t end;
    // Example: address 0x1000 and length 0x104 give the range [0x1000, 0x1100); holds(0x10FC, 4)
    // is true, while holds(0x10FD, 4) is false.
    bool holds(uint64_t address, uint64_t size) const {
        return begin <= address && address + size <= end;
    }
};

ImageRange _imageRange(const BirdBlock& block) {
    // A block shorter than its address bytes gets an empty range, which holds nothing.
    uint64_t imageSize = block.length >= kAddressSize ? block.length - kAddressSize : 0;
    return {block.address, uint64_t{block.address} + imageSize};
}

// Unsigned number from the leading digits of `text` (after leading spaces), modulo 2^32.
uint32_t _parseLeadingNumber(const char* text, unsigned base) {
    while (*text == ' ') ++text;
    // Examples: base 16 "  1A2g" gives 0x1A2, base 10 "12x" gives 12, and text without a leading
    // digit gives 0.
    uint32_t value = 0;
    for (; *text; ++text) {
        int c = static_cast<unsigned char>(*text);
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        // This test only matters for bases below 10, where a decimal digit can still be too large.
        if (digit >= base) break;
        value = value * base + digit;
    }
    return value;
}

// True when `path` names a regular file (after following links). A named pipe would block the
// open until some writer appeared, and a device or folder is no BIRD file either.
bool _isRegularFile(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

BirdFile::BirdFile(const std::string& filePath) : path(filePath) {
    // A constructed BirdFile therefore always holds inflated data, although its block scan may
    // have mismatched (scanMatched).
    if (!Load()) throw std::runtime_error("Failed to load bird data");
}

BirdFile::BirdFile(BirdFile&& other) noexcept {
    moveFrom(other);
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    if (this != &other) moveFrom(other);
    return *this;
}

void BirdFile::moveFrom(BirdFile& other) noexcept {
    path = std::move(other.path);
    signature = other.signature;
    version = other.version;
    checksum = other.checksum;
    blockCount = other.blockCount;
    scanMatched = other.scanMatched;
    blocks = std::move(other.blocks);  // records keep pointing into the buffer moved below
    hasSerialOffsets = other.hasSerialOffsets;
    serialNumberOffset = other.serialNumberOffset;
    descriptorOffset = other.descriptorOffset;
    data = std::move(other.data);
    dataSize = other.dataSize;
    // The source is left empty, as after reset, so it holds no buffer that the moved records could
    // still reach.
    other.path.clear();
    other.reset();
}

void BirdFile::reset() {
    signature = 0;
    version = 0;
    checksum = 0;
    blockCount = 0;
    scanMatched = false;
    blocks.clear();
    hasSerialOffsets = false;
    serialNumberOffset = 0;
    descriptorOffset = 0;
    data.reset();
    dataSize = 0;
}

bool BirdFile::Load() {
    // Resetting first means that a failed load keeps no data or records from a previous file.
    reset();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    if (!aFile_Exists(path.c_str())) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        return false;
    }
    // The regular-file test runs before opening, so a named pipe cannot block the open.
    aFileRef file = _isRegularFile(path) ? aFile_Open(path.c_str(), aFileModeRead) : nullptr;
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return false;
    }
    size_t fileSize = 0;
    aErr err = aFile_GetSize(file, &fileSize);
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n",
                 static_cast<int>(err), path.c_str());
        (void)aFile_Close(&file);  // only read from: closing cannot lose data
        return false;
    }

    bool loaded = false;
    std::vector<uint8_t> bytes;
    size_t bytesRead = 0;
    try {
        // resize throws bad_alloc when the file is too large to hold in memory.
        bytes.resize(fileSize);
        // An empty file skips the read and reaches LoadBytes with size 0, which fails because
        // there is no body.
        err = fileSize ? aFile_Read(file, bytes.data(), fileSize, &bytesRead) : aErrNone;
    } catch (const std::bad_alloc&) {
        err = aErrMemory;  // a file too large to hold fails like a read error
    }
    (void)aFile_Close(&file);  // only read from: closing cannot lose data
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(err),
                 path.c_str());
    } else if (bytesRead != fileSize) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 path.c_str(), bytesRead, fileSize);
    } else {
        loaded = LoadBytes(bytes.data(), fileSize);
    }
    return loaded;
}

bool BirdFile::LoadBytes(const uint8_t* bytes, size_t fileSize) {
    reset();
    // A null buffer is treated as empty, so it fails like a file with no body.
    if (!bytes) fileSize = 0;
    bool loaded = false;
    // The signature and version are read only when a body follows; a header-only file leaves both
    // at 0.
    if (fileSize > BIRD_FILE_HEADER_SIZE) {
        signature = aUEI_RetrieveInt(bytes);
        version = aUEI_RetrieveShort(bytes + 4);
    }
    // A file of the header size or less has no body: inflating nothing fails.
    size_t bodySize = fileSize > BIRD_FILE_HEADER_SIZE ? fileSize - BIRD_FILE_HEADER_SIZE : 0;
    // With a body this points just past the header; without one it points at the end, and bodySize
    // is 0.
    const uint8_t* body = bytes ? bytes + (fileSize - bodySize) : nullptr;
    // DecompressData takes a 32-bit length, so a larger body is refused with the same message as
    // an inflation error.
    if (bodySize > UINT32_MAX) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_BUF_ERROR);
    } else if (DecompressData(body, static_cast<uint32_t>(bodySize))) {
        scanMatched = ScanBlocks(data.get(), dataSize);  // a mismatch is logged, not fatal
        FindSerialNumberOffsets();
        loaded = true;
    }

    // After a failed inflation the block list is empty, so this runs only after a scan. It marks
    // that the file carries serial-number offsets and reads them once more.
    if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
        hasSerialOffsets = true;
        FindSerialNumberOffsets();
    }
    return loaded;
}

bool BirdFile::VerifyFile(const std::string& filePath) {
    // Checks only the header and never inflates the body; it opens the file itself and uses no
    // member of the object.
    aFileRef file = _isRegularFile(filePath) ? aFile_Open(filePath.c_str(), aFileModeRead) : nullptr;
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
                 filePath.c_str());
        return false;
    }
    uint8_t header[BIRD_FILE_HEADER_SIZE] = {};
    size_t count = 0;
    aErr err = aFile_Read(file, header, sizeof(header), &count);
    (void)aFile_Close(&file);  // only read from: closing cannot lose data
    // Passes only when the whole header was read, its first word is BIRD_FILE_SIGNATURE, and the
    // two bytes after it (the version that LoadBytes reads) are both non-zero.
    return err == aErrNone && count == sizeof(header) &&
           aUEI_RetrieveInt(header) == BIRD_FILE_SIGNATURE && header[4] != 0 && header[5] != 0;
}

bool BirdFile::DecompressData(const uint8_t* body, uint32_t length) {
    blocks.clear();
    blockCount = 0;
    dataSize = 0;
    // The capacity is 8 times the body, computed in 32 bits; a body too large for that cannot be
    // inflated at all instead of getting a wrapped, far too small buffer.
    uLongf capacity = 8u * length;
    int result = Z_BUF_ERROR;
    data.reset();
    // A null body also leaves result at Z_BUF_ERROR, and nothing is allocated.
    if (body && length <= UINT32_MAX / 8) {
        data.reset(new (std::nothrow) uint8_t[capacity]);
        // uncompress replaces capacity with the number of bytes it actually produced, which
        // becomes dataSize.
        result = data ? uncompress(data.get(), &capacity, body, length) : Z_MEM_ERROR;
    }
    if (result != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
        data.reset();
        return false;
    }
    dataSize = static_cast<uint32_t>(capacity);
    return true;
}

bool BirdFile::ScanBlocks(const uint8_t* content, uint32_t size) {
    blocks.clear();
    blockCount = 0;
    checksum = 0;
    if (!content && size) return false;
    // A scan of the own buffer cannot read past the inflated bytes.
    if (content == data.get() && size > dataSize) size = dataSize;
    if (content != data.get()) {
        // Keep the invariant: records only ever point into this object's own buffer.
        std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size ? size : 1]);
        if (!copy) return false;
        if (size) memcpy(copy.get(), content, size);
        data = std::move(copy);
        dataSize = size;
        content = data.get();
    }

    // The count word needs 4 bytes; shorter content holds no records at all.
    if (size < 4) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(size));
        return false;
    }
    const uint32_t reported = aUEI_RetrieveInt(content);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(reported));
    // After the count word, each record is BIRD_BLOCK_HEADER_SIZE header bytes (type and flags in
    // the first byte, the length word after it) followed by its payload; the last 4 bytes are the
    // checksum.
    uint8_t* cursor = data.get() + 4;
    uint32_t remaining = size - 4;
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    bool sizeMismatch = false;
    // More than 4 bytes left means another record follows; exactly 4 left is the checksum.
    while (remaining > 4) {
        const uint32_t length = aUEI_RetrieveInt(cursor + 1);
        // The check is written as a subtraction from remaining, so a length near 2^32 cannot wrap
        // around when the header size is added to it.
        if (length > remaining - BIRD_BLOCK_HEADER_SIZE) {
            sizeMismatch = true;  // the payload would run past the end of the content
            break;
        }
        BirdBlock block;
        block.type = cursor[0] & BIRD_FILE_TYPE_MASK;
        block.flags =
            static_cast<uint8_t>((cursor[0] & BIRD_FILE_FLAG_MASK) >> BIRD_FILE_FLAG_SHIFT);
        block.length = length;
        block.data = cursor + BIRD_BLOCK_HEADER_SIZE;
        // Only loader and firmware payloads of at least 4 bytes carry an address word; other
        // records leave address as it is.
        if ((block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) && length >= kAddressSize)
            block.address = aUEI_RetrieveInt(block.data);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 static_cast<int>(length));
        if (block.type == BLOCK_INFO) {
            for (uint32_t field = 0; (field + 1) * BIRD_INFO_FIELD_SIZE <= length; ++field)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                         reinterpret_cast<const char*>(block.data + field * BIRD_INFO_FIELD_SIZE));
        }
        // The check above keeps the payload inside the content, so remaining cannot drop below
        // zero here.
        cursor += BIRD_BLOCK_HEADER_SIZE + length;
        remaining -= static_cast<uint32_t>(BIRD_BLOCK_HEADER_SIZE + length);
        ++blockCount;
        blocks.push_back(block);
    }

    // Example: exactly 4 bytes left after the last record are the checksum, and remaining becomes
    // 0; 3 or fewer bytes, or a record that overran, count as a size mismatch.
    if (!sizeMismatch && remaining == 4) {
        checksum = aUEI_RetrieveInt(cursor);
        remaining = 0;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
    } else {
        sizeMismatch = true;  // no room for the checksum after the last record
    }
    bool ok = true;
    if (sizeMismatch) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(remaining));
        ok = false;
    }
    // A count mismatch also fails the scan, but the records parsed so far are kept either way.
    if (blockCount != reported) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(blockCount), static_cast<int>(reported));
        ok = false;
    }
    return ok;
}

// Returns copies whose data pointers still point into this object's buffer, valid only while that
// buffer is not reset or reloaded.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks)
        if (block.type == type) found.push_back(block);
    return found;
}

bool BirdFile::FindSerialNumberOffsets() {
    // blockCount is 0 until a scan has found records, so offsets are never read from an empty
    // list.
    if (blockCount == 0) return false;
    std::vector<BirdBlock> found = FindBlocks(BLOCK_SERIAL_OFFSETS);
    // Only the first serial-offsets block counts, and it must hold two 4-byte words.
    if (found.empty() || !found[0].data || found[0].length < 8) return false;
    serialNumberOffset = aUEI_RetrieveInt(found[0].data);
    descriptorOffset = aUEI_RetrieveInt(found[0].data + 4);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             static_cast<int>(serialNumberOffset), static_cast<int>(descriptorOffset));
    return true;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    // Nine bytes hold eight upper-case hex digits and the terminator: 0x1A2B becomes "00001A2B".
    char digits[9];
    snprintf(digits, sizeof(digits), "%08X", serial);
    constexpr uint32_t kDescriptorBytes = 16;  // 8 UTF-16LE code units
    bool written = false;
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE || block.length < kAddressSize) continue;
        const ImageRange range = _imageRange(block);
        uint8_t* image = block.data + kAddressSize;
        // The offsets are target addresses, and 0 means unset; every firmware block whose image
        // covers the whole word is patched. Example: with block.address 0x8000 and
        // serialNumberOffset 0x8010, the bytes from image + 0x10 to image + 0x13 are written.
        if (serialNumberOffset != 0 && range.holds(serialNumberOffset, 4)) {
            uint8_t* word = image + (serialNumberOffset - block.address);
            Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                     _getLittleInt(word), serial);
            _putLittleInt(word, serial);
            written = true;
        }
        if (descriptorOffset != 0 && range.holds(descriptorOffset, kDescriptorBytes)) {
            uint8_t* text = image + (descriptorOffset - block.address);
            // Only the even bytes, the low halves of the UTF-16LE code units, are written; the
            // high halves stay as they are.
            for (int i = 0; i < 8; ++i) text[2 * i] = static_cast<uint8_t>(digits[i]);
            written = true;
        }
    }
    // False when no firmware image covers either offset.
    return written;
}

bool BirdFile::DecodeFirmwareBlocks(uint32_t k0, uint32_t k1, uint32_t k2, uint32_t k3) {
    const uint32_t words[4] = {k0, k1, k2, k3};
    uint8_t key[16];
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) key[4 * w + b] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE || block.length <= kAddressSize) continue;
        uint8_t* image = block.data + kAddressSize;
        // previous starts at 0 for each block, and the key index restarts at each block's image.
        uint8_t previous = 0;
        for (uint32_t j = 0; j < block.length - kAddressSize; ++j) {
            // Each byte is XORed with its key byte and with the previous output byte, so the order
            // of bytes matters; running the method twice does not restore the input.
            image[j] = static_cast<uint8_t>(image[j] ^ key[j % 16] ^ previous);
            previous = image[j];
        }
    }
    return true;
}

bool BirdFile::ReplaceVectorChecksum() {
    constexpr uint32_t kVectorWords = 8;
    for (const BirdBlock& block : blocks) {
        // Only firmware blocks loaded at address 0 with at least eight image words are changed.
        if (block.type != BLOCK_FIRMWARE || block.length < kAddressSize + 4 * kVectorWords ||
            aUEI_RetrieveInt(block.data) != 0)
            continue;
        uint8_t* vectors = block.data + kAddressSize;
        uint32_t sum = 0;
        for (uint32_t w = 0; w < kVectorWords - 1; ++w) sum += _getLittleInt(vectors + 4 * w);
        // The two's complement of the sum of the first seven words, so that all eight add up to 0
        // modulo 2^32: a sum of 0x10 gives 0xFFFFFFF0.
        uint32_t check = ~sum + 1;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
                 _getLittleInt(vectors + 28), check);
        _putLittleInt(vectors + 28, check);
    }
    return true;
}

const uint8_t* BirdFile::infoField(unsigned field) const {
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_INFO) continue;
        // Only the first info block is consulted: if it is too short the field counts as missing,
        // whatever a later info block holds.
        if (!block.data || block.length < (field + 1) * BIRD_INFO_FIELD_SIZE) return nullptr;
        return block.data + field * BIRD_INFO_FIELD_SIZE;
    }
    return nullptr;
}

uint32_t BirdFile::GetSerialNumber() const {
    // Field 2 holds the serial as text; its first 8 characters are parsed as hex, so "0001A2B3"
    // gives 0x1A2B3. A missing field and unparsable text both give 0.
    const uint8_t* field = infoField(2);
    if (!field) return 0;
    char text[9] = {};
    memcpy(text, field, 8);
    return _parseLeadingNumber(text, 16);
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const {
    // A missing serial reads as 0, so 0 validates against a file that has no serial.
    return serial == GetSerialNumber();
}

uint32_t BirdFile::GetBuild() const {
    const uint8_t* field = infoField(0);
    if (!field) return 0;
    char text[BIRD_INFO_FIELD_SIZE];
    memcpy(text, field, sizeof(text));
    // The last byte is forced to a terminator so that parsing stops inside the field.
    text[15] = '\0';
    // Field 0 is parsed as decimal: "  1234" gives 1234.
    return _parseLeadingNumber(text, 10);
}

std::string BirdFile::GetVersion() const {
    const uint8_t* field = infoField(1);
    if (!field) return "";
    char text[BIRD_INFO_FIELD_SIZE];
    memcpy(text, field, sizeof(text));
    text[15] = '\0';
    // Every space becomes a terminator, so the version ends at its first space: "1.2 beta" gives
    // "1.2", and a leading space gives "".
    for (char& c : text)
        if (c == ' ') c = '\0';
    return text;
}

std::string BirdFile::GetModel() const {
    const uint8_t* field = infoField(3);
    if (!field) return "";
    std::string model(reinterpret_cast<const char*>(field), BIRD_INFO_FIELD_SIZE);
    // The text is cut at the first NUL and its trailing spaces are trimmed: "AB12  " gives "AB12".
    model.resize(strnlen(model.c_str(), BIRD_INFO_FIELD_SIZE));
    while (!model.empty() && model.back() == ' ') model.pop_back();
    return model;
}

bool BirdFile::ValidateModel(const char* name) const {
    const uint8_t* field = infoField(3);
    if (!field || !name) return false;
    size_t nameLength = strlen(name);
    // An empty name would be a prefix of every model: never accept it.
    if (nameLength == 0 || nameLength > BIRD_INFO_FIELD_SIZE) return false;
    char stored[BIRD_INFO_FIELD_SIZE + 1] = {};
    memcpy(stored, field, BIRD_INFO_FIELD_SIZE);
    for (size_t end = BIRD_INFO_FIELD_SIZE; end > 0 && stored[end - 1] == ' '; --end)
        stored[end - 1] = '\0';
    // A prefix match against the stored model without its trailing spaces: a stored "AB12  "
    // accepts "AB" and "AB12" but rejects "AB12 " and "AB123".
    if (strncmp(stored, name, nameLength) != 0) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", stored, name);
    return true;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
    constexpr uint32_t kBytesPerLine = 50;
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    for (const BirdBlock& block : blocks) {
        if (block.type != type) continue;
        std::string column;
        for (uint32_t i = 0; i < block.length; ++i) {
            if (i % kBytesPerLine == 0) {
                // Each new line first prints the printable column of the line before it, then the
                // new offset; at offset 0 that column is empty. Non-printable bytes show as
                // spaces.
                printf(" %s\r\n%06d: ", column.c_str(), static_cast<int>(i));
                column.clear();
            }
            uint8_t byte = block.data[i];
            column += isprint(byte) ? static_cast<char>(byte) : ' ';
            printf("%02X ", byte);
        }
        // Prints the printable column of the last line.
        printf(" %s\n", column.c_str());
    }
    printf("\n");
    return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, uint32_t n) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    if (pattern && n > 0) {
        for (const BirdBlock& block : blocks) {
            // The search starts at each payload's first byte, so the 4 address bytes are searched
            // too; blocks shorter than the pattern are skipped.
            if (block.type != BLOCK_FIRMWARE || block.length < n) continue;
            // Every start offset whose n bytes lie inside the payload, the last one included.
            for (uint32_t i = 0; i <= block.length - n; ++i) {
                // Every match is logged, since the search does not stop at the first one; for
                // example, a 2-byte pattern in a 6-byte payload is tried at offsets 0 to 4.
                if (memcmp(block.data + i, pattern, n) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(i));
                    found = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}
