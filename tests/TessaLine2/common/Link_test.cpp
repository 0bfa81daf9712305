// The Link object against the simulated module: configuration and connection rules, the
// entity-interface exchange byte for byte, reply matching and time-outs, raw packets, the near
// module's address, the packet log, sharing a connection, and discover-and-connect.

#include "Link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "NetNamespace.h"
#include "ObjectApiTestSupport.h"
#include "Process.h"
#include "SimEcho.h"
#include "aLink.h"

namespace {

using namespace objtest;
using Quillmet::TessaLine::Link;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::PrivateNetwork;

// Serial number given to the simulated modules and asked for by the USB specifiers in these tests.
constexpr uint32_t kSerial = 0x00C0FFEE;
// Address of the simulated module in the fixtures; it is the first byte of every expected request
// packet, shown as "02" in the hex strings below.
constexpr uint8_t kModule = 2;

// Renders each captured packet with ToString, keeping the order the module received them, so a
// mismatch in a send case prints as readable hex strings.
std::vector<std::string> sHexAll(const std::vector<SimPacket>& packets) {
    std::vector<std::string> texts;
    for (const SimPacket& packet : packets) texts.push_back(ToString(packet));
    return texts;
}

// Value-initialising the record first leaves type, value and length zeroed, so callers set only
// what a case needs.
uei sMessage(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier) {
    uei message{};
    message.module = module;
    message.command = command;
    message.option = option;
    message.specifier = specifier;
    return message;
}

// Library trace switched on for one area while no engine thread runs (they read the switches).
class TraceCapture {
  public:
    // Trace is switched on before stdout is captured, so everything the library prints for `area`
    // from here on lands in the capture.
    explicit TraceCapture(uint32_t area) {
        aDefs_SetTrace(true, area);
        ::testing::internal::CaptureStdout();
    }
    // Takes the captured text, then switches tracing off, and marks the capture finished so the
    // destructor does not take it a second time.
    std::string Finish() {
        std::string text = ::testing::internal::GetCapturedStdout();
        aDefs_SetTrace(false, 0);
        finished_ = true;
        return text;
    }
    // Runs Finish when a test leaves early, for instance when an ASSERT inside the capture's scope
    // fails, so neither the capture nor tracing outlives the test.
    ~TraceCapture() {
        if (!finished_) Finish();
    }

  private:
    // Set by Finish; keeps the destructor from finishing twice.
    bool finished_ = false;
};

// --- Construction, configuration and specifier ------------------------------------------------

TEST(LinkObject, StartsDisconnectedWithTheDefaultConfiguration) {
    // Declared before the link, so it outlives the link and its end-of-scope work runs after the
    // link is destroyed.
    RegistriesEmptyAtEnd clean;
    Link link("Link");
    EXPECT_STREQ(link.getName(), "Link");
    EXPECT_FALSE(link.isConnected());
    // A never-connected link reports status 8; the same number is expected after failed connects
    // and after disconnect, so callers cannot tell those states apart.
    EXPECT_EQ(link.getStatus(), 8u);
    // The fields are preset to the opposite of the expected defaults, so the checks below prove
    // getConfig wrote them rather than that they happened to match.
    aWeaveConfig config;
    config.enabled = false;
    config.networkInterface = 0;
    ASSERT_EQ(link.getConfig(&config), aErrNone);
    EXPECT_TRUE(config.enabled);
    EXPECT_TRUE(config.fallback);
    EXPECT_TRUE(config.localOnly);
    EXPECT_EQ(config.port, 0);
    const uint8_t loopback[] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&config.networkInterface, loopback, 4), 0);
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);
    linkSpec spec;
    // A link built with only a name has no specifier, so asking for one reports aErrNotFound
    // rather than returning an empty record.
    EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
}

TEST(LinkObject, NameIsCopiedAndCutTo1024Characters) {
    std::string name(2000, 'n');
    // The name comes from a 2000-character buffer that is overwritten right after, so the check
    // below shows the link made its own copy and kept only the first 1024 characters.
    Link link(name.c_str());
    name.assign(2000, 'x');
    ASSERT_NE(link.getName(), nullptr);
    EXPECT_EQ(std::string(link.getName()), std::string(1024, 'n'));
    // A null name stays null rather than becoming an empty string.
    Link unnamed(nullptr);
    EXPECT_EQ(unnamed.getName(), nullptr);
}

TEST(LinkObject, SpecifierIsKeptWhole) {
    linkSpec spec{};
    spec.type = SERIAL;
    spec.serialNumber = 0x12345678;
    spec.model = 0x13;
    spec.t.serial.baudRate = 115200;
    // The port name is filled to its last byte with no terminator, and the memcmp covers the whole
    // struct, so the link must keep the specifier as raw bytes, not re-copy the name as a string.
    std::memset(spec.t.serial.portName, 'p', sizeof spec.t.serial.portName);
    Link link(spec, "Link");
    linkSpec copy;
    ASSERT_EQ(link.getLinkSpecifier(&copy), aErrNone);
    EXPECT_EQ(std::memcmp(&copy, &spec, sizeof spec), 0);

    // Replacing the specifier while disconnected is accepted, and the new record again comes back
    // byte for byte.
    linkSpec other = UsbSpec(0x0A0B0C0D, 4);
    ASSERT_EQ(link.setLinkSpecifier(other), aErrNone);
    ASSERT_EQ(link.getLinkSpecifier(&copy), aErrNone);
    EXPECT_EQ(std::memcmp(&copy, &other, sizeof other), 0);
    EXPECT_EQ(link.getLinkSpecifier(nullptr), aErrParam);
}

// --- Connection rules -----------------------------------------------------------------------

struct ConnectCase {
    const char* name;
    std::function<linkSpec()> spec;  // null: no specifier
    // Becomes config.enabled: whether networking is on for this connect.
    bool networking;
    // The error connect must report.
    aErr expected;
};

// The bus is created with nothing plugged, so every USB lookup in these cases finds no module.
class LinkConnectRefusal : public ::testing::TestWithParam<ConnectCase> {
  protected:
    RegistriesEmptyAtEnd clean;
    SimUsbBus bus;  // nothing plugged
};

TEST_P(LinkConnectRefusal, FailsWithoutLeavingAnEngineLink) {
    const ConnectCase& c = GetParam();
    Link link("Link");
    // Cases without a specifier function leave the link without one, which is what makes the
    // NoSpecifier case fail with aErrConfiguration.
    if (c.spec) {
        ASSERT_EQ(link.setLinkSpecifier(c.spec()), aErrNone);
    }
    aWeaveConfig config = Direct();
    config.enabled = c.networking;
    ASSERT_EQ(link.setConfig(config), aErrNone);
    // After a refusal the link must be back in its never-connected state: the same status 8 and no
    // engine link registered.
    EXPECT_EQ(link.connect(), c.expected);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.getStatus(), 8u);
    EXPECT_EQ(aLinkRegistry_Count(), 0u);
}

// Starts from a complete TCP specifier and changes only the type, so a case's refusal comes from
// the type alone.
linkSpec sOfType(linkType type) {
    linkSpec spec = TcpSpec(1);
    spec.type = type;
    return spec;
}

// No specifier, and aWeave with networking off, give aErrConfiguration; INVALID and the unlisted
// value 7 give aErrMode; a valid type whose device is missing gives aErrConnection. Each case's
// name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Specifiers, LinkConnectRefusal,
    ::testing::Values(
        ConnectCase{"NoSpecifier", nullptr, false, aErrConfiguration},
        ConnectCase{"AWeaveWithNetworkingOff", [] { return sOfType(AWEAVE); }, false,
                    aErrConfiguration},
        ConnectCase{"UsbModuleAbsentWithNetworkingOn", [] { return UsbSpec(kSerial); }, true,
                    aErrConnection},
        ConnectCase{"InvalidType", [] { return sOfType(INVALID); }, false, aErrMode},
        ConnectCase{"UnknownType", [] { return sOfType(static_cast<linkType>(7)); }, false,
                    aErrMode},
        ConnectCase{"UsbModuleAbsent", [] { return UsbSpec(0x0BADF00D); }, false, aErrConnection},
        ConnectCase{"TcpPortClosed", [] { return TcpSpec(1); }, false, aErrConnection},
        ConnectCase{"SerialPortAbsent",
                    [] {
                        // A serial specifier naming a port no device has, so connect reports
                        // aErrConnection.
                        linkSpec spec{};
                        spec.type = SERIAL;
                        spec.serialNumber = kSerial;
                        spec.t.serial.baudRate = 115200;
                        std::strcpy(spec.t.serial.portName, "no-such-serial-port");
                        return spec;
                    },
                    false, aErrConnection}),
    [](const auto& info) { return std::string(info.param.name); });

// A link to a simulated module (address 2, with the echo command) plugged in as a USB module.
class LinkTest : public ::testing::Test {
  protected:
    // The module is plugged before the link is built, and the link gets its configuration here
    // because setConfig is refused with aErrMode once connected.
    void SetUp() override {
        SimModuleConfig config;
        config.serialNumber = kSerial;
        config.address = kModule;
        module = std::make_shared<SimModule>(config);
        // The raw-packet tests send command 0x17 to this module and expect it back with its
        // payload.
        echo = SimEcho::Install(*module);
        bus.Plug(module);
        link = std::make_unique<Link>(UsbSpec(kSerial), "Link");
        ASSERT_EQ(link->setConfig(Direct()), aErrNone);
    }
    void Connect() {
        ASSERT_EQ(link->connect(), aErrNone);
        ASSERT_TRUE(link->isConnected());
        // Forgets what the module received during the connect itself, so Requests in the send
        // tests holds only the packets a test sends.
        module->ClearReceived();
    }
    // Sends `payload` from the module to the host.
    void FromModule(uint8_t address, const std::string& payload) {
        ASSERT_EQ(module->Send(SimPacket{address, Bytes(payload)}), aErrNone);
    }
    // Waits until everything the module sent before has reached the host's queue: a marker
    // packet is sent after it and taken back.
    void SettleIncoming() {
        // No other packet in these tests starts with 0x3F, so taking the marker back cannot
        // swallow a packet a test expects.
        FromModule(kModule, "3F");
        uint8_t match[] = {0x3F};
        // Goes in as the match length, one byte, and comes back as the size of the packet taken.
        uint8_t length = 1;
        // 28 bytes hold the largest packet the tests see: a command byte and 27 data bytes.
        uint8_t data[28];
        ASSERT_EQ(link->receivePacket(kModule, match, &length, data), aErrNone);
    }

    // Declared first, so it is destroyed last, after the link, echo, module and bus.
    RegistriesEmptyAtEnd clean;
    SimUsbBus bus;
    std::shared_ptr<SimModule> module;
    std::shared_ptr<SimEcho> echo;
    std::unique_ptr<Link> link;
};

TEST_F(LinkTest, ConnectedLinkRefusesChangesAndSecondConnects) {
    Connect();
    // While the engine runs the status is LINK_RUNNING instead of 8.
    EXPECT_EQ(link->getStatus(), static_cast<uint32_t>(LINK_RUNNING));
    aWeaveConfig changed = Direct();
    changed.port = 1234;
    // A connected link refuses a new configuration with aErrMode and a new specifier with
    // aErrBusy; the reads that follow show the old values kept.
    EXPECT_EQ(link->setConfig(changed), aErrMode);
    aWeaveConfig config;
    link->getConfig(&config);
    EXPECT_EQ(config.port, 0);
    EXPECT_EQ(link->setLinkSpecifier(TcpSpec(1)), aErrBusy);
    linkSpec spec;
    link->getLinkSpecifier(&spec);
    EXPECT_EQ(spec.type, USB);
    // Connecting again, directly or by discovery, fails with aErrConnection and registers no
    // second engine link.
    EXPECT_EQ(link->connect(), aErrConnection);
    EXPECT_EQ(link->discoverAndConnect(USB, kSerial, 0), aErrConnection);
    EXPECT_EQ(aLinkRegistry_Count(), 1u);

    // After disconnect the status is 8 again and the configuration can change; a second disconnect
    // and a reset on the idle link also succeed.
    EXPECT_EQ(link->disconnect(), aErrNone);
    EXPECT_EQ(link->getStatus(), 8u);
    EXPECT_EQ(link->setConfig(changed), aErrNone);
    EXPECT_EQ(link->disconnect(), aErrNone);
    EXPECT_EQ(link->reset(), aErrNone);
}

TEST_F(LinkTest, ConnectsAgainAfterDisconnect) {
    // Disconnect must leave nothing behind that stops a fresh connect; each Connect also clears
    // the module's received packets.
    Connect();
    link->disconnect();
    Connect();
    EXPECT_TRUE(link->isConnected());
}

// --- Sending --------------------------------------------------------------------------------

struct SendCase {
    const char* name;
    std::function<uei()> message;
    int subIndex;  // < 0: the plain form
    // Expected request packets in hex, in the order the module receives them: address, length,
    // then payload.
    std::vector<std::string> packets;
};

class LinkSendUEI : public LinkTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(LinkSendUEI, PutsTheRequestPacketsOnTheWire) {
    Connect();
    const SendCase& c = GetParam();
    const uei message = c.message();
    // A negative subIndex picks the overload without a sub-index, so one table covers both forms.
    const aErr err = c.subIndex < 0 ? link->sendUEI(message)
                                    : link->sendUEI(message, static_cast<uint8_t>(c.subIndex));
    ASSERT_EQ(err, aErrNone);
    // Waits for as many requests as expected and then for the module to go idle, so a packet sent
    // late still shows up in the comparison.
    ASSERT_TRUE(WaitForRequests(*module, c.packets.size()));
    EXPECT_TRUE(module->WaitIdle(5s));
    EXPECT_EQ(sHexAll(Requests(*module)), c.packets);
}

// Produces 0xA0, 0xA1 and so on; sChunk rebuilds the same sequence, so each expected chunk shows
// which slice of the array it carries.
std::vector<uint8_t> gBytes(uint8_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    return bytes;
}

// Value message with option 0x45; only the member for `type` is set, cut to its width, so 0x1234
// sent as a byte would become 0x34.
uei sValue(ueiType type, uint32_t value) {
    uei message = sMessage(kModule, 0x30, 0x45, 0x21);
    message.type = type;
    if (type == ueiTypeByte) message.value.byteVal = static_cast<uint8_t>(value);
    if (type == ueiTypeShort) message.value.shortVal = static_cast<uint16_t>(value);
    if (type == ueiTypeInt) message.value.intVal = value;
    return message;
}

// The record only points at its bytes, so each count keeps its own array in static storage that
// outlives the call; counts must stay below 64, and a second call with the same count refills that
// array.
uei sBytes(uint8_t count) {
    static std::vector<uint8_t> storage[64];
    storage[count] = gBytes(count);
    uei message = sMessage(kModule, 0x30, 0x85, 0x21);
    message.type = ueiTypeBytes;
    message.value.bytes = storage[count].data();
    message.length = count;
    return message;
}

// Expected packet for one slice of the array: header 30 85 21, then `count` bytes from 0xA0 +
// from, then the trailer byte.
std::string sChunk(uint8_t from, uint8_t count, uint8_t trailer) {
    SimPacket packet{kModule, {0x30, 0x85, 0x21}};
    for (uint8_t i = 0; i < count; ++i)
        packet.payload.push_back(static_cast<uint8_t>(0xA0 + from + i));
    packet.payload.push_back(trailer);
    return ToString(packet);
}

// Each packet is address 02, a length byte, then 30 45 21 and the value, big-endian; a sub-index
// adds one byte after the header. Byte arrays travel 24 bytes per packet plus a trailer whose low
// bits count the packet and whose 0x80 marks every packet but the last: 49 bytes give 24, 24 and 1
// with trailers 80, 81, 02. An empty array still sends one packet with trailer 00.
INSTANTIATE_TEST_SUITE_P(
    Messages, LinkSendUEI,
    ::testing::Values(
        SendCase{"None", [] { return sValue(ueiTypeNone, 0); }, -1, {"02 03 30 45 21"}},
        SendCase{"Byte", [] { return sValue(ueiTypeByte, 0x7F); }, -1, {"02 04 30 45 21 7F"}},
        SendCase{"ShortBigEndian",
                 [] { return sValue(ueiTypeShort, 0x1234); },
                 -1,
                 {"02 05 30 45 21 12 34"}},
        SendCase{"IntBigEndian",
                 [] { return sValue(ueiTypeInt, 0x80000001); },
                 -1,
                 {"02 07 30 45 21 80 00 00 01"}},
        SendCase{"SubIndexNone", [] { return sValue(ueiTypeNone, 0); }, 9, {"02 04 30 45 21 09"}},
        SendCase{
            "SubIndexByte", [] { return sValue(ueiTypeByte, 0x7F); }, 9, {"02 05 30 45 21 09 7F"}},
        SendCase{"SubIndexShort",
                 [] { return sValue(ueiTypeShort, 0x1234); },
                 9,
                 {"02 06 30 45 21 09 12 34"}},
        SendCase{"SubIndexInt",
                 [] { return sValue(ueiTypeInt, 0x01020304); },
                 9,
                 {"02 08 30 45 21 09 01 02 03 04"}},
        SendCase{"NoBytes", [] { return sBytes(0); }, -1, {"02 04 30 85 21 00"}},
        SendCase{"OnePacketOf24", [] { return sBytes(24); }, -1, {sChunk(0, 24, 0x00)}},
        SendCase{"TwoPacketsFor25",
                 [] { return sBytes(25); },
                 -1,
                 {sChunk(0, 24, 0x80), sChunk(24, 1, 0x01)}},
        SendCase{"TwoPacketsFor48",
                 [] { return sBytes(48); },
                 -1,
                 {sChunk(0, 24, 0x80), sChunk(24, 24, 0x01)}},
        SendCase{"ThreePacketsFor49",
                 [] { return sBytes(49); },
                 -1,
                 {sChunk(0, 24, 0x80), sChunk(24, 24, 0x81), sChunk(48, 1, 0x02)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, SendRefusals) {
    // Before connecting, both forms fail with aErrConnection.
    EXPECT_EQ(link->sendUEI(sValue(ueiTypeNone, 0)), aErrConnection);
    EXPECT_EQ(link->sendUEI(sValue(ueiTypeNone, 0), 1), aErrConnection);
    Connect();
    uei message = sValue(ueiTypeByte, 1);
    // Each refused address here is 0 or odd, while the module sits at 2; both forms refuse each
    // with aErrPacket.
    for (uint8_t address : {0, 1, 3, 0xAD}) {
        message.module = address;
        EXPECT_EQ(link->sendUEI(message), aErrPacket) << int(address);
        EXPECT_EQ(link->sendUEI(message, 1), aErrPacket) << int(address);
    }
    // The unlisted type value 3 gives aErrParam in both forms.
    message = sValue(static_cast<ueiType>(3), 0);
    EXPECT_EQ(link->sendUEI(message), aErrParam);
    EXPECT_EQ(link->sendUEI(message, 1), aErrParam);
    // A byte array with a sub-index is refused, and so is a byte array with a null pointer even in
    // the plain form.
    message = sBytes(5);
    EXPECT_EQ(link->sendUEI(message, 1), aErrParam);
    message.value.bytes = nullptr;
    EXPECT_EQ(link->sendUEI(message), aErrParam);
    // None of the refused calls may reach the wire: once idle, the module has received nothing.
    EXPECT_TRUE(module->WaitIdle(5s));
    EXPECT_TRUE(Requests(*module).empty());
}

// --- Receiving ------------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    const char* reply;  // payload from the module
    // Type expected in the record afterwards.
    ueiType type;
    // Expected value, read through the member that matches `type`.
    uint32_t value;
    // Specifier expected in the record afterwards.
    uint8_t specifier;
};

class LinkReceiveUEI : public LinkTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(LinkReceiveUEI, FillsTheRecordFromTheMatchingReply) {
    Connect();
    const ReplyCase& c = GetParam();
    FromModule(kModule, c.reply);
    // The record starts as an int holding 0xDEADBEEF, so a case whose reply must not set the value
    // can show the preset survived.
    uei message = sMessage(kModule, 0x30, 0x05, 0x01);
    message.type = ueiTypeInt;
    message.value.intVal = 0xDEADBEEF;
    ASSERT_EQ(link->receiveUEI(kModule, 0x30, 0x05, 0x01, &message), aErrNone);
    EXPECT_EQ(message.type, c.type);
    EXPECT_EQ(message.specifier, c.specifier);
    switch (c.type) {
        case ueiTypeByte:
            EXPECT_EQ(message.value.byteVal, c.value);
            break;
        case ueiTypeShort:
            EXPECT_EQ(message.value.shortVal, c.value);
            break;
        case ueiTypeInt:
            EXPECT_EQ(message.value.intVal, c.value);
            break;
        default:
            break;
    }
}

// After the three header bytes, the value's length picks the type: none, byte, short or int for 0,
// 1, 2 or 4 bytes, big-endian; three value bytes fit none and leave type and value as preset. The
// index matches with bits 0x40 and 0x80 ignored: 0x41 is stored as 0x01, while 0x81 is kept and
// its byte 0x15 replaces only the low byte, giving 0xDEADBE15 with the type still int.
INSTANTIATE_TEST_SUITE_P(
    Replies, LinkReceiveUEI,
    ::testing::Values(
        ReplyCase{"NoValue", "30 05 01", ueiTypeNone, 0, 0x01},
        ReplyCase{"Byte", "30 05 01 7F", ueiTypeByte, 0x7F, 0x01},
        ReplyCase{"Short", "30 05 01 12 34", ueiTypeShort, 0x1234, 0x01},
        ReplyCase{"Int", "30 05 01 80 00 00 01", ueiTypeInt, 0x80000001, 0x01},
        ReplyCase{"SixBytesLeaveTheValue", "30 05 01 01 02 03", ueiTypeInt, 0xDEADBEEF, 0x01},
        ReplyCase{"FlagBitsOfTheIndexAreIgnored", "30 05 41 09", ueiTypeByte, 0x09, 0x01},
        ReplyCase{"ErrorReply", "30 05 81 15", ueiTypeInt, 0xDEADBE15, 0x81}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, RepliesThatDoNotMatchStayQueued) {
    Connect();
    // Four near misses go ahead of the matching reply, each differing in one field: module,
    // command, option or index.
    FromModule(4, "30 05 01 01");        // another module
    FromModule(kModule, "31 05 01 02");  // another command
    FromModule(kModule, "30 06 01 03");  // another option
    FromModule(kModule, "30 05 02 04");  // another index
    FromModule(kModule, "30 05 01 05");
    uei message = sMessage(kModule, 0x30, 0x05, 0x01);
    // The explicit command, option and index are zero, yet the reply taken is the fifth, the one
    // matching the record's own fields.
    ASSERT_EQ(link->receiveUEI(kModule, 0, 0, 0, &message), aErrNone);
    EXPECT_EQ(message.value.byteVal, 5);
    // Each near miss is then found by a prefix match, showing receiveUEI skipped it without
    // dropping it.
    for (const auto& [address, match] : std::vector<std::pair<uint8_t, std::string>>{
             {4, "30 05 01"}, {kModule, "31"}, {kModule, "30 06"}, {kModule, "30 05 02"}}) {
        std::vector<uint8_t> bytes = Bytes(match);
        uint8_t length = static_cast<uint8_t>(bytes.size());
        uint8_t data[28];
        EXPECT_EQ(link->receivePacket(address, bytes.data(), &length, data), aErrNone) << match;
    }
}

TEST_F(LinkTest, ReceiveRefusals) {
    uei message = sMessage(kModule, 0x30, 0x05, 0x01);
    EXPECT_EQ(link->receiveUEI(kModule, 0, 0, 0, &message), aErrConnection);
    Connect();
    EXPECT_EQ(link->receiveUEI(0, 0, 0, 0, &message), aErrPacket);
    EXPECT_EQ(link->receiveUEI(3, 0, 0, 0, &message), aErrPacket);
    EXPECT_EQ(link->receiveUEI(kModule, 0, 0, 0, nullptr), aErrParam);
    // The six-argument overload also refuses a null last argument.
    EXPECT_EQ(link->receiveUEI(kModule, 0, 0, 0, &message, nullptr), aErrParam);
}

TEST(LinkReceiveTimeout, IsLongerOnlyForByteArraysAbove1000Bytes) {
    struct Case {
        uint64_t length;
        long atLeastMs, belowMs;
        bool expanded;
    };
    // Lengths on either side of the threshold: 1000 bytes time out after about a second, 1001
    // bytes after about four, and only the latter prints the expansion trace with 4000.
    for (const Case& c : {Case{1000, 950, 2500, false}, Case{1001, 3950, 6000, true}}) {
        RegistriesEmptyAtEnd clean;
        SimUsbBus bus;
        SimModuleConfig config;
        config.serialNumber = kSerial;
        // The module gets no echo here, and the test expects receiveUEI to wait out its whole time
        // limit.
        auto module = std::make_shared<SimModule>(config);
        bus.Plug(module);
        // Tracing starts before the link exists, and the inner block destroys the link before
        // Finish, so the switches change only while no engine thread runs.
        TraceCapture trace(aDEBUG_LINK);
        {
            Link link(UsbSpec(kSerial), "Link");
            link.setConfig(Direct());
            ASSERT_EQ(link.connect(), aErrNone);
            uint8_t buffer[1];
            uei message = sMessage(kModule, 0x30, 0x05, 0x01);
            message.type = ueiTypeBytes;
            message.value.bytes = buffer;
            // Only the length varies between the two cases.
            message.length = c.length;
            const auto start = Clock::now();
            EXPECT_EQ(link.receiveUEI(kModule, 0, 0, 0, &message), aErrTimeout);
            const long elapsed = ElapsedMs(start);
            EXPECT_GE(elapsed, c.atLeastMs) << c.length;
            EXPECT_LT(elapsed, c.belowMs) << c.length;
        }
        const std::string text = trace.Finish();
        // The exact trace line, newline included; it must be absent for 1000 bytes.
        const std::string expansion = "receiveUEI - Expanding timeout for large payload: 4000\n";
        if (c.expanded) {
            EXPECT_THAT(text, HasSubstr(expansion));
        } else {
            EXPECT_THAT(text, Not(HasSubstr(expansion)));
        }
    }
}

TEST_F(LinkTest, DropRemovesEveryMatchingReplyErrorRepliesIncluded) {
    Connect();
    FromModule(kModule, "30 05 01 01");
    // An error reply, index 0x81, sits between two normal replies to the same request, and a reply
    // with option 06 follows them.
    FromModule(kModule, "30 05 81 15");
    FromModule(kModule, "30 05 01 02");
    FromModule(kModule, "30 06 01 03");
    // Makes sure all four replies are queued before the drop runs.
    SettleIncoming();
    EXPECT_EQ(link->dropMatchingUEIPackets(kModule, 0x30, 0x05, 0x01), aErrNone);
    uint8_t data[28];
    uint8_t match[] = {0x30, 0x05};
    uint8_t length = sizeof match;
    // A prefix match on 30 05 now times out, so every matching reply went, while the option-06
    // reply is still there.
    EXPECT_EQ(link->receivePacket(kModule, match, &length, data), aErrTimeout);
    match[1] = 0x06;
    length = sizeof match;
    EXPECT_EQ(link->receivePacket(kModule, match, &length, data), aErrNone);
    link->disconnect();
    // Once disconnected, dropping reports aErrConnection.
    EXPECT_EQ(link->dropMatchingUEIPackets(kModule, 0x30, 0x05, 0x01), aErrConnection);
}

// --- Raw packets ----------------------------------------------------------------------------

TEST_F(LinkTest, RawPacketRoundTripThroughTheEcho) {
    Connect();
    // 27 data bytes plus the command byte make a 28-byte packet; the echo comes back with length
    // 28 and the command first.
    std::vector<uint8_t> data = gBytes(27);
    ASSERT_EQ(link->sendPacket(kModule, 0x17, 27, data.data()), aErrNone);
    const uint8_t match[] = {0x17};
    uint8_t length = 1;
    uint8_t reply[28] = {};
    ASSERT_EQ(link->receivePacket(kModule, match, &length, reply), aErrNone);
    ASSERT_EQ(length, 28);
    EXPECT_EQ(reply[0], 0x17);
    EXPECT_EQ(std::memcmp(&reply[1], data.data(), 27), 0);

    // A zero-length send with a null data pointer is accepted, and its echo is the command byte
    // alone.
    ASSERT_EQ(link->sendPacket(kModule, 0x17, 0, nullptr), aErrNone);
    length = 1;
    ASSERT_EQ(link->receivePacket(kModule, match, &length, reply), aErrNone);
    EXPECT_EQ(length, 1);
}

TEST_F(LinkTest, ReceivePacketTakesOnlyTheModuleAsked) {
    Connect();
    // The packet comes from address 4, not from the connected module.
    FromModule(4, "17 09");
    const uint8_t match[] = {0x17};
    uint8_t length = 1;
    uint8_t reply[28];
    // Asking at address 2 times out and the packet stays queued; asking at 4 takes it, with
    // reply[1] the first byte after the command.
    EXPECT_EQ(link->receivePacket(kModule, match, &length, reply), aErrTimeout);
    length = 1;
    EXPECT_EQ(link->receivePacket(4, match, &length, reply), aErrNone);
    EXPECT_EQ(reply[1], 0x09);
}

TEST_F(LinkTest, RawPacketRefusals) {
    uint8_t data[28] = {};
    uint8_t length = 1;
    // Before connecting, both calls fail with aErrConnection.
    EXPECT_EQ(link->sendPacket(kModule, 0x17, 1, data), aErrConnection);
    EXPECT_EQ(link->receivePacket(kModule, data, &length, data), aErrConnection);
    Connect();
    // 28 data bytes exceed the 27 that fit after the command byte; addresses 0 and 5 are refused.
    // On receive, a match length of 29 exceeds a 28-byte packet, null arguments give aErrParam,
    // and address 7 gives aErrPacket.
    EXPECT_EQ(link->sendPacket(kModule, 0x17, 28, data), aErrParam);
    EXPECT_EQ(link->sendPacket(kModule, 0x17, 1, nullptr), aErrParam);
    EXPECT_EQ(link->sendPacket(0, 0x17, 1, data), aErrPacket);
    EXPECT_EQ(link->sendPacket(5, 0x17, 1, data), aErrPacket);
    length = 29;
    EXPECT_EQ(link->receivePacket(kModule, data, &length, data), aErrParam);
    length = 1;
    EXPECT_EQ(link->receivePacket(kModule, data, nullptr, data), aErrParam);
    EXPECT_EQ(link->receivePacket(kModule, data, &length, nullptr), aErrParam);
    EXPECT_EQ(link->receivePacket(7, data, &length, data), aErrPacket);
}

TEST_F(LinkTest, PooledPacketsFollowTheEngine) {
    // Before connecting, enabling pooled packets gives aErrParam; on a running link it succeeds
    // and round trips still work.
    EXPECT_EQ(link->enablePooledPackets(true), aErrParam);
    Connect();
    EXPECT_EQ(link->enablePooledPackets(true), aErrNone);
    const uint8_t data[] = {1, 2, 3};
    ASSERT_EQ(link->sendPacket(kModule, 0x17, 3, data), aErrNone);
    // The match covers the whole echoed payload, so the reply must be exactly the packet sent.
    const uint8_t match[] = {0x17, 1, 2, 3};
    uint8_t length = 4;
    uint8_t reply[28];
    EXPECT_EQ(link->receivePacket(kModule, match, &length, reply), aErrNone);
}

// --- Module address -------------------------------------------------------------------------

TEST_F(LinkTest, ModuleAddressIsTheProbeAnswersAddress) {
    uint8_t address = 0xFF;
    // Before connecting the call gives aErrNotReady and still writes 0 to the output.
    EXPECT_EQ(link->getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);
    // The module's address changes to 6 before connecting, so the 6 read back comes from the
    // module itself, not from kModule.
    module->UpdateConfig([](SimModuleConfig& c) { c.address = 6; });
    Connect();
    ASSERT_EQ(link->getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 6);
    EXPECT_EQ(link->getModuleAddress(nullptr), aErrParam);
}

TEST(LinkModuleAddress, SilentModuleGivesNotReadyAfterOneSecond) {
    RegistriesEmptyAtEnd clean;
    SimTcpDevice sim(SimModuleConfig{});
    Link link(sim.Spec(), "Link");
    link.setConfig(Direct());
    ASSERT_EQ(link.connect(), aErrNone);
    // Waits until the server has the link's connection before silencing the module.
    ASSERT_TRUE(sim.server->WaitForConnection(1, 5s));
    sim.device.module->SetSilent(true);
    uint8_t address = 0xFF;
    // With no answer the call returns aErrNotReady after at least 950 ms and leaves 0 in the
    // output.
    const auto start = Clock::now();
    EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
    EXPECT_GE(ElapsedMs(start), 950);
    EXPECT_EQ(address, 0);
}

// --- Packet log -----------------------------------------------------------------------------

class LinkPacketLog : public LinkTest {
  protected:
    // Log file inside the fixture's temporary folder.
    std::string LogPath() const { return dir.path() + "/packets.log"; }
    // Waits until the log file holds `text`; returns the file's content.
    std::string WaitForLog(const std::string& text) {
        // Polls every 5 ms for up to 5 s, at least once; on time-out it still returns the last
        // content, so the caller's assertion prints what the file held.
        std::string content;
        const auto deadline = Clock::now() + 5s;
        do {
            content = testsupport::ReadFile(LogPath());
            if (content.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < deadline);
        return content;
    }
    void Echo(uint8_t tag) {
        // One tag byte goes out with command 0x17, and the echo must match both bytes, so the log
        // has to show this tag in both directions.
        ASSERT_EQ(link->sendPacket(kModule, 0x17, 1, &tag), aErrNone);
        const uint8_t match[] = {0x17, tag};
        uint8_t length = 2;
        uint8_t reply[28];
        ASSERT_EQ(link->receivePacket(kModule, match, &length, reply), aErrNone);
    }
    testsupport::TempDir dir;
};

TEST_F(LinkPacketLog, WritesStartThenEveryPacketBothWays) {
    Connect();
    ASSERT_EQ(link->enablePacketLog(LogPath().c_str()), aErrNone);
    Echo(0xAB);
    // The START line holds a NUL before CR LF, so the string gets an explicit length of 12; a
    // plain literal would stop at the NUL.
    const std::string start("6 < START\0\r\n", 12);
    // After the leading number, '>' marks sent and '<' received, then each wire byte in hex:
    // address 0x2, length 0x2, command 0x17 and the tag.
    const std::string sent = "4 > 0x2 0x2 0x17 0xAB \r\n";
    const std::string received = "4 < 0x2 0x2 0x17 0xAB \r\n";
    // Waiting for the received line and then the sent one leaves the final content holding both,
    // whichever was written first.
    WaitForLog(received);
    const std::string content = WaitForLog(sent);
    // What the link queued before the log was enabled (force route on) may still be written
    // after it, and a packet sent is recorded once written, so its answer may come first: both
    // come after START.
    const size_t startAt = content.find(start);
    ASSERT_NE(startAt, std::string::npos) << content;
    EXPECT_NE(content.find(sent, startAt), std::string::npos) << content;
    EXPECT_NE(content.find(received, startAt), std::string::npos) << content;
    EXPECT_EQ(link->disablePacketLog(), aErrNone);
}

TEST_F(LinkPacketLog, LogFollowsTheLinkAcrossAReconnect) {
    Connect();
    ASSERT_EQ(link->enablePacketLog(LogPath().c_str()), aErrNone);
    link->disconnect();
    Connect();
    // The log is enabled again on the new connection, and the echo's reply must then reach the
    // same file.
    ASSERT_EQ(link->enablePacketLog(LogPath().c_str()), aErrNone);
    Echo(0xCD);
    EXPECT_THAT(WaitForLog("4 < 0x2 0x2 0x17 0xCD \r\n"), HasSubstr("4 < 0x2 0x2 0x17 0xCD \r\n"));
}

TEST_F(LinkPacketLog, Refusals) {
    // Without a connection both calls give aErrConfiguration; once connected, a null path gives
    // aErrParam and a path into a missing folder aErrIO.
    EXPECT_EQ(link->enablePacketLog(LogPath().c_str()), aErrConfiguration);
    EXPECT_EQ(link->disablePacketLog(), aErrConfiguration);
    Connect();
    EXPECT_EQ(link->enablePacketLog(nullptr), aErrParam);
    EXPECT_EQ(link->enablePacketLog((dir.path() + "/no/such/folder/log").c_str()), aErrIO);
}

// --- Sharing a connection -------------------------------------------------------------------

TEST_F(LinkTest, SecondLinkSharesTheEngineLink) {
    Link other(UsbSpec(kSerial), "Other");
    other.setConfig(Direct());
    // Sharing through a link that is not connected gives aErrInitialization.
    EXPECT_EQ(other.connectThroughLinkModule(*link), aErrInitialization);
    Connect();
    ASSERT_EQ(other.connectThroughLinkModule(*link), aErrNone);
    EXPECT_TRUE(other.isConnected());
    // Sharing registers no engine link of its own; a second share by the now-connected link gives
    // aErrConnection.
    EXPECT_EQ(aLinkRegistry_Count(), 1u);
    EXPECT_EQ(other.connectThroughLinkModule(*link), aErrConnection);

    // Disconnecting the first link leaves the shared engine link running for the second, which
    // still echoes.
    link->disconnect();
    EXPECT_TRUE(other.isConnected());
    const uint8_t data[] = {0x42};
    ASSERT_EQ(other.sendPacket(kModule, 0x17, 1, data), aErrNone);
    const uint8_t match[] = {0x17, 0x42};
    uint8_t length = 2;
    uint8_t reply[28];
    EXPECT_EQ(other.receivePacket(kModule, match, &length, reply), aErrNone);
}

TEST_F(LinkTest, FailedShareLeavesTheOtherLinkRunning) {
    Connect();
    {
        Link unspecified("Unspecified");
        // A link without a specifier cannot share: aErrConfiguration, with status
        // LINK_PACKET_ERROR; its disconnect and destruction must leave the other link alone.
        EXPECT_EQ(unspecified.connectThroughLinkModule(*link), aErrConfiguration);
        EXPECT_EQ(unspecified.getStatus(), static_cast<uint32_t>(LINK_PACKET_ERROR));
        EXPECT_EQ(unspecified.disconnect(), aErrNone);
    }  // destroyed as well
    // The first link still runs, is still the only registered link, and still echoes.
    EXPECT_TRUE(link->isConnected());
    EXPECT_EQ(aLinkRegistry_Count(), 1u);
    const uint8_t data[] = {0x42};
    ASSERT_EQ(link->sendPacket(kModule, 0x17, 1, data), aErrNone);
    const uint8_t match[] = {0x17, 0x42};
    uint8_t length = 2;
    uint8_t reply[28];
    EXPECT_EQ(link->receivePacket(kModule, match, &length, reply), aErrNone);
}

// --- Networking on: a USB module shared through a local link server -------------------------

// A complete simulated module (system entity, echo) plugged in as a USB module, reached with
// networking on. Each test has a network of its own, so that no other test's server can take
// over a port this test's server gave up.
class LinkServed : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string unavailable = PrivateNetwork::Unavailable();
        // The test is skipped, with the reason given, when a private network cannot be set up.
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        net = std::make_unique<PrivateNetwork>();
        SimModuleConfig config;
        config.serialNumber = kSerial;
        config.address = kModule;
        config.model = 0x13;
        device = MakeSimDevice(config);
        bus.Plug(device.module);
        // Every link Make builds gets this configuration, with fallback off.
        networking.fallback = false;
    }
    // Each link lives in its own heap allocation held by `links`, so the returned reference stays
    // valid as more links are added.
    Link& Make(const linkSpec& spec, const char* name) {
        links.push_back(std::make_unique<Link>(spec, name));
        EXPECT_EQ(links.back()->setConfig(networking), aErrNone);
        return *links.back();
    }
    // Client specifier: aWeave at the interface and port the owner reports serving on, under the
    // same serial number.
    static linkSpec ServerSpec(const aWeaveConfig& served) {
        linkSpec spec{};
        spec.type = AWEAVE;
        spec.serialNumber = kSerial;
        spec.t.ip.ipAddress = served.networkInterface;
        spec.t.ip.ipPort = served.port;
        return spec;
    }
    // The echo command (23) through `link`: aErrNone when the echo came back.
    static aErr Echo(Link& link, uint8_t tag) {
        const uint8_t data[] = {tag};
        const aErr err = link.sendPacket(kModule, 0x17, 1, data);
        // A failed send is returned as is, so callers can tell a refused send from a missing echo.
        if (err != aErrNone) return err;
        const uint8_t match[] = {0x17, tag};
        uint8_t length = 2;
        uint8_t reply[28];
        return link.receivePacket(kModule, match, &length, reply);
    }

    RegistriesEmptyAtEnd clean;
    std::unique_ptr<PrivateNetwork> net;
    SimUsbBus bus;
    SimDevice device;
    aWeaveConfig networking;
    std::vector<std::unique_ptr<Link>> links;  // destroyed before the bus and the module
};

TEST_F(LinkServed, AUsbModuleIsServedOnLoopbackAndReachedByEveryClient) {
    Link& owner = Make(UsbSpec(kSerial), "Owner");
    // With networking on, connecting the USB specifier serves the module; the served port and
    // interface are read back from the owner's configuration.
    ASSERT_EQ(owner.connect(), aErrNone);
    aWeaveConfig served;
    ASSERT_EQ(owner.getConfig(&served), aErrNone);
    EXPECT_NE(served.port, 0);
    EXPECT_EQ(served.networkInterface, Quillmet::TessaLine::aWeaveLoopbackInterface);
    EXPECT_EQ(aLinkRegistry_Count(), 2u);  // the USB link and the owner's client link
    EXPECT_EQ(Echo(owner, 1), aErrNone);

    // Clients reach the server with aWeave specifiers built from the owner's reported address.
    Link& client = Make(ServerSpec(served), "Client");
    ASSERT_EQ(client.connect(), aErrNone);
    EXPECT_EQ(aLinkRegistry_Count(), 3u);  // every client has its own link
    EXPECT_EQ(Echo(client, 2), aErrNone);
    Link& sharer = Make(ServerSpec(served), "Sharer");
    ASSERT_EQ(sharer.connectThroughLinkModule(client), aErrNone);
    EXPECT_EQ(aLinkRegistry_Count(), 3u);  // the client's link, shared
    EXPECT_EQ(Echo(sharer, 3), aErrNone);

    // A served module is no longer to be had over a direct USB link.
    Link& direct = Make(UsbSpec(kSerial), "Direct");
    // This link alone gets the Direct configuration.
    ASSERT_EQ(direct.setConfig(Direct()), aErrNone);
    EXPECT_EQ(direct.connect(), aErrConnection);
    EXPECT_EQ(aLinkRegistry_Count(), 3u);

    // The owner's link takes the server and the USB link with it: the clients' requests then
    // fail within their time limit.
    client.disconnect();
    // With the client disconnected, the sharer still echoes over the link it shares.
    EXPECT_EQ(Echo(sharer, 4), aErrNone);
    owner.disconnect();
    // Once the owner disconnects, only the sharer's link stays registered.
    EXPECT_EQ(aLinkRegistry_Count(), 1u);
    const auto start = Clock::now();
    // The echo must fail, by time-out or connection error, within 1500 ms.
    EXPECT_THAT(Echo(sharer, 5), AnyOf(aErrTimeout, aErrConnection));
    EXPECT_LT(ElapsedMs(start), 1500);
}

TEST_F(LinkServed, ServingOnAnyInterfaceIsKeptLocalWhenAsked) {
    networking.networkInterface = 0;  // 0: any; the server then serves on loopback
    Link& owner = Make(UsbSpec(kSerial), "Owner");
    ASSERT_EQ(owner.connect(), aErrNone);
    aWeaveConfig served;
    ASSERT_EQ(owner.getConfig(&served), aErrNone);
    // Even when asked for any interface, the owner reports serving on loopback.
    EXPECT_EQ(served.networkInterface, Quillmet::TessaLine::aWeaveLoopbackInterface);
    EXPECT_EQ(Echo(owner, 1), aErrNone);
}

TEST_F(LinkServed, AClientOfAServerThatIsNotThereConnectsButGetsNoAnswers) {
    aWeaveConfig absent;
    absent.networkInterface = Quillmet::TessaLine::aWeaveLoopbackInterface;
    absent.port = 1;  // nothing listens there
    Link& client = Make(ServerSpec(absent), "Client");
    ASSERT_EQ(client.connect(), aErrNone);  // a client link is not synchronised
    const auto start = Clock::now();
    // The echo times out within 1500 ms; the failure shows here rather than at connect.
    EXPECT_EQ(Echo(client, 1), aErrTimeout);
    EXPECT_LT(ElapsedMs(start), 1500);
}

// --- Discover and connect -------------------------------------------------------------------
// No module is discoverable here (no USB bus, only the loopback interface): these check the
// search-and-fallback rule, not the searches themselves.

struct DiscoverCase {
    const char* name;
    linkType type;
    uint32_t serialNumber;
    // Goes into the link's configuration before the search.
    bool fallback;
    const char* fallbackTrace;  // null: no fallback
};

class LinkDiscoverAndConnect : public ::testing::TestWithParam<DiscoverCase> {
  protected:
    RegistriesEmptyAtEnd clean;
};

TEST_P(LinkDiscoverAndConnect, NothingFoundFallsBackOnlyBetweenUsbAndAWeave) {
    const DiscoverCase& c = GetParam();
    Link link("Link");
    aWeaveConfig config;
    config.fallback = c.fallback;
    link.setConfig(config);
    // Tracing starts after setConfig; the fallback is read from the trace text, since the result
    // is aErrNotFound either way.
    TraceCapture trace(aDEBUG_LINK);
    EXPECT_EQ(link.discoverAndConnect(c.type, c.serialNumber, 0), aErrNotFound);
    const std::string text = trace.Finish();
    if (c.fallbackTrace) {
        EXPECT_THAT(text, HasSubstr(c.fallbackTrace));
    } else {
        EXPECT_THAT(text, Not(HasSubstr("Executing Fallback")));
    }
    // A failed discovery leaves no connection and no specifier behind.
    EXPECT_FALSE(link.isConnected());
    linkSpec spec;
    EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
}

// Only USB with fallback on falls back, to aWeave; TCP never does, with a serial or with serial 0,
// and USB with fallback off does not.
INSTANTIATE_TEST_SUITE_P(
    Rules, LinkDiscoverAndConnect,
    ::testing::Values(DiscoverCase{"TcpNeverFallsBack", TCPIP, 0x12345678, true, nullptr},
                      DiscoverCase{"TcpByModel", TCPIP, 0, true, nullptr},
                      DiscoverCase{"UsbWithoutFallback", USB, 0x12345678, false, nullptr},
                      DiscoverCase{"UsbFallsBackToAWeave", USB, 0x12345678, true,
                                   "Executing Fallback: aWeave\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
