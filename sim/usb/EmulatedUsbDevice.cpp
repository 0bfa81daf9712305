/*
 * Emulates one USB device on an emulated bus through umockdev. Each Plug makes a fresh UsbfsNode
 * at /dev/bus/usb/BBB/AAA whose ioctl handler serves the node's clients: it answers standard
 * control requests from the descriptors, passes bulk OUT data to the behaviour, and holds bulk IN
 * transfers until QueueBulkIn supplies bytes, which fill them at reap time. An optional kernel
 * node reads and writes the same queues through NodeBackend. mutex_ guards the queues, halts,
 * injected failures and node state, while structureMutex_ keeps Plug, Unplug and Shutdown from
 * overlapping. An unplugged node stays in nodes_ so its clients can still reap, and it is freed at
 * a later Plug once it is abandoned.
 */
#include "EmulatedUsbDevice.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>

#include "EmulatedUsbBus.h"
#include "KernelNode.h"
#include "UsbTestbed.h"

namespace sim::usb {

namespace {

// A control URB's buffer starts with the 8-byte setup packet, and any data stage follows it; Reap
// writes replies after these bytes.
constexpr size_t kSetupSize = 8;
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kGetConfiguration = 8;
// bmRequestType for an IN request of the standard type to the device recipient; any other type,
// such as a class or interface request, is stalled.
constexpr uint8_t kStandardDeviceToHost = 0x80;
// GETDRIVER reports this name for the link interface, but only when config_.kernelNode is set.
constexpr char kKernelDriverName[] = "tessaline";

// 0 for the bulk OUT endpoint, 1 for the bulk IN endpoint, -1 for any other.
int sEndpointIndex(unsigned endpoint) {
    // The index selects an entry of halted_ and tells IN (1) from OUT (0) in SubmitBulk and
    // FillOldestIn.
    if (endpoint == kBulkOutEndpoint) return 0;
    if (endpoint == kBulkInEndpoint) return 1;
    return -1;
}

std::string sDevNode(uint8_t bus, uint8_t address) {
    // The longest result, "/dev/bus/usb/" plus two three-digit fields, is 20 characters plus the
    // terminator; for example bus 5, address 12 gives /dev/bus/usb/005/012.
    char path[40];
    std::snprintf(path, sizeof(path), "/dev/bus/usb/%03u/%03u", bus, address);
    return path;
}

// The answer of a standard control request with a data stage towards the host; nothing for a
// request the device does not support, which it answers with a stall.
std::optional<std::vector<uint8_t>> sControlAnswer(const UsbDeviceConfig& config,
                                                   const uint8_t* setup) {
    const uint8_t requestType = setup[0], request = setup[1];
    // wValue is little-endian in setup bytes 2 and 3; for GET_DESCRIPTOR its high byte is the
    // descriptor type and its low byte the index, so bytes 00 01 select type 1, index 0.
    const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    if (requestType != kStandardDeviceToHost) return std::nullopt;
    switch (request) {
        case kGetDescriptor:
            return DescriptorFor(config, static_cast<uint8_t>(value >> 8),
                                 static_cast<uint8_t>(value & 0xFF));
        case kGetStatus:
            // GET_STATUS answers two bytes with every status bit clear.
            return std::vector<uint8_t>{0, 0};
        case kGetConfiguration:
            return std::vector<uint8_t>{kConfigurationValue};
        default:
            return std::nullopt;
    }
}

}  // namespace

// The usbfs node of one plug of the device: /dev/bus/usb/BBB/AAA and its clients. All state is
// guarded by the device's mutex; the client's URB memory is touched only on the worker thread.
class EmulatedUsbDevice::UsbfsNode {
  public:
    UsbfsNode(EmulatedUsbDevice& device, uint8_t address)
        : device_(device),
          address_(address),
          devnode_(sDevNode(device.busNumber_, address)),
          fifo_(device.testbed_.NodeFile(devnode_)) {
        fifo_.SetFilled(true);  // nothing to reap yet
        // The signals carry `this` as user data, so the destructor must detach the handler before
        // the node goes away.
        handler_ = umockdev_ioctl_base_new();
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbfsNode::sOnIoctl), this);
        g_signal_connect(handler_, "client-connected", G_CALLBACK(&UsbfsNode::sOnConnected), this);
        device_.testbed_.AttachHandler(devnode_, handler_);
        handlerAttached_ = true;
    }

    // Detaching first stops further callbacks into this node; then the references taken in
    // ClientState are dropped.
    ~UsbfsNode() {
        DetachHandler();
        g_object_unref(handler_);
        for (auto& [key, client] : clients_) g_object_unref(key);
    }

    uint8_t Address() const { return address_; }

    // Idempotent, because both Shutdown and the destructor call it.
    void DetachHandler() {
        if (!handlerAttached_) return;
        device_.testbed_.DetachHandler(devnode_);
        handlerAttached_ = false;
    }

    // The device left the bus: transfers in flight end with "device gone". Requires the mutex.
    void Unplug() {
        // Each held IN transfer moves to done with -ESHUTDOWN instead of vanishing, so clients can
        // still reap it after the disconnect; Dispatch lets reap and discard through on an
        // unplugged node for this reason.
        plugged_ = false;
        claimedBy_ = nullptr;
        for (auto& [key, client] : clients_)
            while (!client.pending.empty()) Complete(client, TakeFront(client.pending), -ESHUTDOWN);
        fifo_.Unlink();
        UpdateReadiness();
    }

    // Pending transfers on a stalled endpoint fail. Requires the mutex.
    void FailPendingOn(int endpointIndex, int status) {
        for (auto& [key, client] : clients_) {
            // Unaffected transfers are rebuilt into `keep` in their old order, so later fills
            // still go oldest first.
            std::deque<std::unique_ptr<Urb>> keep;
            while (!client.pending.empty()) {
                std::unique_ptr<Urb> urb = TakeFront(client.pending);
                if (sEndpointIndex(urb->endpoint) == endpointIndex)
                    Complete(client, std::move(urb), status);
                else
                    keep.push_back(std::move(urb));
            }
            client.pending = std::move(keep);
        }
        UpdateReadiness();
    }

    // Pending transfers use up injected failures, oldest first. Requires the mutex.
    void FailPendingTransfers() {
        // Clients are visited in map (pointer) order; whatever count is left after the pending
        // transfers are used up then fails the next bulk submissions in SubmitBulk.
        for (auto& [key, client] : clients_)
            while (device_.failuresLeft_ > 0 && !client.pending.empty()) {
                --device_.failuresLeft_;
                Complete(client, TakeFront(client.pending), -device_.failureError_);
            }
        UpdateReadiness();
    }

    // Requires the mutex.
    void UpdateReadiness() { fifo_.SetFilled(!Reapable()); }

    // True once the device has left through this node and no client holds it open any more:
    // nothing can reach it again. Requires the mutex.
    bool Abandoned() {
        // Checking connection state first means a closed client no longer keeps an unplugged node
        // alive.
        ForgetClosedClients();
        return !plugged_ && clients_.empty();
    }

  private:
    struct Urb {
        // The client memory that these references point at is written only in Reap, when the
        // transfer's result goes back to the host.
        DataRef urb;     // the client's struct usbdevfs_urb
        DataRef buffer;  // its data buffer; null for a zero-length transfer
        unsigned long clientAddress = 0;
        uint8_t type = 0;
        uint8_t endpoint = 0;
        size_t bufferLength = 0;
        int status = 0;
        // A control reply holds only the data stage; Reap writes it after the setup bytes.
        size_t actualLength = 0;     // bytes moved: the OUT data taken, or the reply's size
        std::vector<uint8_t> reply;  // written into the buffer at reap time
    };
    struct Client {
        // Only bulk IN transfers wait here; OUT and control transfers complete as soon as they are
        // submitted.
        std::deque<std::unique_ptr<Urb>> pending;  // bulk IN transfers waiting for data
        std::deque<std::unique_ptr<Urb>> done;     // complete, in completion order
    };
    // What to answer once the mutex is released: the result, bytes for the behaviour, and the
    // references that must live until the request is completed.
    struct Outcome {
        // A default Outcome means success with result 0; Failed sets result -1 and an errno.
        long result = 0;
        int error = 0;
        std::vector<uint8_t> delivered;
        // The reaped Urb keeps its references to client memory alive until
        // umockdev_ioctl_client_complete has run outside the mutex.
        std::unique_ptr<Urb> reaped;
        DataRef slot;
    };

    static Outcome Failed(int error) {
        Outcome out;
        out.result = -1;
        out.error = error;
        return out;
    }

    static std::unique_ptr<Urb> TakeFront(std::deque<std::unique_ptr<Urb>>& from) {
        std::unique_ptr<Urb> urb = std::move(from.front());
        from.pop_front();
        return urb;
    }

    // A failed transfer drops any reply, so Reap copies nothing and reports an actual_length of 0.
    static void Complete(Client& client, std::unique_ptr<Urb> urb, int status) {
        urb->status = status;
        if (status != 0) {
            urb->reply.clear();
            urb->actualLength = 0;
        }
        client.done.push_back(std::move(urb));
    }

    static gboolean sOnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<UsbfsNode*>(self)->HandleIoctl(client);
        // The node handles every ioctl on its path, including unknown ones, which Dispatch answers
        // with ENOTTY.
        return TRUE;
    }

    // A client is known from the moment it opens the node, so that a node is never let go
    // while a client that has not sent a request yet still holds it.
    static void sOnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* node = static_cast<UsbfsNode*>(self);
        std::lock_guard<std::mutex> lock(node->device_.mutex_);
        node->ClientState(client);
    }

    // umockdev does not announce that a client closed its descriptor; its "connected" state
    // tells. A closed client's transfers and claim go; the node holds a reference to each
    // client so that the check never touches a freed one. Requires the mutex.
    void ForgetClosedClients() {
        // Erasing a client also drops its pending and completed transfers, and frees the interface
        // if that client held it.
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (umockdev_ioctl_client_get_connected(it->first)) {
                ++it;
                continue;
            }
            if (claimedBy_ == it->first) claimedBy_ = nullptr;
            g_object_unref(it->first);
            it = clients_.erase(it);
        }
    }

    Client& ClientState(UMockdevIoctlClient* key) {
        auto it = clients_.find(key);
        // The reference taken here is released either in ForgetClosedClients or in the destructor.
        if (it == clients_.end())
            it = clients_.emplace(static_cast<UMockdevIoctlClient*>(g_object_ref(key)), Client{})
                     .first;
        return it->second;
    }

    // Dispatch runs under mutex_, but the behaviour is called only after the lock is released,
    // because it may answer by calling QueueBulkIn, which takes the same non-recursive mutex.
    void HandleIoctl(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        Outcome out;
        {
            std::lock_guard<std::mutex> lock(device_.mutex_);
            out = Dispatch(client, request, arg);
            UpdateReadiness();
        }
        // The behaviour sees the bytes before the host learns that the transfer is done.
        if (!out.delivered.empty()) device_.DeliverOut(out.delivered.data(), out.delivered.size());
        umockdev_ioctl_client_complete(client, out.result, out.error);
    }

    Outcome Dispatch(UMockdevIoctlClient* key, unsigned long request, UMockdevIoctlData* arg) {
        // Every ioctl first prunes closed clients, so a closed client's claim never blocks a new
        // one.
        ForgetClosedClients();
        Client& client = ClientState(key);
        if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB)
            return Reap(client, arg);
        if (request == USBDEVFS_DISCARDURB) return Discard(client, arg);
        // Apart from reap and discard, any request on an unplugged node fails with ENODEV.
        if (!plugged_) return Failed(ENODEV);
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES:
                return Capabilities(arg);
            case USBDEVFS_CLAIMINTERFACE:
                return Claim(key, arg);
            case USBDEVFS_RELEASEINTERFACE:
                return Release(key, arg);
            case USBDEVFS_CLEAR_HALT:
                return ClearHalt(key, arg);
            case USBDEVFS_GETDRIVER:
                return Driver(arg);
            case USBDEVFS_SUBMITURB:
                return Submit(key, client, arg);
            default:
                return Failed(ENOTTY);
        }
    }

    static Outcome Capabilities(UMockdevIoctlData* arg) {
        DataRef caps = Resolve(arg, 0, sizeof(uint32_t));
        if (!caps) return Failed(EFAULT);
        // REAP_AFTER_DISCONNECT matches Dispatch, which still serves reaps on an unplugged node.
        const uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                               USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_ZERO_PACKET |
                               USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(caps->data, &value, sizeof(value));
        return {};
    }

    static bool ReadUnsigned(UMockdevIoctlData* arg, unsigned& value) {
        DataRef data = Resolve(arg, 0, sizeof(unsigned));
        if (!data) return false;
        std::memcpy(&value, data->data, sizeof(value));
        return true;
    }

    // The interface of a bulk endpoint is claimed implicitly on first use, as usbfs does; a
    // busy interface (another client, a kernel driver, or busy on purpose) refuses.
    int ClaimFor(UMockdevIoctlClient* key) {
        // A second claim by the owner succeeds; a claim is freed by Release, by Unplug, or when
        // the owner closes. With a kernel node the interface counts as bound to a driver, so usbfs
        // claims always fail.
        if (claimedBy_ == key) return 0;
        if (device_.busy_ || device_.config_.kernelNode || claimedBy_ != nullptr) return EBUSY;
        claimedBy_ = key;
        return 0;
    }

    Outcome Claim(UMockdevIoctlClient* key, UMockdevIoctlData* arg) {
        unsigned interface = 0;
        if (!ReadUnsigned(arg, interface)) return Failed(EFAULT);
        // The device has a single interface, the link interface.
        if (interface != kLinkInterfaceNumber) return Failed(ENOENT);
        if (int error = ClaimFor(key)) return Failed(error);
        return {};
    }

    Outcome Release(UMockdevIoctlClient* key, UMockdevIoctlData* arg) {
        unsigned interface = 0;
        if (!ReadUnsigned(arg, interface)) return Failed(EFAULT);
        if (interface != kLinkInterfaceNumber || claimedBy_ != key) return Failed(EINVAL);
        claimedBy_ = nullptr;
        return {};
    }

    Outcome ClearHalt(UMockdevIoctlClient* key, UMockdevIoctlData* arg) {
        unsigned endpoint = 0;
        if (!ReadUnsigned(arg, endpoint)) return Failed(EFAULT);
        const int index = sEndpointIndex(endpoint);
        // Control endpoints (endpoint bits 0, such as 0x00 or 0x80) are accepted with nothing to
        // clear; any other unknown endpoint, such as 0x83, fails with ENOENT.
        if (index < 0) return (endpoint & 0x7F) == 0 ? Outcome{} : Failed(ENOENT);
        if (int error = ClaimFor(key)) return Failed(error);
        // A halt is device-wide, so clearing it requires the interface claim, just as a bulk
        // transfer does.
        device_.halted_[index] = false;
        ++device_.stats_.clearHalts;
        return {};
    }

    Outcome Driver(UMockdevIoctlData* arg) const {
        DataRef data = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
        if (!data) return Failed(EFAULT);
        auto* request = reinterpret_cast<usbdevfs_getdriver*>(data->data);
        // ENODATA reports that no driver is bound to the interface.
        if (!device_.config_.kernelNode || request->interface != kLinkInterfaceNumber)
            return Failed(ENODATA);
        std::snprintf(request->driver, sizeof(request->driver), "%s", kKernelDriverName);
        return {};
    }

    Outcome Submit(UMockdevIoctlClient* key, Client& client, UMockdevIoctlData* arg) {
        auto urb = std::make_unique<Urb>();
        // The urb struct has to be resolved before its buffer pointer can be followed into client
        // memory.
        urb->urb = Resolve(arg, 0, sizeof(usbdevfs_urb));
        if (!urb->urb) return Failed(EFAULT);
        const auto* request = reinterpret_cast<const usbdevfs_urb*>(urb->urb->data);
        if (request->buffer_length < 0) return Failed(EINVAL);
        urb->clientAddress = urb->urb->client_addr;
        urb->type = request->type;
        urb->endpoint = request->endpoint;
        urb->bufferLength = static_cast<size_t>(request->buffer_length);
        if (urb->bufferLength > 0) {
            // The buffer is resolved through the urb's buffer field, so the memory it points to
            // becomes reachable; a zero-length transfer keeps a null buffer.
            urb->buffer =
                Resolve(urb->urb.get(), offsetof(usbdevfs_urb, buffer), urb->bufferLength);
            if (!urb->buffer) return Failed(EFAULT);
        }
        // The counter grows before the type is checked, so a submission of an unsupported type is
        // still counted.
        ++device_.stats_.submits;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) return SubmitControl(client, std::move(urb));
        if (urb->type == USBDEVFS_URB_TYPE_BULK) return SubmitBulk(key, client, std::move(urb));
        return Failed(EINVAL);
    }

    Outcome SubmitControl(Client& client, std::unique_ptr<Urb> urb) {
        if ((urb->endpoint & 0x7F) != 0) return Failed(ENOENT);
        if (urb->bufferLength < kSetupSize) return Failed(EINVAL);
        const uint8_t* setup = urb->buffer->data;
        // wLength sits in setup bytes 6 and 7, little-endian.
        const size_t requested = static_cast<size_t>(setup[6] | setup[7] << 8);
        std::optional<std::vector<uint8_t>> answer = sControlAnswer(device_.config_, setup);
        if (!answer) {
            // An unsupported request is a stall, reported as -EPIPE when the transfer is reaped;
            // the submit ioctl itself succeeds.
            Complete(client, std::move(urb), -EPIPE);
            return {};
        }
        // For example, an 18-byte answer with wLength 64 and 255 bytes of room keeps all 18 bytes;
        // with wLength 9 it keeps 9.
        answer->resize(std::min({answer->size(), requested, urb->bufferLength - kSetupSize}));
        urb->reply = std::move(*answer);
        urb->actualLength = urb->reply.size();
        Complete(client, std::move(urb), 0);
        return {};
    }

    Outcome SubmitBulk(UMockdevIoctlClient* key, Client& client, std::unique_ptr<Urb> urb) {
        const int index = sEndpointIndex(urb->endpoint);
        if (index < 0) return Failed(ENOENT);
        // The checks run in order: endpoint, then implicit claim, then halt, then injected
        // failure, and only then direction.
        if (int error = ClaimFor(key)) return Failed(error);
        if (device_.halted_[index]) {
            Complete(client, std::move(urb), -EPIPE);
            return {};
        }
        if (device_.failuresLeft_ > 0) {
            --device_.failuresLeft_;
            Complete(client, std::move(urb), -device_.failureError_);
            return {};
        }
        if (index == 1) {
            client.pending.push_back(std::move(urb));
            return {};
        }
        Outcome out;
        // A zero-length OUT transfer records a size of 0 in outSizes_, but the behaviour never
        // sees it.
        if (urb->buffer)
            out.delivered.assign(urb->buffer->data, urb->buffer->data + urb->bufferLength);
        device_.outSizes_.push_back(urb->bufferLength);
        urb->actualLength = urb->bufferLength;
        Complete(client, std::move(urb), 0);
        return out;
    }

    // Data the device holds goes into the oldest pending IN transfer only now, at reap time.
    void FillOldestIn(Client& client) {
        // Only one transfer is filled per reap; a stalled IN endpoint or an empty queue leaves it
        // waiting.
        if (!plugged_ || client.pending.empty() || device_.halted_[1]) return;
        Urb& urb = *client.pending.front();
        // For example, with 100 bytes queued and a 64-byte transfer, 64 bytes go out and 36 stay
        // queued for the next IN transfer.
        if (!device_.TakeInBytes(urb.bufferLength, urb.reply)) return;
        urb.actualLength = urb.reply.size();
        Complete(client, TakeFront(client.pending), 0);
    }

    Outcome Reap(Client& client, UMockdevIoctlData* arg) {
        // Every reap attempt is counted, including the ones that fail with EAGAIN.
        ++device_.stats_.reaps;
        FillOldestIn(client);
        // Both reap variants answer at once and never block: EAGAIN while plugged, and ENODEV once
        // the device is gone and nothing is left.
        if (client.done.empty()) return Failed(plugged_ ? EAGAIN : ENODEV);
        Outcome out;
        out.slot = Resolve(arg, 0, sizeof(void*));
        if (!out.slot) return Failed(EFAULT);
        out.reaped = TakeFront(client.done);
        Urb& urb = *out.reaped;
        auto* request = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
        request->status = urb.status;
        request->actual_length = static_cast<int>(urb.actualLength);
        const size_t offset = urb.type == USBDEVFS_URB_TYPE_CONTROL ? kSetupSize : 0;
        if (!urb.reply.empty())
            std::memcpy(urb.buffer->data + offset, urb.reply.data(), urb.reply.size());
        // The slot receives the client's own urb pointer, the value usbfs returns from a reap.
        umockdev_ioctl_data_set_ptr(out.slot.get(), 0, urb.urb.get());
        return out;
    }

    Outcome Discard(Client& client, UMockdevIoctlData* arg) {
        unsigned long address = 0;
        // The ioctl argument itself is the client's urb address; no more than its length is read
        // from it.
        std::memcpy(&address, arg->data,
                    std::min(sizeof(address), static_cast<size_t>(arg->data_len)));
        // Only held IN transfers can be discarded; a completed or unknown transfer fails with
        // EINVAL, and a discarded one still has to be reaped, with -ENOENT.
        for (auto it = client.pending.begin(); it != client.pending.end(); ++it) {
            if ((*it)->clientAddress != address) continue;
            std::unique_ptr<Urb> urb = std::move(*it);
            client.pending.erase(it);
            Complete(client, std::move(urb), -ENOENT);
            ++device_.stats_.discards;
            return {};
        }
        return Failed(EINVAL);
    }

    bool Reapable() const {
        // A waiting IN transfer counts as reapable while data is queued, because the next reap's
        // FillOldestIn will complete it.
        const bool inData = plugged_ && !device_.bulkIn_.empty() && !device_.halted_[1];
        for (const auto& [key, client] : clients_) {
            if (!client.done.empty()) return true;
            if (inData && !client.pending.empty()) return true;
        }
        return false;
    }

    EmulatedUsbDevice& device_;
    const uint8_t address_;
    const std::string devnode_;
    FifoNode fifo_;
    UMockdevIoctlBase* handler_ = nullptr;
    bool handlerAttached_ = false;
    // Once false, it never becomes true again; every plug gets a new node.
    bool plugged_ = true;
    std::map<UMockdevIoctlClient*, Client> clients_;
    UMockdevIoctlClient* claimedBy_ = nullptr;
};

// The data path of the kernel node, on the same queues as the USB path.
class EmulatedUsbDevice::NodeBackend final : public KernelNodeBackend {
  public:
    explicit NodeBackend(EmulatedUsbDevice& device) : device_(device) {}

    // Shares bulkIn_ with the usbfs path, so a byte taken here never reaches an IN transfer; an
    // empty queue returns EFAULT.
    int TakeByte(uint8_t& byte) override {
        std::lock_guard<std::mutex> lock(device_.mutex_);
        if (!device_.live_) return ENODEV;
        if (device_.bulkIn_.empty()) return EFAULT;
        byte = device_.bulkIn_.front();
        device_.bulkIn_.pop_front();
        return 0;
    }

    // As with usbfs OUT, the size is recorded under the mutex and the data is delivered outside
    // it; a zero-length block is only recorded.
    int PutBlock(const uint8_t* data, size_t length) override {
        {
            std::lock_guard<std::mutex> lock(device_.mutex_);
            if (!device_.live_) return ENODEV;
            device_.outSizes_.push_back(length);
        }
        if (length > 0) device_.DeliverOut(data, length);
        return 0;
    }

  private:
    EmulatedUsbDevice& device_;
};

// devpath_ comes from the bus and port numbers; for example, bus 1, port 3 ends in "/usb1/1-3".
// createdSerial_ is kept as the fallback for serials given at plug time.
EmulatedUsbDevice::EmulatedUsbDevice(EmulatedUsbBus& bus, UsbTestbed& testbed, uint8_t busNumber,
                                     int port, UsbDeviceConfig config,
                                     std::shared_ptr<UsbDeviceBehaviour> behaviour)
    : bus_(bus),
      testbed_(testbed),
      busNumber_(busNumber),
      config_(std::move(config)),
      createdSerial_(config_.serial),
      devpath_("/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(busNumber) + "/" +
               std::to_string(busNumber) + "-" + std::to_string(port)),
      kernelNodePath_(config_.kernelNode ? sim::usb::KernelNodePath(config_.serial) : ""),
      behaviour_(std::move(behaviour)) {
    if (config_.kernelNode) {
        nodeBackend_ = std::make_unique<NodeBackend>(*this);
        // The kernel node is created here but becomes visible only in Plug.
        kernelNode_ = std::make_unique<KernelNode>(testbed_, kernelNodePath_, *nodeBackend_);
    }
}

EmulatedUsbDevice::~EmulatedUsbDevice() {
    Shutdown();
}

uint8_t EmulatedUsbDevice::Address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unplugged device reports address 0.
    return live_ ? live_->Address() : 0;
}

void EmulatedUsbDevice::QueueBulkIn(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes queued while unplugged are dropped; otherwise readiness is updated so a client waiting
    // on the node sees data arrive.
    if (!live_) return;
    bulkIn_.insert(bulkIn_.end(), bytes.begin(), bytes.end());
    live_->UpdateReadiness();
}

void EmulatedUsbDevice::Restart(std::chrono::milliseconds downtime) {
    // Both steps go through the bus's scheduler rather than running on the caller's thread.
    bus_.Schedule(std::chrono::milliseconds(0), [this] { Unplug(); });
    bus_.Schedule(downtime, [this] { Plug(); });
}

void EmulatedUsbDevice::Plug() {
    std::lock_guard<std::mutex> structure(structureMutex_);
    // A repeat Plug does nothing; otherwise abandoned nodes are freed before the new node is made.
    if (IsPlugged()) return;
    ReleaseAbandonedNodes();
    // Each plug gets a new address, so clients of the previous node see a different path.
    const uint8_t address = bus_.AllocateAddress(busNumber_);
    auto node = std::make_unique<UsbfsNode>(*this, address);
    std::string serial = behaviour_->SerialAtPlug();
    // A serial from the behaviour that is empty or invalid falls back to the one the device was
    // created with.
    if (serial.empty() || !IsValidSerialText(serial)) serial = createdSerial_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_.serial = serial;
        // Halts and live_ are reset before the behaviour learns of the attach, so its QueueBulkIn
        // calls take effect; the sysfs entry appears last.
        halted_[0] = halted_[1] = false;
        live_ = node.get();
        nodes_.push_back(std::move(node));
    }
    if (kernelNode_) kernelNode_->Show();
    behaviour_->OnAttached(*this);
    testbed_.AddDevices(SysfsDescription(address));
}

void EmulatedUsbDevice::Unplug() {
    std::lock_guard<std::mutex> structure(structureMutex_);
    uint8_t address = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The node itself stays in nodes_ so its clients can reap the transfers that Unplug
        // failed.
        if (!live_) return;
        address = live_->Address();
        live_->Unplug();
        live_ = nullptr;
        // Clearing the queue keeps data from this plug out of the next one.
        bulkIn_.clear();
    }
    if (kernelNode_) kernelNode_->Hide();
    testbed_.RemoveDevice(devpath_);
    // The address is released only after the device has left sysfs.
    bus_.ReleaseAddress(busNumber_, address);
    behaviour_->OnDetached();
}

void EmulatedUsbDevice::ReleaseAbandonedNodes() {
    // Abandoned prunes closed clients and needs mutex_; the live node is never freed.
    std::vector<std::unique_ptr<UsbfsNode>> abandoned;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            if (it->get() != live_ && (*it)->Abandoned()) {
                abandoned.push_back(std::move(*it));
                it = nodes_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Detaching a node's handler closes its listening socket; its FIFO closes with it. Done
    // without the mutex, which umockdev's worker may be waiting for.
    abandoned.clear();
}

void EmulatedUsbDevice::SetBusy(bool busy) {
    // Affects only later claims; an existing claim stays.
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = busy;
}

void EmulatedUsbDevice::StallEndpoint(uint8_t endpoint) {
    const int index = sEndpointIndex(endpoint);
    // An unknown endpoint is ignored; a halt lasts until ClearHalt or the next Plug.
    if (index < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    halted_[index] = true;
    if (live_) live_->FailPendingOn(index, -EPIPE);
}

void EmulatedUsbDevice::FailNextTransfers(unsigned count, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier count; for example, a count of 3 with two held IN transfers fails both
    // of them and then the next bulk submission.
    failuresLeft_ = count;
    failureError_ = error;
    if (live_) live_->FailPendingTransfers();
}

std::vector<size_t> EmulatedUsbDevice::OutTransferSizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, like Stats and PendingInBytes.
    return outSizes_;
}

UsbDeviceStats EmulatedUsbDevice::Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

size_t EmulatedUsbDevice::PendingInBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bulkIn_.size();
}

void EmulatedUsbDevice::Shutdown() {
    // Detaches handlers without unplugging, so the nodes' state stays in place.
    std::lock_guard<std::mutex> structure(structureMutex_);
    for (auto& node : nodes_) node->DetachHandler();
    if (kernelNode_) kernelNode_->Detach();
}

void EmulatedUsbDevice::DeliverOut(const uint8_t* data, size_t length) {
    // Called without mutex_, both from HandleIoctl and from PutBlock.
    behaviour_->OnBulkOut(data, length);
}

bool EmulatedUsbDevice::TakeInBytes(size_t max, std::vector<uint8_t>& into) {
    // The caller holds mutex_. A false result, when the queue is empty or max is 0, leaves the IN
    // transfer waiting.
    const size_t count = std::min(max, bulkIn_.size());
    if (count == 0) return false;
    into.assign(bulkIn_.begin(), bulkIn_.begin() + static_cast<std::ptrdiff_t>(count));
    bulkIn_.erase(bulkIn_.begin(), bulkIn_.begin() + static_cast<std::ptrdiff_t>(count));
    return true;
}

// Builds umockdev's device record: P is the path, E lines are properties, A lines are attributes
// whose values end in an escaped newline as sysfs files do, and H holds the descriptors in hex.
std::string EmulatedUsbDevice::SysfsDescription(uint8_t address) const {
    char ids[160];
    std::snprintf(ids, sizeof(ids),
                  "E: BUSNUM=%03u\nE: DEVNUM=%03u\nE: PRODUCT=%x/%x/100\n"
                  "A: busnum=%u\\n\nA: devnum=%u\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n",
                  busNumber_, address, config_.vendorId, config_.productId, busNumber_, address,
                  config_.vendorId, config_.productId);
    return "P: " + devpath_ + "\n" +
           "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: TYPE=0/0/0\n" +
           "E: DEVNAME=" + sDevNode(busNumber_, address) + "\n" + ids +
           "A: speed=" + SysfsSpeed(config_.speed) + "\\n\n" +
           "A: bcdDevice=0100\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n" +
           "A: bNumInterfaces= 1\\n\nA: bDeviceClass=00\\n\nA: bMaxPacketSize0=64\\n\n" +
           "A: manufacturer=" + config_.manufacturer + "\\n\n" + "A: product=" + config_.product +
           "\\n\n" + "A: serial=" + config_.serial + "\\n\n" +
           "H: descriptors=" + HexString(DeviceDescriptor(config_)) +
           HexString(ConfigurationDescriptor(config_)) + "\n";
}

}  // namespace sim::usb
