// Stream subscriptions: keys, masks and stream packets by table; the single-producer/single-
// consumer ring; the subscription table and its filter on their own; and subscriptions of a Link
// against the simulated module over the in-process pipe and TCP: callbacks on the worker thread,
// fresh and stale values, wildcards, unsubscription, tear-down with live subscriptions, exchanges
// while streaming at full rate, and a slow callback that only fills the ring.

#include "LinkStream.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "ObjectApiTestSupport.h"

namespace {

using namespace objtest;
using Quillmet::TessaLine::asyncPacket;
using Quillmet::TessaLine::Link;
using Quillmet::TessaLine::LocklessQueue_SPSC;
using Quillmet::TessaLine::StreamSubscriptions;
using ::testing::HasSubstr;

constexpr uint8_t kModule = 2;
constexpr uint8_t kSys = 3;
constexpr uint8_t kAny = 255;
// Samples per second of each of the module's seven stream values at which the link still keeps
// up: the socket stream reads TCP a byte at a time, which bounds that transport near 10000
// packets a second; the pipe carries ten times that.
// Per value and by Transport: high, yet inside what the transport carries on a loaded machine
// under the sanitizers (the simulated module queues without limit, so a rate the host cannot
// drain would only measure the backlog).
#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kFullRate[] = {300, 100};  // every access is checked: several times slower
#else
constexpr uint32_t kFullRate[] = {3000, 500};
#endif

// A stream packet from the module with `payload`.
std::unique_ptr<aPacket, void (*)(aPacket*)> sPacket(const std::vector<uint8_t>& payload,
                                                     uint8_t address = kModule) {
    return {aPacket_CreateWithData(address, static_cast<uint8_t>(payload.size()), payload.data()),
            [](aPacket* p) { aPacket_Destroy(&p); }};
}

// command, option, 0x40 | index, type, [sub-index], time stamp, value, trailer.
std::vector<uint8_t> sSample(uint8_t option, uint8_t type, uint32_t value, uint8_t subIndex = 0,
                             uint8_t index = 0) {
    std::vector<uint8_t> payload{kSys, option, static_cast<uint8_t>(0x40 | index), type};
    if (type >= 5) payload.push_back(subIndex);
    for (uint8_t b : {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}) payload.push_back(b);
    const int width = (type == 2 || type == 6) ? 2 : (type == 3 || type == 7) ? 4 : 1;
    for (int i = width - 1; i >= 0; --i) payload.push_back(static_cast<uint8_t>(value >> (8 * i)));
    payload.push_back(0);
    return payload;
}

size_t sThreadCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

template <typename Predicate>
bool sWaitFor(Predicate done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A joined thread can still be listed for a moment after the join returns (the kernel reaps it
// a little later), so a count that must drop is given that moment.
bool sThreadCountSettlesAt(size_t expected) {
    return sWaitFor([&] { return sThreadCount() == expected; }, 1s);
}

// --- Keys, masks, packets ---------------------------------------------------------------------

TEST(StreamKey, PacksAndUnpacksEveryElement) {
    const uint64_t key = Link::createStreamKey(0x02, 0x03, 0x04, 0x05, 0x06);
    EXPECT_EQ(key, 0x0602030405u);
    const struct {
        Link::STREAM_KEY element;
        uint8_t value;
    } cases[] = {{Link::STREAM_KEY_MODULE_ADDRESS, 2},
                 {Link::STREAM_KEY_CMD, 3},
                 {Link::STREAM_KEY_OPTION, 4},
                 {Link::STREAM_KEY_INDEX, 5},
                 {Link::STREAM_KEY_SUBINDEX, 6},
                 {static_cast<Link::STREAM_KEY>(5), 0},
                 {static_cast<Link::STREAM_KEY>(200), 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(Link::getStreamKeyElement(key, c.element), c.value) << int(c.element);
    }
    uint32_t high = 0, low = 0;
    Link::getTimestampParts(0x0102030405060708ull, &high, &low);
    EXPECT_EQ(high, 0x01020304u);
    EXPECT_EQ(low, 0x05060708u);
}

TEST(StreamKey, GenericMasksWildcardAllButTheModule) {
    const uint64_t expected[] = {0x00000000FF, 0x000000FF00, 0x000000FFFF, 0x0000FF0000,
                                 0x0000FF00FF, 0x0000FFFF00, 0x0000FFFFFF, 0xFF00000000,
                                 0xFF000000FF, 0xFF0000FF00, 0xFF0000FFFF, 0xFF00FF0000,
                                 0xFF00FF00FF, 0xFF00FFFF00, 0xFF00FFFFFF};
    for (uint8_t mask = 0; mask < 15; ++mask)
        EXPECT_EQ(Quillmet::TessaLine::streamKeyMask(mask), expected[mask]) << int(mask);
    EXPECT_EQ(Quillmet::TessaLine::streamKeyMask(15), 0u);
    EXPECT_EQ(Quillmet::TessaLine::streamKeyMask(255), 0u);
}

struct PacketCase {
    const char* name;
    std::vector<uint8_t> payload;
    bool isStream;
    bool typed;
    Link::STREAM_PACKET type;
    bool sample;
    aErr sampleErr;
    uint32_t value;
    uint8_t subIndex;
};

TEST(StreamPacket, TypesSamplesAndTheirErrors) {
    std::vector<uint8_t> shortByte = sSample(4, 1, 7);
    shortByte.erase(shortByte.begin() + 5);  // one time-stamp byte missing
    std::vector<uint8_t> noType = sSample(4, 1, 7);
    noType[3] = 0;
    std::vector<uint8_t> typeEight = sSample(4, 1, 7);
    typeEight[3] = 8;
    const std::vector<uint8_t> continued{kSys, 32, 0x40, 'a', 'b', 'c', 0x81};
    const std::vector<uint8_t> moreFollow{kSys, 32, 0x40, 1, 'b', 'c', 0x80};
    const std::vector<uint8_t> request{kSys, 0x44, 0x20, 1, 0, 0, 0};
    const PacketCase cases[] = {
        {"byte", sSample(4, 1, 0xAB), true, true, Link::STREAM_PACKET_BYTE, true, aErrNone, 0xAB, 0},
        {"short", sSample(12, 2, 0xBEEF), true, true, Link::STREAM_PACKET_SHORT, true, aErrNone,
         0xBEEF, 0},
        {"int", sSample(27, 3, 0xDEADBEEF), true, true, Link::STREAM_PACKET_INT, true, aErrNone,
         0xDEADBEEF, 0},
        {"byte sub", sSample(41, 5, 0x12, 9), true, true, Link::STREAM_PACKET_BYTE_SUBINDEX, true,
         aErrNone, 0x12, 9},
        {"short sub", sSample(21, 6, 0x1234, 2), true, true, Link::STREAM_PACKET_SHORT_SUBINDEX,
         true, aErrNone, 0x1234, 2},
        {"int sub", sSample(22, 7, 0x01020304, 3), true, true, Link::STREAM_PACKET_INT_SUBINDEX,
         true, aErrNone, 0x01020304, 3},
        {"wrong length", shortByte, true, true, Link::STREAM_PACKET_BYTE, false, aErrPacket, 0, 0},
        {"type 0", noType, true, false, Link::STREAM_PACKET_UNKNOWN, false, aErrPacket, 0, 0},
        {"type 8", typeEight, true, false, Link::STREAM_PACKET_UNKNOWN, false, aErrPacket, 0, 0},
        {"sequence 1", continued, true, true, Link::STREAM_PACKET_BYTES, false, aErrSize, 0, 0},
        {"more follow", moreFollow, true, true, Link::STREAM_PACKET_BYTES, false, aErrSize, 0, 0},
        {"request", request, false, false, Link::STREAM_PACKET_UNKNOWN, false, aErrPacket, 0, 0},
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto packet = sPacket(c.payload);
        EXPECT_EQ(Link::isStreamPacket(packet.get()), c.isStream);
        Link::STREAM_PACKET type = Link::STREAM_PACKET_UNKNOWN;
        EXPECT_EQ(Link::getStreamPacketType(packet.get(), &type), c.typed);
        if (c.typed) {
            EXPECT_EQ(type, c.type);
        }
        EXPECT_EQ(Link::isStreamSample(packet.get()), c.sample);
        uint64_t timestamp = 0;
        uint32_t value = 0;
        uint8_t subIndex = 0xEE;
        EXPECT_EQ(Link::getStreamSample(packet.get(), &timestamp, &value, &subIndex), c.sampleErr);
        if (c.sampleErr == aErrNone) {
            EXPECT_EQ(timestamp, 0x0000010203040506ull);
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(subIndex, c.subIndex);
        }
    }
    EXPECT_TRUE(Link::isSubindexType(Link::STREAM_PACKET_BYTE_SUBINDEX));
    EXPECT_TRUE(Link::isSubindexType(Link::STREAM_PACKET_INT_SUBINDEX));
    EXPECT_FALSE(Link::isSubindexType(Link::STREAM_PACKET_INT));
    EXPECT_FALSE(Link::isSubindexType(Link::STREAM_PACKET_BYTES));
}

// --- Ring -------------------------------------------------------------------------------------

TEST(StreamRing, HoldsOneLessThanItsSlotsInOrder) {
    auto ring = std::make_unique<LocklessQueue_SPSC<int, 500>>();
    int pushed = 0;
    for (int value = 0; value < 600; ++value) {
        int copy = value;
        if (!ring->push(copy)) break;
        ++pushed;
    }
    EXPECT_EQ(pushed, 499);
    int value = -1;
    for (int expected = 0; expected < 499; ++expected) {
        ASSERT_TRUE(ring->pop(value));
        EXPECT_EQ(value, expected);
    }
    EXPECT_FALSE(ring->pop(value));
    // Around the end of the slots and back.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 300; ++i) {
            int copy = i;
            ASSERT_TRUE(ring->push(copy));
        }
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(ring->pop(value));
            ASSERT_EQ(value, i);
        }
    }
}

TEST(StreamRing, OneProducerAndOneConsumerLoseNothing) {
    auto ring = std::make_unique<LocklessQueue_SPSC<uint32_t, 16>>();
    constexpr uint32_t kCount = 200000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < kCount;) {
            uint32_t copy = i;
            if (ring->push(copy)) ++i;
        }
    });
    uint32_t expected = 0;
    while (expected < kCount) {
        uint32_t value = 0;
        if (!ring->pop(value)) continue;
        ASSERT_EQ(value, expected);
        ++expected;
    }
    producer.join();
}

// --- Table and filter, without a link ------------------------------------------------------------

TEST(StreamTable, FreshThenStaleAndWildcardsCreateConcreteEntries) {
    StreamSubscriptions table;
    uint32_t value = 0;
    EXPECT_EQ(table.value(Link::createStreamKey(2, 3, 7, 0, 0), &value), aErrNotFound);
    table.subscribe(Link::createStreamKey(2, 3, kAny, 0, kAny), {}, nullptr);

    auto sample = sPacket(sSample(7, 3, 1234));
    EXPECT_TRUE(StreamSubscriptions::filter(sample.get(), &table));
    EXPECT_EQ(table.value(Link::createStreamKey(2, 3, 7, 0, 0), &value), aErrNone);
    EXPECT_EQ(value, 1234u);
    value = 0;
    EXPECT_EQ(table.value(Link::createStreamKey(2, 3, 7, 0, 0), &value), aErrStreamStale);
    EXPECT_EQ(value, 1234u);

    // Taken, but a packet of the wrong length stores nothing.
    std::vector<uint8_t> wrong = sSample(8, 3, 99);
    wrong.pop_back();
    auto malformed = sPacket(wrong);
    EXPECT_TRUE(StreamSubscriptions::filter(malformed.get(), &table));
    EXPECT_EQ(table.value(Link::createStreamKey(2, 3, 8, 0, 0), &value), aErrNotFound);
    // Not a stream packet: left for the incoming queue.
    auto reply = sPacket({kSys, 7, 0, 1});
    EXPECT_FALSE(StreamSubscriptions::filter(reply.get(), &table));
    // Another module's sample matches no subscription.
    auto other = sPacket(sSample(7, 3, 5), 4);
    EXPECT_TRUE(StreamSubscriptions::filter(other.get(), &table));
    EXPECT_EQ(table.value(Link::createStreamKey(4, 3, 7, 0, 0), &value), aErrNotFound);
}

TEST(StreamTable, StatusListsConcreteKeysOnlyAndReportsTooSmallAnArray) {
    StreamSubscriptions table;
    table.subscribe(Link::createStreamKey(2, 3, kAny, 0, kAny), {}, nullptr);
    for (uint8_t option : {4, 12, 27}) {
        auto sample = sPacket(sSample(option, 2, option * 10u));
        ASSERT_TRUE(StreamSubscriptions::filter(sample.get(), &table));
    }
    auto sub = sPacket(sSample(41, 5, 77, 6));
    ASSERT_TRUE(StreamSubscriptions::filter(sub.get(), &table));
    EXPECT_EQ(table.activeKeys(2, 3, kAny, 0, kAny, true).size(), 5u);  // four and the wildcard

    Link::StreamStatusEntry entries[8] = {};
    size_t count = 0;
    ASSERT_EQ(table.status(2, 3, kAny, 0, kAny, entries, 8, &count), aErrNone);
    ASSERT_EQ(count, 4u);
    std::set<std::pair<uint64_t, uint32_t>> seen;
    for (size_t i = 0; i < count; ++i) seen.insert({entries[i].key, entries[i].value});
    const std::set<std::pair<uint64_t, uint32_t>> expected = {
        {Link::createStreamKey(2, 3, 4, 0, 0), 40},
        {Link::createStreamKey(2, 3, 12, 0, 0), 120},
        {Link::createStreamKey(2, 3, 27, 0, 0), 270},
        {Link::createStreamKey(2, 3, 41, 0, 6), 77}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(table.status(2, 3, kAny, 0, kAny, entries, 3, &count), aErrSize);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(table.status(2, 3, 41, 0, kAny, entries, 8, &count), aErrNone);
    EXPECT_EQ(count, 1u);

    table.eraseMatching(2, 3, kAny, 0, kAny);
    EXPECT_TRUE(table.empty());
}

// --- Subscriptions of a Link against the simulated module ------------------------------------------

enum class Transport { Pipe, Tcp };

// What the callbacks saw.
struct Seen {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> payloads;
    std::set<std::thread::id> threads;
    std::atomic<size_t> count{0};

    static uint8_t Record(const aPacket* packet, void* reference) {
        auto* seen = static_cast<Seen*>(reference);
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->payloads.emplace_back(packet->data, packet->data + packet->dataSize);
        seen->threads.insert(std::this_thread::get_id());
        seen->count.fetch_add(1);
        return 0;
    }
};

class LinkStreams : public ::testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        SimModuleConfig config;
        config.serialNumber = 0x005EA1ED;
        if (GetParam() == Transport::Tcp) {
            tcp = std::make_unique<SimTcpDevice>(config);
            device = tcp->device;
            link = std::make_unique<Link>(tcp->Spec(), "Link");
        } else {
            device = MakeSimDevice(config);
            bus.Plug(device.module);
            link = std::make_unique<Link>(UsbSpec(config.serialNumber), "Link");
        }
        ASSERT_EQ(link->setConfig(Direct()), aErrNone);
        ASSERT_EQ(link->connect(), aErrNone);
    }
    void TearDown() override {
        link.reset();
        tcp.reset();
    }

    // A get of the module's serial number (system option 9) answered in time.
    bool Exchange() {
        uei message{};
        message.module = kModule;
        message.command = kSys;
        message.option = 9 | 0x40;
        message.specifier = 0x20;
        if (link->sendUEI(message) != aErrNone) return false;
        message.option = 9;
        message.specifier = 0;
        return link->receiveUEI(kModule, kSys, 9, 0, &message) == aErrNone &&
               message.type == ueiTypeInt && message.value.intVal == 0x005EA1ED;
    }

    RegistriesEmptyAtEnd clean;
    SimUsbBus bus;
    std::unique_ptr<SimTcpDevice> tcp;
    SimDevice device;
    std::unique_ptr<Link> link;
};

TEST_P(LinkStreams, CallbacksRunOnTheWorkerWithKeyTimeStampAndValue) {
    Seen option, entity;
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            Clock::now().time_since_epoch())
                            .count();
    ASSERT_EQ(link->registerStreamCallback(kModule, kSys, 27, 0, true, Seen::Record, &option),
              aErrNone);
    ASSERT_EQ(link->registerStreamCallback(kModule, kSys, kAny, 0, true, Seen::Record, &entity),
              aErrNone);
    uint8_t streaming = 0;
    ASSERT_EQ(link->isLinkStreaming(kModule, &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);
    EXPECT_EQ(device.streams->Subscriptions(),
              (std::set<uint32_t>{0x02031B00u, 0x0203FF00u}));

    for (uint8_t each : {27, 4, 12, 41, 21, 22, 32}) ASSERT_EQ(device.streams->Emit(kSys, each, 0), 1u);
    ASSERT_TRUE(sWaitFor([&] { return option.count == 1 && entity.count == 8; }));

    std::lock_guard<std::mutex> lock(option.mutex);
    ASSERT_EQ(option.payloads.size(), 1u);
    auto packet = sPacket(option.payloads[0]);
    uint64_t timestamp = 0;
    uint32_t value = 0;
    ASSERT_EQ(Link::getStreamSample(packet.get(), &timestamp, &value, nullptr), aErrNone);
    EXPECT_EQ(value, 25000u);  // the simulated temperature's first value
    EXPECT_GE(static_cast<int64_t>(timestamp), before);
    EXPECT_EQ(option.payloads[0][1], 27);
    // All on one thread that is not the caller's.
    std::lock_guard<std::mutex> lock2(entity.mutex);
    ASSERT_EQ(option.threads.size(), 1u);
    EXPECT_NE(*option.threads.begin(), std::this_thread::get_id());
    EXPECT_EQ(entity.threads, option.threads);
    // Every type reached the entity's callback, the name as its two packets.
    std::multiset<uint8_t> options;
    for (const auto& payload : entity.payloads) options.insert(payload[1]);
    EXPECT_EQ(options, (std::multiset<uint8_t>{4, 12, 21, 22, 27, 32, 32, 41}));

    // Every sample made its concrete entry, sub-indices included; the byte transfer made none.
    const struct {
        uint8_t option, subIndex;
        uint32_t value;
    } values[] = {{4, 0, 1}, {12, 0, 5000}, {27, 0, 25000}, {41, 1, 0}, {21, 2, 300}, {22, 3, 100000}};
    for (const auto& v : values) {
        EXPECT_EQ(link->getStreamValue(kModule, kSys, v.option, 0, v.subIndex, &value), aErrNone)
            << int(v.option);
        EXPECT_EQ(value, v.value) << int(v.option);
    }
    EXPECT_EQ(link->getStreamValue(kModule, kSys, 32, 0, 0, &value), aErrNotFound);
    Link::StreamStatusEntry entries[10];
    size_t count = 0;
    ASSERT_EQ(link->getStreamStatus(kModule, kSys, kAny, 0, kAny, entries, 10, &count), aErrNone);
    EXPECT_EQ(count, 6u);
}

TEST_P(LinkStreams, ValuesAreFreshThenStale) {
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kModule, kSys, 27, 0, 0, &value), aErrNotFound);
    ASSERT_EQ(link->enableStream(kModule, kSys, 27, 0, true), aErrNone);
    for (uint32_t expected : {25000u, 25001u}) {
        ASSERT_EQ(device.streams->Emit(kSys, 27, 0), 1u);
        aErr first = aErrNotFound;
        ASSERT_TRUE(sWaitFor([&] {
            first = link->getStreamValue(kModule, kSys, 27, 0, 0, &value);
            return first == aErrNone || value == expected;
        }));
        EXPECT_EQ(first, aErrNone);
        EXPECT_EQ(value, expected);
        value = 0;
        EXPECT_EQ(link->getStreamValue(kModule, kSys, 27, 0, 0, &value), aErrStreamStale);
        EXPECT_EQ(value, expected);
    }
    EXPECT_EQ(link->getStreamValue(kModule, kSys, 27, 0, 0, nullptr), aErrParam);
}

TEST_P(LinkStreams, UnsubscribingTheLastKeyRemovesFilterAndWorker) {
    const size_t threadsBefore = sThreadCount();
    // A wildcard subscription makes concrete entries; its unsubscription takes them along.
    ASSERT_EQ(link->enableStream(kModule, kSys, kAny, 0, true), aErrNone);
    EXPECT_EQ(sThreadCount(), threadsBefore + 1);
    ASSERT_EQ(device.streams->Emit(kSys, 12, 0), 1u);
    ASSERT_EQ(device.streams->Emit(kSys, 4, 0), 1u);
    ASSERT_TRUE(sWaitFor([&] {
        return link->filterActiveStreamKeys(kModule, kSys, kAny, 0, kAny, true).size() == 3;
    }));
    ASSERT_EQ(link->enableStream(kModule, kSys, kAny, 0, false), aErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
    EXPECT_TRUE(device.streams->Subscriptions().empty());
    EXPECT_TRUE(sThreadCountSettlesAt(threadsBefore));

    // Two options: the first off leaves the other, with filter and worker.
    Seen seen;
    ASSERT_EQ(link->registerStreamCallback(kModule, kSys, 27, 0, true, Seen::Record, &seen),
              aErrNone);
    ASSERT_EQ(link->enableStream(kModule, kSys, 12, 0, true), aErrNone);
    ASSERT_EQ(link->enableStream(kModule, kSys, 12, 0, false), aErrNone);
    EXPECT_EQ(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true),
              std::vector<uint64_t>{Link::createStreamKey(kModule, kSys, 27, 0, kAny)});
    EXPECT_EQ(device.streams->Subscriptions(), std::set<uint32_t>{0x02031B00u});
    EXPECT_EQ(sThreadCount(), threadsBefore + 1);
    ASSERT_EQ(device.streams->Emit(kSys, 27, 0), 1u);
    ASSERT_TRUE(sWaitFor([&] { return seen.count == 1; }));

    ASSERT_EQ(link->registerStreamCallback(kModule, kSys, 27, 0, false, {}, nullptr), aErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
    EXPECT_TRUE(sThreadCountSettlesAt(threadsBefore)) << "the worker is still running";
    // Without the filter a stream packet reaches the incoming queue again.
    ASSERT_EQ(device.streams->Emit(kSys, 27, 0, true), 1u);
    const uint8_t match[] = {kSys, 27, 0x40};
    uint8_t length = sizeof match;
    uint8_t data[28];
    EXPECT_EQ(link->receivePacket(kModule, match, &length, data), aErrNone);
    EXPECT_EQ(length, 17);
    EXPECT_EQ(seen.count, 1u);
}

// Disconnecting takes the subscriptions along (filter, table and worker): the engine link may be
// shared with another holder, whose packets a subscriber that has gone must not go on taking.
TEST_P(LinkStreams, DisconnectDropsTheSubscriptionsAndLeavesASharedLinkToItsOtherHolder) {
    const size_t threadsBefore = sThreadCount();
    Seen seen;
    ASSERT_EQ(link->registerStreamCallback(kModule, kSys, 27, 0, true, Seen::Record, &seen),
              aErrNone);
    linkSpec spec{};
    ASSERT_EQ(link->getLinkSpecifier(&spec), aErrNone);
    auto other = std::make_unique<Link>(spec, "Other");
    ASSERT_EQ(other->setConfig(Direct()), aErrNone);
    ASSERT_EQ(other->connect(), aErrNone);
    ASSERT_EQ(aLinkRegistry_Count(), 1u) << "both hold the same engine link";

    EXPECT_EQ(link->disconnect(), aErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kModule, kSys, 27, 0, 0, &value), aErrNotFound);
    EXPECT_TRUE(sThreadCountSettlesAt(threadsBefore)) << "the worker is still running";

    ASSERT_EQ(device.streams->Emit(kSys, 27, 0, true), 1u);
    const uint8_t match[] = {kSys, 27, 0x40};
    uint8_t length = sizeof match;
    uint8_t data[28];
    EXPECT_EQ(other->receivePacket(kModule, match, &length, data), aErrNone)
        << "the sample reaches the link's remaining holder";
    EXPECT_EQ(seen.count, 0u);
    other.reset();
}

TEST_P(LinkStreams, RequestsKeepWorkingWhileTheModuleStreamsAtFullRate) {
    // The subscription outlives this body (the fixture ends the link), and the worker may still
    // be delivering the ring's backlog then: the counter is shared with the callback, not on the
    // stack.
    auto samples = std::make_shared<std::atomic<size_t>>(0);
    auto count = [samples](const aPacket*, void*) -> uint8_t {
        samples->fetch_add(1);
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(kModule, kSys, kAny, 0, true, count, nullptr),
              aErrNone);
    device.streams->SetRate(kFullRate[static_cast<int>(GetParam())]);
    ASSERT_TRUE(sWaitFor([&] { return samples->load() > 200; }));
    const size_t before = samples->load();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(Exchange()) << "exchange " << i;
    // The worker delivers when it is next scheduled, which on a busy machine may be after the
    // exchanges; a stalled stream never delivers again.
    EXPECT_TRUE(sWaitFor([&] { return samples->load() > before; }))
        << "the stream stalled during the exchanges";
    // None of the stream packets went to the incoming queue: a wait for one finds none.
    device.streams->SetRate(0);
    ASSERT_TRUE(device.module->WaitIdle(5s));
    const uint8_t match[] = {kSys, 27, 0x40};
    uint8_t length = sizeof match;
    uint8_t data[28];
    EXPECT_EQ(link->receivePacket(kModule, match, &length, data), aErrTimeout);
}

TEST_P(LinkStreams, DestroyingTheLinkWithLiveSubscriptionsIsClean) {
    const size_t threadsBefore = sThreadCount();
    Seen seen;
    ASSERT_EQ(link->registerStreamCallback(kModule, kSys, kAny, 0, true, Seen::Record, &seen),
              aErrNone);
    ASSERT_EQ(link->enableStream(kModule, kSys, 27, 0, true), aErrNone);
    device.streams->SetRate(20000);
    ASSERT_TRUE(sWaitFor([&] { return seen.count > 200; }));
    link.reset();  // while packets arrive and callbacks run
    EXPECT_TRUE(sWaitFor([&] { return sThreadCount() < threadsBefore; }, 1s))
        << "the worker or the engine's threads remain";
    device.streams->SetRate(0);
}

TEST_P(LinkStreams, ASlowCallbackOnlyFillsTheRing) {
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    std::atomic<int> calls{0};
    std::atomic<uint32_t> lastValue{0};
    auto blocked = [&](const aPacket* packet, void*) -> uint8_t {
        calls.fetch_add(1);
        std::lock_guard<std::mutex> wait(gate);  // the first call waits for the test
        uint32_t value = 0;
        if (Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone)
            lastValue.store(value);
        return 0;
    };
    // The link threads already run: switch tracing on the way a program may, atomically. The
    // trace is captured with the rest of standard output, a failure's report included, so the
    // checks come after the capture ends.
    aDefs_SetTrace(true, aDEBUG_LINK);
    ::testing::internal::CaptureStdout();
    const aErr registered =
        link->registerStreamCallback(kModule, kSys, 27, 0, true, blocked, nullptr);
    for (int i = 0; i < 700 && registered == aErrNone; ++i) device.streams->Emit(kSys, 27, 0);
    const bool moduleIdle = device.module->WaitIdle(5s);
    // The input thread still reads while the first call is held: a reply arrives and the table
    // keeps the latest value. An exchange held up by the callback would wait for good (the test
    // keeps the callback waiting throughout) and time out; the bound, under that reply time-out,
    // catches an input thread that is slowed by the full ring, not only stopped.
    const auto start = Clock::now();
    const bool exchanged = Exchange();
    const long exchangeMs = ElapsedMs(start);
    uint32_t value = 0;
    const bool latestKept = sWaitFor([&] {
        link->getStreamValue(kModule, kSys, 27, 0, 0, &value);
        return value == 25000u + 699u;
    });
    // The worker makes the first call when it is next scheduled; while held, no second follows.
    sWaitFor([&] { return calls.load() >= 1; });
    const int callsWhileHeld = calls.load();
    held.unlock();
    // The ring held 499 while the first call waited (one more if the worker took the first
    // before the ring filled); the rest were dropped and counted. Once the ring has room, one
    // more sample goes in behind them: when its call has run, so have all the queued ones.
    const bool drained = sWaitFor([&] { return calls.load() >= 499; }) &&
                         device.streams->Emit(kSys, 27, 0) == 1 &&
                         sWaitFor([&] { return lastValue.load() == 25000u + 700u; });
    const int delivered = calls.load() - 1;
    link.reset();
    const std::string trace = ::testing::internal::GetCapturedStdout();
    aDefs_SetTrace(false, 0);

    ASSERT_EQ(registered, aErrNone);
    ASSERT_TRUE(moduleIdle);
    EXPECT_TRUE(exchanged);
    EXPECT_LT(exchangeMs, 900);
    EXPECT_TRUE(latestKept) << value;
    EXPECT_EQ(callsWhileHeld, 1);
    ASSERT_TRUE(drained) << calls.load() << " calls, last value " << lastValue.load();
    EXPECT_GE(delivered, 499);
    EXPECT_LE(delivered, 500);
    EXPECT_THAT(trace, HasSubstr("stream callback queue full, 1 dropped"));
    EXPECT_THAT(trace, HasSubstr(std::to_string(700 - delivered) +
                                 " stream notifications dropped in all"));
}

TEST_P(LinkStreams, RefusalsAndSilenceLeaveNoSubscription) {
    const size_t threadsBefore = sThreadCount();
    const struct {
        const char* name;
        aErr moduleError;
        bool silent;
        aErr expected;
    } cases[] = {{"refused", aErrBusy, false, aErrBusy},
                 {"silent", aErrNone, true, aErrTimeout}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device.streams->SetError(c.moduleError);
        device.streams->SetSilent(c.silent);
        EXPECT_EQ(link->enableStream(kModule, kSys, 27, 0, true), c.expected);
        EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
        EXPECT_TRUE(sThreadCountSettlesAt(threadsBefore));
        uint8_t status = 9;
        EXPECT_EQ(link->isLinkStreaming(kModule, &status), c.expected);
    }
    device.streams->SetError(aErrNone);
    device.streams->SetSilent(false);
    EXPECT_EQ(link->enableStream(3, kSys, 27, 0, true), aErrParam);
    EXPECT_EQ(link->enableStream(255, kSys, 27, 0, true), aErrParam);
    Link::StreamStatusEntry entries[2];
    size_t count = 0;
    EXPECT_EQ(link->getStreamStatus(kModule, kSys, kAny, 0, kAny, nullptr, 2, &count), aErrParam);
    EXPECT_EQ(link->getStreamStatus(kModule, kSys, kAny, 0, kAny, entries, 0, &count), aErrParam);
    EXPECT_EQ(link->getStreamStatus(kModule, kSys, kAny, 0, kAny, entries, 2, nullptr), aErrParam);
    link->disconnect();
    EXPECT_EQ(link->getStreamStatus(kModule, kSys, kAny, 0, kAny, entries, 2, &count),
              aErrConnection);
    EXPECT_EQ(link->enableStream(kModule, kSys, 27, 0, true), aErrConnection);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkStreams, ::testing::Values(Transport::Pipe, Transport::Tcp),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::Pipe ? "Pipe" : "Tcp";
                         });

}  // namespace
