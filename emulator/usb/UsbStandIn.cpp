// The board's USB face under umockdev (see UsbStandIn.h): sysfs and udev
// records of one device with its descriptors, and an ioctl handler that
// serves the usbfs requests of its node from a board backend.
#include <emulator/UsbStandIn.h>

#include <QDN8Protocol.h>

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro::emu {

namespace {

// Pipe numbers 0 to 3 index the endpoint tables of the options and the write buffers. The number
// also sets the endpoint count and the total length in the descriptors.
constexpr unsigned kPipes = 4;

// One URB from its submit until the host reaps it.
struct Urb {
    UMockdevIoctlData* urb = nullptr; // the usbdevfs_urb record (ours: a reference)
    // A reference of its own, like urb; Release gives back both.
    UMockdevIoctlData* buf = nullptr; // its buffer
    unsigned char type = 0;
    unsigned char endpoint = 0;
    unsigned flags = 0;
    std::size_t len = 0;
    // 0 or a negative errno value, as usbfs reports it in the URB.
    int status = 0;
    std::size_t actual = 0;
    bool absorbed = false; // an OUT URB's bytes are in the endpoint's write
    // Lives as long as the URB, so bytes from one offer are still there at the next if the board
    // answers ERROR_IO_PENDING in between.
    std::vector<std::uint8_t> in; // what an IN URB gathered so far
    bool firstOffer = true;
};

// Drops the references but not the Urb itself, which the caller deletes. The pointers are cleared,
// so a second call does nothing.
void Release(Urb& u) {
    if (u.buf)
        umockdev_ioctl_data_unref(u.buf);
    if (u.urb)
        umockdev_ioctl_data_unref(u.urb);
    u.buf = u.urb = nullptr;
}

// Two lowercase digits per byte without separators, so the bytes 18 and 1 give "1201". h has room
// for the two digits and the closing zero.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char h[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(h, sizeof h, "%02x", b);
        s += h;
    }
    return s;
}

} // namespace

// State and request handling behind UsbStandIn. Submit puts a new Urb into flying, End moves it to
// ended with its result, and a reap request hands it to the host and deletes it. An Urb is in
// exactly one of the two lists, and the lists own it. There is no timer: bulk transfers move on
// only when the host asks to reap, which runs Serve.
struct UsbStandIn::Impl {
    Impl(UMockdevTestbed* tb, devio::BoardBackend& be, UsbStandInOptions o) : testbed(tb), backend(be), opt(o) {}

    UMockdevTestbed* testbed;
    devio::BoardBackend& backend;
    UsbStandInOptions opt;
    std::string sysPath; // as the test bed names it
    std::string node;    // "/dev/bus/usb/001/002"
    UMockdevIoctlBase* handler = nullptr;
    gulong signal = 0;

    std::mutex m; // guards everything below: umockdev's thread, and Unplug from another
    // Set by Plug and not reset by Unplug; gone and removed tell what happened afterwards.
    bool plugged = false;
    bool gone = false;
    std::list<Urb*> flying;  // submitted, not ended
    std::deque<Urb*> ended;  // ended, not reaped
    std::size_t memory = 0;  // bytes of the URBs in flight
    std::vector<std::uint8_t> write[kPipes]; // an OUT pipe's write, as far as it came
    bool claimed = false;
    bool halted[256] = {}; // an endpoint that stalled stays halted until the host clears it
    bool removed = false;          // the device left the test bed
    unsigned long long nEnded = 0; // pipe transfers the board ended
    std::thread remover;           // takes a device that died out of the test bed (not on umockdev's thread)

    // Dead or pulled out: what is in flight ends -ENODEV (under m).
    void FailAll() {
        // Set first, so that End neither tells the backend about these URBs nor counts them.
        gone = true;
        // End takes the URB out of flying, which is what ends this loop. The URBs wait in ended,
        // so the host can still reap them.
        while (!flying.empty())
            End(flying.front(), -ENODEV, 0);
    }

    // tell: the test bed's udev listeners hear of it (a host that is still there).
    void Remove(bool tell = true) {
        {
            // The flag is checked and set in one locked step, so only one caller takes the device
            // out, even when the remover thread and the destructor both get here. The lock is
            // released before the test bed is called.
            std::lock_guard<std::mutex> g(m);
            if (removed || !plugged)
                return;
            removed = true;
        }
        if (tell)
            umockdev_testbed_uevent(testbed, sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, sysPath.c_str());
    }

    // Takes the full endpoint address with the direction bit 0x80. Callers have to check for -1
    // before they use the result as an index.
    int PipeOf(unsigned char ep) const {
        for (unsigned p = 0; p < kPipes; ++p)
            if (opt.endpoints[p] == ep)
                return static_cast<int>(p);
        return -1;
    }

    // Builds the bytes of the sysfs descriptors file: the device descriptor from the backend, then
    // one configuration with one interface and its four endpoints.
    std::vector<std::uint8_t> Descriptors() {
        std::vector<std::uint8_t> dev, out;
        backend.Ioctl(qdn8::kIoctlGetDeviceDescriptor, {}, 255, dev);
        // A missing or short answer is filled with zeros to the 18 bytes of a device descriptor,
        // so that the configuration behind it starts at the right offset.
        if (dev.size() < 18)
            dev.resize(18);
        out = dev;
        // The device descriptor does not count here: 9 + 9 + 7 * 4 is 46, stored low byte first as
        // 0x2E 0x00.
        const std::uint16_t total = 9 + 9 + 7 * kPipes;
        // The configuration value 1 has to agree with bConfigurationValue in the record that Plug
        // writes.
        const std::uint8_t cfg[9] = {9, 2, total & 0xFF, total >> 8, 1, 1, 0, 0x80, 50};
        const std::uint8_t ifc[9] = {9, 4, 0, 0, kPipes, 0xFF, 0, 0, 0};
        out.insert(out.end(), cfg, cfg + 9);
        out.insert(out.end(), ifc, ifc + 9);
        for (unsigned n = 0; n < kPipes; ++n) {
            // Changes only the order in which the endpoints are listed; address and type stay with
            // their pipe. The modulo keeps the index within the tables.
            const unsigned p = opt.descriptorOrder[n] % kPipes;
            const std::uint8_t ep[7] = {7, 5, opt.endpoints[p], opt.endpointTypes[p],
                                        static_cast<std::uint8_t>(opt.packetSize & 0xFF),
                                        static_cast<std::uint8_t>(opt.packetSize >> 8), 0};
            out.insert(out.end(), ep, ep + 7);
        }
        return out;
    }

    // The one way out of flying, for success, stall, discard and unplug alike. u has to be in
    // flying and is not freed here. The backend hears of a pipe transfer first and may end the
    // process in that call, as a board with a transfer limit does.
    void End(Urb* u, int status, std::size_t actual) {
        if (u->type != USBDEVFS_URB_TYPE_CONTROL && !gone) {
            backend.AfterTransfer();
            ++nEnded;
        }
        // A stall on a bulk endpoint lasts: Serve ends its next URBs with -EPIPE until
        // USBDEVFS_CLEAR_HALT. A stalled control request does not block the next one.
        if (status == -EPIPE && u->type != USBDEVFS_URB_TYPE_CONTROL)
            halted[u->endpoint] = true;
        u->status = status;
        u->actual = actual;
        flying.remove(u);
        memory -= u->len;
        ended.push_back(u);
    }

    // A control URB: the standard GET_DESCRIPTOR requests, from what the
    // board's driver requests would return; anything else stalls.
    void Control(Urb* u) {
        // The buffer of a control URB starts with the 8-byte setup packet, whose 16-bit fields
        // have the low byte first; the data follows it. Submit has checked that those 8 bytes are
        // there.
        std::uint8_t* d = u->buf->data;
        const std::uint8_t reqType = d[0], req = d[1];
        const std::uint16_t value = static_cast<std::uint16_t>(d[2] | d[3] << 8);
        const std::uint16_t index = static_cast<std::uint16_t>(d[4] | d[5] << 8);
        const std::uint16_t length = static_cast<std::uint16_t>(d[6] | d[7] << 8);
        std::vector<std::uint8_t> out;
        DWORD st = ERROR_INVALID_FUNCTION;
        // 0x80 is a standard request from device to host and 6 is GET_DESCRIPTOR. The high byte of
        // value is the descriptor type, 1 for the device and 3 for a string, and the low byte is
        // the string's number.
        if (reqType == 0x80 && req == 6 && (value >> 8) == 1) {
            st = backend.Ioctl(qdn8::kIoctlGetDeviceDescriptor, {}, 255, out);
        } else if (reqType == 0x80 && req == 6 && (value >> 8) == 3) {
            // The string number and the language id, each low byte first. A value of 0x0302 with
            // index 0x0409 gives the bytes 2, 0, 0x09, 0x04.
            const std::vector<std::uint8_t> in = {static_cast<std::uint8_t>(value & 0xFF), 0,
                                                  static_cast<std::uint8_t>(index & 0xFF),
                                                  static_cast<std::uint8_t>(index >> 8)};
            st = backend.Ioctl(qdn8::kIoctlGetDescriptionString, in, 255, out);
        }
        if (st != ERROR_SUCCESS) {
            End(u, -EPIPE, 0);
            return;
        }
        // The smallest of the answer, the length asked for and the room behind the setup packet. A
        // host that asks for 8 bytes of an 18-byte descriptor gets 8. The subtraction can not
        // wrap, as len is at least 8.
        const std::size_t n = std::min<std::size_t>({out.size(), length, u->len - 8});
        std::memcpy(d + 8, out.data(), n);
        End(u, 0, n);
    }

    // Moves what the board lets move on: called at every request of the host.
    void Serve() {
        // The heads of the endpoints' queues, in submit order (or newest
        // first): only one URB per endpoint is served at a time, in order.
        std::vector<Urb*> heads;
        // One flag per possible endpoint address. With URBs A1, A2 and B1 in flight the heads are
        // A1 and B1; A2 gets its turn in a later call, even if A1 ends now. The separate list is
        // also needed because End changes flying during the loop below.
        bool seen[256] = {};
        for (Urb* u : flying)
            if (!seen[u->endpoint]) {
                seen[u->endpoint] = true;
                heads.push_back(u);
            }
        if (opt.reverseOutOrder)
            std::reverse(heads.begin(), heads.end());
        backend.Woken();
        for (Urb* u : heads) {
            const int p = PipeOf(u->endpoint);
            if (p < 0)
                continue;
            // The board is not asked while the endpoint is halted.
            if (halted[u->endpoint]) {
                End(u, -EPIPE, 0);
                continue;
            }
            if (u->endpoint & 0x80)
                ServeIn(u, static_cast<unsigned>(p));
            else
                ServeOut(u, static_cast<unsigned>(p));
            // Checked after each URB, so the board dies right at the set count; 0 turns this off.
            // The return is needed because FailAll has moved the remaining heads to ended, and
            // they must not be ended twice.
            if (opt.dieAfterTransfers && nEnded >= opt.dieAfterTransfers) {
                FailAll();
                // Remove locks m, which this thread already holds, so calling it here would block
                // for good. The check keeps a running thread from being overwritten, which would
                // end the program.
                if (!remover.joinable())
                    remover = std::thread([this] { Remove(); });
                return;
            }
        }
    }

    void ServeIn(Urb* u, unsigned p) {
        // Whole packets: the board may fill the last one beyond the URB's room.
        const std::size_t mps = opt.packetSize;
        // Rounds up to whole packets: with packets of 512 bytes, a URB of 1000 gives 1024. A URB
        // of length 0 gives 0, which the call below raises to one packet.
        const std::size_t room = (u->len + mps - 1) / mps * mps;
        const DWORD st = backend.Read(p, std::max(room, mps), u->in, u->firstOffer);
        u->firstOffer = false;
        // The URB stays at the head of its endpoint and is offered again at the next reap request.
        if (st == ERROR_IO_PENDING)
            return;
        if (st != ERROR_SUCCESS) {
            End(u, -EPIPE, 0);
            return;
        }
        // If the board sent 1024 bytes for a URB of 1000, the host gets the first 1000 and the
        // status -EOVERFLOW; the other 24 are dropped.
        const std::size_t n = std::min(u->in.size(), u->len);
        if (n > 0)
            std::memcpy(u->buf->data, u->in.data(), n);
        End(u, u->in.size() > u->len ? -EOVERFLOW : 0, n);
    }

    // Joins the URBs of one endpoint into a single write for the board, which ends at a short or
    // empty packet. With packets of 512 bytes, a URB of 1024 ends at once and a following one of
    // 100 completes a write of 1124 bytes.
    void ServeOut(Urb* u, unsigned p) {
        // A last URB that the board does not take yet comes through here again at each call; the
        // flag keeps its bytes from being added twice.
        if (!u->absorbed) {
            write[p].insert(write[p].end(), u->buf->data, u->buf->data + u->len);
            u->absorbed = true;
        }
        // A full-sized URB ends the write only if the host asked for a closing zero packet.
        const bool last = u->len == 0 || u->len % opt.packetSize != 0 || (u->flags & USBDEVFS_URB_ZERO_PACKET);
        if (!last) { // the device took these packets; the write goes on
            End(u, 0, u->len);
            return;
        }
        const DWORD st = backend.Write(p, write[p].data(), write[p].size());
        if (st == ERROR_IO_PENDING)
            return; // NAKed until the board takes it
        // Emptied after a failure too, so the next write starts fresh. Earlier URBs of this write
        // have already ended with 0, so an error shows only on the last one.
        write[p].clear();
        End(u, st == ERROR_SUCCESS ? 0 : -EPIPE, st == ERROR_SUCCESS ? u->len : 0);
    }

    // Answers one usbfs request under the lock. TRUE means that the client has its answer; FALSE
    // leaves the request to umockdev. A failure goes back as -1 with the errno value.
    gboolean Handle(UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> g(m);
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        auto ok = [&](long r = 0) {
            umockdev_ioctl_client_complete(client, r, 0);
            return TRUE;
        };
        auto fail = [&](int e) {
            umockdev_ioctl_client_complete(client, -1, e);
            return TRUE;
        };
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            if (!d)
                return fail(EFAULT);
            // These promises bind the code below: ServeOut honours the zero packet flag, and
            // finished URBs can still be reaped after the device has gone.
            const guint32 caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                 USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(d->data, &caps, sizeof caps);
            umockdev_ioctl_data_unref(d);
            return gone ? fail(ENODEV) : ok();
        }
        case USBDEVFS_CLAIMINTERFACE:
            if (gone)
                return fail(ENODEV);
            claimed = true;
            return ok();
        case USBDEVFS_RELEASEINTERFACE:
            claimed = false;
            return gone ? fail(ENODEV) : ok();
        case USBDEVFS_CLEAR_HALT: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
            if (!d)
                return fail(EFAULT);
            unsigned ep = 0;
            std::memcpy(&ep, d->data, sizeof ep);
            umockdev_ioctl_data_unref(d);
            // The mask keeps the number from the host within the array.
            halted[ep & 0xFF] = false;
            return gone ? fail(ENODEV) : ok();
        }
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            return gone ? fail(ENODEV) : ok();
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            return fail(gone ? ENODEV : ENODATA); // no kernel driver holds it
        case USBDEVFS_SUBMITURB:
            return Submit(client, arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            // Run before ended is looked at, so a transfer that can finish now is handed out by
            // this same request.
            if (!gone)
                Serve();
            // What has ended comes first even if the device is gone; ENODEV is the answer only
            // when nothing is left to reap.
            if (ended.empty())
                return fail(gone ? ENODEV : EAGAIN);
            Urb* u = ended.front();
            ended.pop_front();
            auto* rec = reinterpret_cast<usbdevfs_urb*>(u->urb->data);
            rec->status = u->status;
            rec->actual_length = static_cast<int>(u->actual);
            // The host passes the address of a pointer and finds its own URB there. This uses
            // u->urb, so it has to come before Release.
            UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
            if (out) {
                umockdev_ioctl_data_set_ptr(out, 0, u->urb);
                umockdev_ioctl_data_unref(out);
            }
            Release(*u);
            delete u;
            return ok();
        }
        case USBDEVFS_DISCARDURB: {
            // The argument is the address of the URB in the host's memory, so it is compared with
            // client_addr. A URB that has already ended is not found and gives EINVAL; it is still
            // there to be reaped.
            const gulong addr = *reinterpret_cast<gulong*>(arg->data);
            for (Urb* u : flying)
                if (u->urb->client_addr == addr) {
                    if (!(u->endpoint & 0x80) && u->absorbed) // its bytes never reach the board
                        write[static_cast<unsigned>(std::max(PipeOf(u->endpoint), 0))].clear();
                    // End removes the URB from the list this loop walks, so the function has to
                    // return without another step.
                    End(u, -ENOENT, 0);
                    return ok();
                }
            return fail(EINVAL);
        }
        default:
            return FALSE; // umockdev answers what it knows, ENOTTY otherwise
        }
    }

    // Checks a URB, charges it to the memory limit and queues it. Bulk URBs then wait for the next
    // reap request, while a control URB is worked out at once. Each failure before the Urb exists
    // has to give back the references taken so far.
    gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        auto fail = [&](int e) {
            umockdev_ioctl_client_complete(client, -1, e);
            return TRUE;
        };
        if (gone)
            return fail(ENODEV);
        UMockdevIoctlData* rec = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!rec)
            return fail(EFAULT);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(rec->data);
        const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
        const int p = PipeOf(urb->endpoint);
        // Bulk URBs need one of the pipes with endpoint type 2, which is bulk; control URBs need
        // endpoint 0 and room for the setup packet. The test for p < 0 comes before
        // endpointTypes[p], so -1 is never used as an index.
        if (urb->buffer_length < 0 || (!control && (urb->type != USBDEVFS_URB_TYPE_BULK || p < 0)) ||
            (!control && opt.endpointTypes[p] != 2) || (control && (urb->endpoint & 0x7F) != 0) ||
            (control && urb->buffer_length < 8)) {
            umockdev_ioctl_data_unref(rec);
            return fail(EINVAL);
        }
        const std::size_t len = static_cast<std::size_t>(urb->buffer_length);
        // End takes the length off again, so a URB that has ended but is not yet reaped no longer
        // counts.
        if (memory + len > opt.memoryLimit) { // usbfs_memory_mb
            umockdev_ioctl_data_unref(rec);
            return fail(ENOMEM);
        }
        UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(rec, G_STRUCT_OFFSET(usbdevfs_urb, buffer), len, nullptr);
        if (!buf) {
            umockdev_ioctl_data_unref(rec);
            return fail(EFAULT);
        }
        auto* u = new Urb;
        // From here on the Urb holds both references, and Release gives them back.
        u->urb = rec;
        u->buf = buf;
        u->type = urb->type;
        u->endpoint = urb->endpoint;
        u->flags = urb->flags;
        u->len = len;
        memory += len;
        flying.push_back(u);
        umockdev_ioctl_client_complete(client, 0, 0);
        if (control)
            Control(u);
        return TRUE;
    }

    // self is the Impl that Plug connected, so the handler must not be called once that object is
    // destroyed.
    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Impl*>(self)->Handle(client);
    }
};

// Keeps only a pointer to the test bed and a reference to the backend; both have to outlive this
// object.
UsbStandIn::UsbStandIn(UMockdevTestbed* testbed, devio::BoardBackend& backend, UsbStandInOptions options)
    : m_impl(std::make_unique<Impl>(testbed, backend, options)) {}

UsbStandIn::~UsbStandIn() {
    // The remover works on this Impl and needs m, so it is waited for before the lock is taken.
    if (m_impl->remover.joinable())
        m_impl->remover.join();
    {
        std::lock_guard<std::mutex> g(m_impl->m);
        if (m_impl->plugged)
            m_impl->FailAll();
    }
    m_impl->Remove(false); // quietly: an Unplug before tells the host
    if (m_impl->handler) {
        if (!m_impl->node.empty())
            umockdev_testbed_detach_ioctl(m_impl->testbed, m_impl->node.c_str(), nullptr);
        g_object_unref(m_impl->handler);
    }
    // What the host never reaped is still owned by the two lists and is freed here.
    std::lock_guard<std::mutex> g(m_impl->m);
    for (Urb* u : m_impl->flying) {
        Release(*u);
        delete u;
    }
    for (Urb* u : m_impl->ended) {
        Release(*u);
        delete u;
    }
}

// Bus 1 and ports "2" give "usb:1-2".
std::string UsbStandIn::DevicePath() const { return "usb:" + std::to_string(m_impl->opt.bus) + "-" + m_impl->opt.ports; }

std::string UsbStandIn::DeviceNode() const {
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", m_impl->opt.bus, m_impl->opt.devnum);
    return node;
}

// Attaches the request handler before the device appears, so its node can be served from the
// start. A second call changes nothing and returns true. On failure it returns false and fills
// error if there is one.
bool UsbStandIn::Plug(std::string* error, bool announce) {
    Impl& d = *m_impl;
    if (d.plugged)
        return true;
    d.node = DeviceNode();
    const std::string name = std::to_string(d.opt.bus) + "-" + d.opt.ports;
    d.handler = umockdev_ioctl_base_new();
    d.signal = g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(&Impl::OnIoctl), &d);
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(d.testbed, d.node.c_str(), d.handler, &err)) {
        if (error)
            *error = std::string("umockdev: ") + (err ? err->message : "attaching the ioctl handler failed");
        if (err)
            g_error_free(err);
        return false;
    }
    char devnum[8], busnum[8];
    std::snprintf(busnum, sizeof busnum, "%03u", d.opt.bus);
    std::snprintf(devnum, sizeof devnum, "%03u", d.opt.devnum);
    // A device record for umockdev: P is the path, N the node, E a udev property, A a sysfs
    // attribute and H an attribute in hex. The doubled backslash puts the two characters \n into
    // the record, which umockdev turns into the line end of the sysfs value.
    const std::string record = "P: /devices/pci0000:00/usb" + std::to_string(d.opt.bus) + "/" + name + "\n" +
                               "N: bus/usb/" + busnum + "/" + devnum + "\n" + "E: SUBSYSTEM=usb\n" +
                               "E: DEVTYPE=usb_device\n" + "E: DEVNAME=" + d.node + "\n" + "E: BUSNUM=" + busnum +
                               "\n" + "E: DEVNUM=" + devnum + "\n" + "A: busnum=" + std::to_string(d.opt.bus) +
                               "\\n\n" + "A: devnum=" + std::to_string(d.opt.devnum) + "\\n\n" +
                               "A: bConfigurationValue=1\\n\n" + "A: speed=480\\n\n" +
                               "H: descriptors=" + Hex(d.Descriptors()) + "\n";
    if (!umockdev_testbed_add_from_string(d.testbed, record.c_str(), &err)) {
        if (error)
            *error = std::string("umockdev: ") + (err ? err->message : "adding the device failed");
        if (err)
            g_error_free(err);
        return false;
    }
    // The record's path has no /sys in front, but the test bed's calls expect it.
    d.sysPath = "/sys/devices/pci0000:00/usb" + std::to_string(d.opt.bus) + "/" + name;
    {
        // Set before the add event goes out, so a host that reacts to it at once finds the state
        // complete.
        std::lock_guard<std::mutex> g(d.m);
        d.plugged = true;
        d.gone = false;
    }
    if (announce)
        umockdev_testbed_uevent(d.testbed, d.sysPath.c_str(), "add"); // libusb's hotplug sees it
    return true;
}

void UsbStandIn::Unplug() {
    Impl& d = *m_impl;
    {
        std::lock_guard<std::mutex> g(d.m);
        if (!d.plugged)
            return;
        // The lock ends with this block because Remove takes it again. A repeated Unplug finds
        // nothing in flight and Remove returns early.
        d.FailAll();
    }
    d.Remove();
}

// True after Unplug and also after the board died by its transfer limit.
bool UsbStandIn::Gone() const {
    std::lock_guard<std::mutex> g(m_impl->m);
    return m_impl->gone;
}

} // namespace tavro::emu
