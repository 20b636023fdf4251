// Boards plugged in over USB, through libusb: a board's pipes are bulk
// endpoints, its two device-control requests GET_DESCRIPTOR control
// transfers. Every transfer is an asynchronous libusb transfer; one event
// thread per process drives them all, and its completion callback fills the
// OVERLAPPED record and sets the event.
//
// Our assumption of the board (its endpoint addresses are not published):
// pipe n is the n-th endpoint of interface 0, alternate setting 0, of the
// active configuration; pipes 0 and 1 are bulk OUT, 2 and 3 bulk IN. A board
// that differs is refused with a message. TAVRO_USB_IDS=vvvv:pppp[,...]
// says which devices are boards (default: those of platform/devio_usb.h), TAVRO_USB_ENDPOINTS=01,02,81,82
// gives the endpoint addresses of pipes 0..3 instead.
//
// Locks: a board's m guards the state of every transfer on it and of its
// handles; the event thread's callbacks take it, and nothing calls into
// libusb's event handling while holding it.
#include "UsbTransport.h"

#include <platform/devio_usb.h>

#include <libusb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <set>

using namespace tavro::devio::impl;

namespace {

// usbfs limits the memory of the transfers in flight of the whole system
// (16 MiB unless the administrator changed usbfs_memory_mb): a large transfer
// goes out in pieces of this size, one after the other.
constexpr std::uint32_t kChunkBytes = 1u << 20;
// Bound of a device-control request, as on the device folder.
constexpr unsigned kControlTimeoutMs = 5000;
constexpr unsigned kPipes = 4;

struct UsbId {
    std::uint16_t vendor, product;
};

std::vector<UsbId> WantedIds() {
    std::vector<UsbId> ids;
    const char* set = std::getenv("TAVRO_USB_IDS");
    if (!set || !*set) {
        for (std::uint16_t pid : tavro::devio::usb::kProductIds)
            ids.push_back({tavro::devio::usb::kVendorId, pid});
        return ids;
    }
    std::string s(set);
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t end = s.find(',', at);
        std::string item = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
        unsigned v = 0, p = 0;
        char tail = 0;
        if (std::sscanf(item.c_str(), "%4x:%4x%c", &v, &p, &tail) == 2)
            ids.push_back({static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(p)});
        else
            std::fprintf(stderr, "devio: TAVRO_USB_IDS: \"%s\" is not vvvv:pppp, ignored\n", item.c_str());
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return ids;
}

// Endpoint addresses of pipes 0..3 from TAVRO_USB_ENDPOINTS; false when unset.
bool EndpointOverride(std::uint8_t (&eps)[kPipes]) {
    const char* set = std::getenv("TAVRO_USB_ENDPOINTS");
    if (!set || !*set)
        return false;
    unsigned e[kPipes] = {};
    char tail = 0;
    if (std::sscanf(set, "%2x,%2x,%2x,%2x%c", &e[0], &e[1], &e[2], &e[3], &tail) != 4) {
        std::fprintf(stderr, "devio: TAVRO_USB_ENDPOINTS: \"%s\" is not four hex addresses (01,02,81,82), ignored\n",
                     set);
        return false;
    }
    for (unsigned i = 0; i < kPipes; ++i)
        eps[i] = static_cast<std::uint8_t>(e[i]);
    return true;
}

// "1-4" or "1-4.2": the bus and the ports from the root, as the kernel names it.
std::string PortName(libusb_device* d) {
    std::uint8_t ports[8];
    int n = libusb_get_port_numbers(d, ports, sizeof ports);
    std::string s = std::to_string(libusb_get_bus_number(d)) + "-";
    if (n <= 0)
        return s + "0";
    for (int i = 0; i < n; ++i)
        s += (i ? "." : "") + std::to_string(ports[i]);
    return s;
}

std::string NodeName(libusb_device* d) {
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(d),
                  libusb_get_device_address(d));
    return node;
}

bool Matches(libusb_device* d, const std::vector<UsbId>& ids) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(d, &desc) != 0)
        return false;
    for (const UsbId& id : ids)
        if (id.vendor == desc.idVendor && id.product == desc.idProduct)
            return true;
    return false;
}

struct Board;
struct UsbFileObj;

// One transfer of a handle, from its start until its record is completed.
struct Xfer {
    UsbFileObj* owner = nullptr;
    OVERLAPPED* ov = nullptr;
    std::shared_ptr<EventObj> ev;
    int pipe = -1; // -1: a control transfer
    bool write = false;
    std::uint8_t* buf = nullptr;
    std::uint32_t len = 0;
    std::uint32_t done = 0;         // bytes moved so far
    std::uint32_t chunk = 0;        // bytes of the piece in flight
    bool bounced = false;           // the piece in flight reads into bounce (an IN tail shorter than a packet)
    std::vector<std::uint8_t> bounce;
    libusb_transfer* t = nullptr;   // non-null while a piece is in flight
    bool cancelled = false;
    DWORD controlStatus = ERROR_SUCCESS; // a control transfer's outcome, for its caller
    DWORD controlBytes = 0;
    bool finished = false;
};

// One board opened by this process, shared by its handles.
struct Board {
    std::string path;     // "usb:1-4"
    std::string port;     // "1-4"
    std::string node;     // "/dev/bus/usb/001/004"
    libusb_device* dev = nullptr;
    libusb_device_handle* h = nullptr;
    std::uint8_t ep[kPipes] = {};
    std::uint16_t packet[kPipes] = {};
    int handles = 0; // open handles; the board is closed with the last

    std::mutex m; // guards everything below, and every Xfer of the board
    std::condition_variable cv; // a transfer finished
    bool gone = false;
    std::deque<Xfer*> queue[kPipes]; // started, not finished, in start order; the front is in flight
    // Bytes of an IN packet beyond what the read it came for asked for: the
    // next read on the pipe takes them first.
    std::vector<std::uint8_t> carry[kPipes];
    bool carryShort[kPipes] = {};
};

struct UsbFileObj : Object {
    UsbFileObj(std::shared_ptr<Board> b, int pipeNo) : Object(Kind::UsbFile), board(std::move(b)), pipe(pipeNo) {}
    ~UsbFileObj() override;
    const std::shared_ptr<Board> board;
    const int pipe; // -1: the device (device control only)
    std::list<std::unique_ptr<Xfer>> xfers; // guarded by board->m
    bool closing = false;                   // guarded by board->m
};

// The process's libusb context and its event thread. The thread ends with
// the layer (at exit, or when a program unloads the library the layer is
// linked into), so that it never runs code that is gone; the context goes
// with it unless a board is still open (a program that never closed its
// handles), whose handles may still be closed while static destructors run.
class UsbContext {
public:
    // Null while libusb does not start (no usbfs, no udev monitor); the
    // next enumeration tries again.
    static UsbContext* Get() {
        static Holder holder;
        std::lock_guard<std::mutex> g(holder.m);
        if (!holder.u)
            holder.Start();
        return holder.u;
    }
    libusb_context* ctx = nullptr;
    std::mutex m; // guards boards
    std::map<std::string, std::weak_ptr<Board>> boards;

    std::shared_ptr<Board> Find(const std::string& path) {
        std::lock_guard<std::mutex> g(m);
        auto it = boards.find(path);
        return it == boards.end() ? nullptr : it->second.lock();
    }

private:
    struct Holder {
        std::mutex m;
        UsbContext* u = nullptr; // guarded by m until set: then for ever
        bool told = false;       // the failure was reported once already
        void Start() {
            u = new UsbContext;
            if (!u->Init(!told)) {
                told = true;
                delete u;
                u = nullptr;
            }
        }
        ~Holder() {
            if (u && u->Stop())
                delete u;
        }
    };

    bool Init(bool tell) {
        int r = libusb_init(&ctx);
        if (r != 0) {
            if (tell)
                std::fprintf(stderr, "devio: libusb could not start (%s): no boards on USB for now\n",
                             libusb_strerror(r));
            return false;
        }
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
            libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, LIBUSB_HOTPLUG_MATCH_ANY,
                                             LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &UsbContext::Left,
                                             this, &m_hotplug);
        m_thread = std::thread([this] {
            while (!m_stop.load(std::memory_order_acquire)) {
                timeval tv{0, 200000};
                libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
            }
        });
        return true;
    }
    // Ends the event thread; true when the context could go too.
    bool Stop() {
        m_stop.store(true, std::memory_order_release);
        libusb_interrupt_event_handler(ctx);
        if (m_thread.joinable())
            m_thread.join();
        {
            std::lock_guard<std::mutex> g(m);
            for (auto& b : boards)
                if (!b.second.expired())
                    return false;
        }
        if (m_hotplug)
            libusb_hotplug_deregister_callback(ctx, m_hotplug);
        libusb_exit(ctx);
        return true;
    }
    static int LIBUSB_CALL Left(libusb_context*, libusb_device* d, libusb_hotplug_event, void* self);

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    libusb_hotplug_callback_handle m_hotplug = 0;
};

void MarkGone(Board& b);

int LIBUSB_CALL UsbContext::Left(libusb_context*, libusb_device* d, libusb_hotplug_event, void* self) {
    auto* u = static_cast<UsbContext*>(self);
    std::vector<std::shared_ptr<Board>> hit;
    {
        std::lock_guard<std::mutex> g(u->m);
        for (auto& e : u->boards)
            if (auto b = e.second.lock(); b && b->dev == d)
                hit.push_back(b);
    }
    for (auto& b : hit)
        MarkGone(*b);
    return 0;
}

DWORD StatusOf(const libusb_transfer& t, bool gone) {
    if (gone)
        return ERROR_DEVICE_NOT_CONNECTED;
    switch (t.status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return ERROR_SUCCESS;
    case LIBUSB_TRANSFER_CANCELLED:
        return ERROR_OPERATION_ABORTED;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return ERROR_DEVICE_NOT_CONNECTED;
    default: // stall, overflow, error, a control request's time-out
        return ERROR_GEN_FAILURE;
    }
}

void Finish(Board& b, Xfer& x, DWORD status);
bool SubmitPiece(Board& b, Xfer& x);

void LIBUSB_CALL OnDone(libusb_transfer* t) {
    auto* x = static_cast<Xfer*>(t->user_data);
    Board& b = *x->owner->board;
    std::lock_guard<std::mutex> g(b.m);
    x->t = nullptr;
    if (t->status == LIBUSB_TRANSFER_NO_DEVICE)
        b.gone = true;
    DWORD status = StatusOf(*t, b.gone);
    const std::uint32_t got = static_cast<std::uint32_t>(t->actual_length);
    if (x->pipe < 0) {
        const std::uint32_t data = got; // actual_length counts the data stage only
        if (status == ERROR_SUCCESS && data > x->len)
            status = ERROR_INSUFFICIENT_BUFFER;
        if (status == ERROR_SUCCESS)
            std::memcpy(x->buf, libusb_control_transfer_get_data(t), data);
        x->controlStatus = status;
        x->controlBytes = status == ERROR_SUCCESS ? data : 0;
        libusb_free_transfer(t);
        Finish(b, *x, status);
        return;
    }
    // A stalled endpoint stays halted on the device until the host clears it
    // (a direct request, no event needed): the transfer fails, the next goes on.
    if (t->status == LIBUSB_TRANSFER_STALL && !b.gone)
        libusb_clear_halt(b.h, t->endpoint);
    libusb_free_transfer(t);
    bool ended = status != ERROR_SUCCESS;
    if (status == ERROR_OPERATION_ABORTED && x->write && x->done + got == x->len) {
        // The cancel came after the board had taken all of it: done.
        status = ERROR_SUCCESS;
    }
    if (status == ERROR_SUCCESS || (status == ERROR_OPERATION_ABORTED && x->write)) {
        if (x->bounced) {
            const std::uint32_t want = x->len - x->done;
            const std::uint32_t take = std::min(want, got);
            std::memcpy(x->buf + x->done, x->bounce.data(), take);
            if (got > take) { // the rest of the packet is the next read's
                const unsigned p = static_cast<unsigned>(x->pipe);
                b.carry[p].assign(x->bounce.begin() + take, x->bounce.begin() + got);
                b.carryShort[p] = got < x->chunk;
            }
            x->done += take;
        } else {
            x->done += got;
        }
        // A short IN piece is a short packet: the read ends there.
        if (!x->write && got < x->chunk)
            ended = true;
    }
    if (!ended && x->done < x->len && !x->cancelled && !b.gone) {
        if (SubmitPiece(b, *x))
            return;
        status = b.gone ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
    }
    if (x->cancelled && status == ERROR_SUCCESS && x->done < x->len)
        status = ERROR_OPERATION_ABORTED;
    Finish(b, *x, status);
}

// Sends the next piece of x (under b.m): false when libusb refused it.
bool SubmitPiece(Board& b, Xfer& x) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t)
        return false;
    if (x.pipe < 0) {
        std::uint8_t* setup = x.bounce.data();
        libusb_fill_control_transfer(t, b.h, setup, &OnDone, &x, kControlTimeoutMs);
    } else {
        const unsigned p = static_cast<unsigned>(x.pipe);
        const std::uint32_t left = x.len - x.done;
        const std::uint32_t mps = b.packet[p] ? b.packet[p] : 512;
        std::uint8_t* into = x.buf + x.done;
        x.bounced = false;
        if (x.write) {
            x.chunk = std::min(left, kChunkBytes);
        } else if (left >= mps) {
            // Whole packets straight into the caller's buffer.
            x.chunk = std::min(left, kChunkBytes) / mps * mps;
        } else {
            // Less than a packet: the device may send a whole one, so the
            // read asks for a whole one and keeps the rest for the next read.
            x.chunk = mps;
            x.bounce.resize(mps);
            into = x.bounce.data();
            x.bounced = true;
        }
        libusb_fill_bulk_transfer(t, b.h, b.ep[p], into, static_cast<int>(x.chunk), &OnDone, &x, 0);
        // A write that ends on a packet boundary (or is empty) is closed with
        // a zero-length packet, so the board sees where it ends.
        if (x.write && x.done + x.chunk == x.len && x.chunk % mps == 0)
            t->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
    }
    int r = libusb_submit_transfer(t);
    if (r != 0) {
        libusb_free_transfer(t);
        if (r == LIBUSB_ERROR_NO_DEVICE)
            b.gone = true;
        return false;
    }
    x.t = t;
    return true;
}

// Starts the front of a pipe's queue (under b.m), finishing the ones that
// were cancelled or that libusb refuses.
void StartFront(Board& b, unsigned p) {
    while (!b.queue[p].empty()) {
        Xfer& x = *b.queue[p].front();
        if (x.t)
            return; // in flight
        if (b.gone || x.cancelled) {
            Finish(b, x, b.gone ? ERROR_DEVICE_NOT_CONNECTED : ERROR_OPERATION_ABORTED);
            continue;
        }
        if (!x.write && x.len == 0) { // nothing to wait for
            Finish(b, x, ERROR_SUCCESS);
            continue;
        }
        if (!x.write && !b.carry[p].empty()) {
            const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::size_t>(x.len, b.carry[p].size()));
            std::memcpy(x.buf, b.carry[p].data(), take);
            b.carry[p].erase(b.carry[p].begin(), b.carry[p].begin() + take);
            x.done = take;
            if (x.done == x.len || (b.carry[p].empty() && b.carryShort[p])) {
                Finish(b, x, ERROR_SUCCESS);
                continue;
            }
        }
        if (SubmitPiece(b, x))
            return;
        Finish(b, x, b.gone ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE);
    }
}

// Completes x's record and forgets x (under b.m); starts the next one on its pipe.
void Finish(Board& b, Xfer& x, DWORD status) {
    x.finished = true;
    x.ov->Internal = status;
    x.ov->InternalHigh = status == ERROR_SUCCESS || x.pipe < 0 ? (x.pipe < 0 ? x.controlBytes : x.done) : 0;
    if (x.ev)
        x.ev->Set();
    UsbFileObj* owner = x.owner;
    const int pipe = x.pipe;
    if (pipe >= 0) {
        auto& q = b.queue[static_cast<unsigned>(pipe)];
        for (auto it = q.begin(); it != q.end(); ++it)
            if (*it == &x) {
                q.erase(it);
                break;
            }
    }
    // A control transfer's record is its caller's, which reads it and lets it go.
    if (pipe >= 0)
        owner->xfers.remove_if([&](const std::unique_ptr<Xfer>& p) { return p.get() == &x; });
    b.cv.notify_all();
    if (pipe >= 0)
        StartFront(b, static_cast<unsigned>(pipe));
}

// Unplugged: every transfer fails at once, the ones in flight as soon as
// libusb hands them back.
void MarkGone(Board& b) {
    std::lock_guard<std::mutex> g(b.m);
    b.gone = true;
    for (unsigned p = 0; p < kPipes; ++p) {
        for (Xfer* x : b.queue[p])
            if (x->t)
                libusb_cancel_transfer(x->t);
        StartFront(b, p); // fails those not in flight
    }
}

// Cancels the transfers of f (under lk on f.board->m) and waits until libusb
// handed every one back; true when there were any.
bool CancelAll(UsbFileObj& f, std::unique_lock<std::mutex>& lk) {
    Board& b = *f.board;
    const bool any = !f.xfers.empty();
    for (auto& x : f.xfers) {
        x->cancelled = true;
        if (x->t)
            libusb_cancel_transfer(x->t);
    }
    // Those not in flight end now, wherever they wait (also behind another
    // handle's transfer on the pipe). Finishing one forgets it and may start
    // the next, so each round looks at the queue afresh.
    for (unsigned p = 0; p < kPipes; ++p) {
        for (;;) {
            auto& q = b.queue[p];
            auto it = std::find_if(q.begin(), q.end(), [](const Xfer* x) { return x->cancelled && !x->t; });
            if (it == q.end())
                break;
            Finish(b, **it, ERROR_OPERATION_ABORTED);
        }
    }
    b.cv.wait(lk, [&] {
        for (auto& x : f.xfers)
            if (!x->finished)
                return false;
        return true;
    });
    return any;
}

UsbFileObj::~UsbFileObj() {
    std::shared_ptr<Board> b = board;
    {
        std::unique_lock<std::mutex> lk(b->m);
        CancelAll(*this, lk);
    }
    // The count changes under the list's lock, so that an open of the same
    // board either shares it before the last close or opens it anew after.
    UsbContext* u = UsbContext::Get();
    bool last = false;
    {
        std::lock_guard<std::mutex> g(u->m);
        std::lock_guard<std::mutex> bg(b->m);
        last = --b->handles == 0;
        if (last) {
            auto it = u->boards.find(b->path);
            if (it != u->boards.end() && it->second.lock() == b)
                u->boards.erase(it);
        }
    }
    if (last) {
        libusb_release_interface(b->h, 0);
        libusb_close(b->h);
        libusb_unref_device(b->dev);
        b->h = nullptr;
    }
}

// Reads the pipe layout of the board's interface 0; empty when it fits, else why not.
std::string PipeLayout(Board& b) {
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(b.dev, &cfg) != 0 || !cfg)
        return "its configuration descriptor could not be read";
    std::string why;
    std::uint8_t want[kPipes];
    const bool given = EndpointOverride(want);
    if (cfg->bNumInterfaces < 1 || cfg->interface[0].num_altsetting < 1) {
        why = "it has no interface 0";
    } else {
        const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
        for (unsigned p = 0; p < kPipes && why.empty(); ++p) {
            const libusb_endpoint_descriptor* e = nullptr;
            if (given) {
                for (unsigned i = 0; i < alt.bNumEndpoints; ++i)
                    if (alt.endpoint[i].bEndpointAddress == want[p])
                        e = &alt.endpoint[i];
            } else if (p < alt.bNumEndpoints) {
                e = &alt.endpoint[p];
            }
            const bool in = p >= 2;
            if (!e) {
                why = "interface 0 has no endpoint for pipe " + std::to_string(p);
            } else if ((e->bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK ||
                       ((e->bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) != in) {
                char addr[8];
                std::snprintf(addr, sizeof addr, "%02x", e->bEndpointAddress);
                why = "pipe " + std::to_string(p) + " (endpoint " + addr + ") is not bulk " + (in ? "IN" : "OUT");
            } else {
                b.ep[p] = e->bEndpointAddress;
                b.packet[p] = static_cast<std::uint16_t>(e->wMaxPacketSize & 0x7FF);
            }
        }
    }
    libusb_free_config_descriptor(cfg);
    return why;
}

// The open board at path, opened now if need be; null with the last error set.
std::shared_ptr<Board> OpenBoard(const std::string& path) {
    UsbContext* u = UsbContext::Get();
    if (!u) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(u->m);
    auto it = u->boards.find(path);
    if (it != u->boards.end()) {
        if (auto b = it->second.lock()) {
            std::lock_guard<std::mutex> bg(b->m);
            if (!b->gone) {
                ++b->handles;
                return b;
            }
        }
        u->boards.erase(it);
    }
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(u->ctx, &list);
    const auto ids = WantedIds();
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n; ++i)
        if (Matches(list[i], ids) && kUsbPathPrefix + PortName(list[i]) == path)
            found = libusb_ref_device(list[i]);
    if (list)
        libusb_free_device_list(list, 1);
    if (!found) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto b = std::make_shared<Board>();
    b->path = path;
    b->port = PortName(found);
    b->node = NodeName(found);
    b->dev = found;
    std::string why = PipeLayout(*b);
    if (!why.empty()) {
        std::fprintf(stderr, "devio: usb %s refused as a board: %s\n", b->port.c_str(), why.c_str());
        libusb_unref_device(found);
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    int r = libusb_open(found, &b->h);
    if (r == 0) {
        r = libusb_claim_interface(b->h, 0);
        if (r != 0) {
            libusb_close(b->h);
            b->h = nullptr;
        }
    }
    if (r != 0) {
        DWORD e = ERROR_GEN_FAILURE;
        if (r == LIBUSB_ERROR_ACCESS) {
            std::fprintf(stderr,
                         "devio: usb %s: no permission to open %s. Install the kit's udev rule "
                         "(60-tavro-board.rules, see the README) and plug the board in again, or give your user "
                         "access to that device node.\n",
                         b->port.c_str(), b->node.c_str());
            e = ERROR_ACCESS_DENIED;
        } else if (r == LIBUSB_ERROR_BUSY) {
            std::fprintf(stderr, "devio: usb %s (%s) is in use by another program or driver\n", b->port.c_str(),
                         b->node.c_str());
            e = ERROR_BUSY;
        } else if (r == LIBUSB_ERROR_NO_DEVICE || r == LIBUSB_ERROR_NOT_FOUND) {
            e = ERROR_FILE_NOT_FOUND;
        } else {
            std::fprintf(stderr, "devio: usb %s (%s) could not be opened: %s\n", b->port.c_str(), b->node.c_str(),
                         libusb_strerror(r));
        }
        libusb_unref_device(found);
        SetLastError(e);
        return nullptr;
    }
    b->handles = 1;
    u->boards[path] = b;
    return b;
}

} // namespace

namespace tavro::devio::impl {

Backend DeviceBackend() {
    const char* set = std::getenv("TAVRO_DEVICE_BACKEND");
    if (set && std::strcmp(set, "usb") == 0)
        return Backend::Usb;
    if (set && std::strcmp(set, "auto") == 0)
        return Backend::Auto;
    return Backend::Folder;
}

std::vector<UsbBoard> UsbPresentBoards() {
    std::vector<UsbBoard> boards;
    UsbContext* u = UsbContext::Get();
    if (!u)
        return boards;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(u->ctx, &list);
    const auto ids = WantedIds();
    std::vector<std::pair<std::pair<int, std::string>, std::string>> found;
    for (ssize_t i = 0; i < n; ++i) {
        if (!Matches(list[i], ids))
            continue;
        const std::string port = PortName(list[i]);
        // A board a handle of this process saw unplugged is gone, whatever
        // the device list still says (a board plugged into its port since
        // is another device).
        if (auto open = u->Find(kUsbPathPrefix + port)) {
            std::lock_guard<std::mutex> g(open->m);
            if (open->gone && open->dev == list[i])
                continue;
        }
        found.push_back({{libusb_get_bus_number(list[i]), port}, port});
    }
    if (list)
        libusb_free_device_list(list, 1);
    std::sort(found.begin(), found.end());
    for (auto& f : found) {
        UsbBoard b;
        b.path = kUsbPathPrefix + f.second;
        std::memset(&b.id, 0, sizeof b.id);
        std::snprintf(b.id.name, sizeof b.id.name, "%s (usb %s)", tavro::devio::usb::kBoardName, f.second.c_str());
        std::snprintf(b.id.model, sizeof b.id.model, "%s", tavro::devio::usb::kBoardModel);
        b.id.type = tavro::devio::usb::kBoardType;
        std::memcpy(b.id.interfaceClass, &tavro::devio::usb::kInterfaceClass, sizeof b.id.interfaceClass);
        boards.push_back(std::move(b));
    }
    return boards;
}

bool UsbBoardPresent(const std::string& path) {
    for (auto& b : UsbPresentBoards())
        if (b.path == path)
            return true;
    return false;
}

HANDLE UsbCreateFile(const std::string& name) {
    std::string path = name;
    int pipe = -1;
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        const std::string leaf = name.substr(slash + 1);
        if (leaf.size() != 5 || leaf.compare(0, 4, "PIPE") != 0 || leaf[4] < '0' || leaf[4] > '3') {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        pipe = leaf[4] - '0';
        path = name.substr(0, slash);
    }
    auto b = OpenBoard(path);
    if (!b)
        return INVALID_HANDLE_VALUE;
    return Handles().Add(std::make_shared<UsbFileObj>(std::move(b), pipe));
}

DWORD UsbStartTransfer(Object& o, bool write, void* buf, DWORD n, OVERLAPPED* ov, std::shared_ptr<EventObj> ev) {
    auto& f = static_cast<UsbFileObj&>(o);
    if (f.pipe < 0)
        return ERROR_INVALID_HANDLE;
    if (write != (f.pipe < 2))
        return ERROR_INVALID_FUNCTION; // an OUT pipe does not read, nor an IN pipe write
    Board& b = *f.board;
    std::lock_guard<std::mutex> g(b.m);
    if (b.gone)
        return ERROR_DEVICE_NOT_CONNECTED;
    if (f.closing)
        return ERROR_INVALID_HANDLE;
    auto x = std::make_unique<Xfer>();
    x->owner = &f;
    x->ov = ov;
    x->ev = std::move(ev);
    x->pipe = f.pipe;
    x->write = write;
    x->buf = static_cast<std::uint8_t*>(buf);
    x->len = n;
    ov->Internal = kStatusPending;
    ov->InternalHigh = 0;
    if (x->ev)
        x->ev->Reset();
    Xfer* raw = x.get();
    f.xfers.push_back(std::move(x));
    const unsigned p = static_cast<unsigned>(f.pipe);
    b.queue[p].push_back(raw);
    if (b.queue[p].size() == 1)
        StartFront(b, p);
    return ERROR_IO_PENDING;
}

BOOL UsbGetOverlappedResult(Object& o, OVERLAPPED* ov, DWORD* n, BOOL wait) {
    auto& f = static_cast<UsbFileObj&>(o);
    Board& b = *f.board;
    std::unique_lock<std::mutex> lk(b.m);
    auto inFlight = [&] {
        for (auto& x : f.xfers)
            if (x->ov == ov && !x->finished)
                return true;
        return false;
    };
    if (!wait && inFlight())
        return Fail(ERROR_IO_INCOMPLETE);
    b.cv.wait(lk, [&] { return !inFlight(); });
    if (ov->Internal == kStatusPending)
        return Fail(ERROR_IO_INCOMPLETE);
    if (n)
        *n = static_cast<DWORD>(ov->InternalHigh);
    if (ov->Internal != ERROR_SUCCESS)
        return Fail(static_cast<DWORD>(ov->Internal));
    return TRUE;
}

bool UsbCancel(Object& o) {
    auto& f = static_cast<UsbFileObj&>(o);
    std::unique_lock<std::mutex> lk(f.board->m);
    return CancelAll(f, lk);
}

void UsbClose(Object& o) {
    auto& f = static_cast<UsbFileObj&>(o);
    std::unique_lock<std::mutex> lk(f.board->m);
    f.closing = true;
    CancelAll(f, lk); // nothing is written into a buffer after this
}

DWORD UsbWaitIdle(Object& o, DWORD ms) {
    auto& f = static_cast<UsbFileObj&>(o);
    std::unique_lock<std::mutex> lk(f.board->m);
    auto idle = [&] { return f.xfers.empty(); };
    if (ms == INFINITE)
        f.board->cv.wait(lk, idle);
    else if (!f.board->cv.wait_for(lk, std::chrono::milliseconds(ms), idle))
        return WAIT_TIMEOUT;
    return WAIT_OBJECT_0;
}

DWORD UsbControl(Object& o, DWORD code, const void* in, DWORD nIn, void* out, DWORD nOut, DWORD* nGot) {
    auto& f = static_cast<UsbFileObj&>(o);
    *nGot = 0;
    std::uint16_t value = 0, index = 0;
    if (code == tavro::devio::usb::kIoctlDeviceDescriptor) {
        value = LIBUSB_DT_DEVICE << 8;
    } else if (code == tavro::devio::usb::kIoctlStringDescriptor) {
        if (nIn < 4)
            return ERROR_INVALID_PARAMETER;
        const auto* p = static_cast<const std::uint8_t*>(in);
        value = static_cast<std::uint16_t>(LIBUSB_DT_STRING << 8 | p[0]);
        index = static_cast<std::uint16_t>(p[2] | p[3] << 8);
    } else {
        return ERROR_INVALID_FUNCTION;
    }
    Board& b = *f.board;
    std::unique_lock<std::mutex> lk(b.m);
    if (b.gone)
        return ERROR_DEVICE_NOT_CONNECTED;
    if (f.closing)
        return ERROR_OPERATION_ABORTED;
    auto x = std::make_unique<Xfer>();
    OVERLAPPED local{};
    x->owner = &f;
    x->ov = &local;
    x->pipe = -1;
    x->buf = static_cast<std::uint8_t*>(out);
    x->len = nOut;
    // A descriptor is at most 255 bytes: asking for all of them tells an
    // answer that does not fit the caller's buffer from one that does.
    x->bounce.resize(LIBUSB_CONTROL_SETUP_SIZE + 255);
    libusb_fill_control_setup(x->bounce.data(), LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD |
                                                   LIBUSB_RECIPIENT_DEVICE,
                              LIBUSB_REQUEST_GET_DESCRIPTOR, value, index, 255);
    Xfer* raw = x.get();
    f.xfers.push_back(std::move(x));
    if (!SubmitPiece(b, *raw)) {
        f.xfers.pop_back();
        return b.gone ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
    }
    b.cv.wait(lk, [&] { return raw->finished; });
    const DWORD status = raw->cancelled ? ERROR_OPERATION_ABORTED : raw->controlStatus;
    *nGot = status == ERROR_SUCCESS ? raw->controlBytes : 0;
    f.xfers.remove_if([&](const std::unique_ptr<Xfer>& p) { return p.get() == raw; });
    b.cv.notify_all();
    return status;
}

} // namespace tavro::devio::impl
