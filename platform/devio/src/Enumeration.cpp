// Enumeration in the device I/O layer: the boards present in the device
// folder, in slot order, with their identities; the SetupAPI calls over
// them (each board counted on the interface class it registers, which the
// caller names); the extensions DevioEnumBoards and DevioBoardPresent.
#include "DevioObjects.h"
#include "UsbTransport.h"

#include <cctype>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace tavro::devio::impl;

namespace {

// A board answers its identity request within this, or it is not present.
constexpr std::chrono::milliseconds kIdentityTimeout{1000};
// ... and once it has let that pass, later probes give it only this much, so
// a stopped board costs every later enumeration next to nothing, and is back
// as soon as it answers again.
constexpr std::chrono::milliseconds kSilentIdentityTimeout{20};

// Boards that let an identity request time out, by folder, with the control
// socket they did it on (a new board on the slot has a new one) and the
// connection whose request they have not answered. Asking a stopped board
// again would cost another wait and another entry in its backlog (a full
// backlog makes every connect wait); looking whether that one request has
// been answered costs neither, and a board that answers it is back at once.
class SilentBoards {
public:
    static SilentBoards& Get() {
        static SilentBoards* s = new SilentBoards; // used by I/O until the very end
        return *s;
    }
    // The entry of the board at path, removed: true if there was one, *fd
    // its waiting connection (-1 if none could be made).
    bool Take(const std::string& path, const struct stat& st, int* fd) {
        std::lock_guard<std::mutex> g(m_lock);
        *fd = -1;
        auto it = m_boards.find(path);
        if (it == m_boards.end())
            return false;
        Entry e = it->second;
        m_boards.erase(it);
        if (e.dev != st.st_dev || e.ino != st.st_ino) { // another board took the slot
            if (e.fd >= 0)
                ::close(e.fd);
            return false;
        }
        *fd = e.fd;
        return true;
    }
    // Remembers the board as silent; the entry owns fd.
    void Put(const std::string& path, const struct stat& st, int fd) {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_boards.size() >= kMaxRemembered) { // only costs those boards one full wait again
            for (auto& b : m_boards)
                if (b.second.fd >= 0)
                    ::close(b.second.fd);
            m_boards.clear();
        }
        Entry& e = m_boards[path];
        if (e.fd >= 0)
            ::close(e.fd);
        e = {st.st_dev, st.st_ino, fd};
    }

private:
    struct Entry {
        dev_t dev = 0;
        ino_t ino = 0;
        int fd = -1;
    };
    static constexpr std::size_t kMaxRemembered = 256;
    std::mutex m_lock;
    std::unordered_map<std::string, Entry> m_boards;
};

bool IdentityOf(const std::string& boardPath, wire::WireIdentity* id) {
    const std::string ctl = boardPath + "/ctl";
    struct stat st{};
    if (::stat(ctl.c_str(), &st) != 0)
        return false;
    SilentBoards& silent = SilentBoards::Get();
    int fd = -1;
    const bool wasSilent = silent.Take(boardPath, st, &fd);
    const bool asked = fd >= 0; // the request of an earlier probe is waiting on fd
    auto deadline = Clock::now() + (wasSilent ? kSilentIdentityTimeout : kIdentityTimeout);
    if (asked) {
        deadline = Clock::now(); // only whether the answer is there by now
    } else {
        fd = wire::ConnectUnix(ctl, wasSilent ? kSilentIdentityTimeout : kIdentityTimeout);
        if (fd < 0) {
            if (errno == EAGAIN) // a process holds the socket but does not accept
                silent.Put(boardPath, st, -1);
            return false;
        }
        wire::CtlRequest rq{wire::kCtlIdentity, 0, 0, sizeof(wire::WireIdentity)};
        if (!wire::SendAllUntil(fd, &rq, sizeof rq, deadline)) {
            ::close(fd);
            return false;
        }
    }
    if (WaitSocket(fd, POLLIN, &deadline) == 0) {
        silent.Put(boardPath, st, fd);
        return false;
    }
    // It answers (or its end closed): the rest comes at once or never.
    const auto rest = Clock::now() + kIdentityTimeout;
    wire::PipeReply rp{};
    bool ok = wire::RecvAllUntil(fd, &rp, sizeof rp, rest) && rp.status == ERROR_SUCCESS && rp.len == sizeof *id &&
              wire::RecvAllUntil(fd, id, sizeof *id, rest);
    ::close(fd);
    if (ok) {
        id->name[sizeof id->name - 1] = 0;
        id->model[sizeof id->model - 1] = 0;
    }
    return ok;
}

struct PresentBoard {
    std::string path;
    wire::WireIdentity id;
};

std::vector<PresentBoard> FolderBoards();

// Present boards of the transports TAVRO_DEVICE_BACKEND names: the device
// folder's in slot order, then the USB boards in bus and port order.
std::vector<PresentBoard> PresentBoards() {
    std::vector<PresentBoard> boards;
    const Backend backend = DeviceBackend();
    if (backend == Backend::Folder || backend == Backend::Auto)
        boards = FolderBoards();
    if (backend == Backend::Usb || backend == Backend::Auto)
        for (auto& u : UsbPresentBoards())
            boards.push_back({u.path, u.id});
    return boards;
}

std::vector<PresentBoard> FolderBoards() {
    std::string folder = DevioDeviceFolder();
    std::vector<std::pair<long, std::string>> slots;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const char* n = e->d_name;
            if (std::strncmp(n, "board", 5) != 0 || n[5] == 0 || std::strlen(n) > 12)
                continue;
            char* end = nullptr;
            long slot = std::strtol(n + 5, &end, 10);
            if (*end != 0 || slot < 0 || !std::isdigit(static_cast<unsigned char>(n[5])))
                continue;
            slots.emplace_back(slot, folder + "/" + n);
        }
        ::closedir(d);
    }
    std::sort(slots.begin(), slots.end());
    std::vector<PresentBoard> boards;
    for (auto& s : slots) {
        PresentBoard b;
        b.path = s.second;
        if (IdentityOf(b.path, &b.id))
            boards.push_back(std::move(b));
    }
    return boards;
}

void CopyText(char* dst, std::size_t cap, const char* src) {
    std::size_t n = std::min(std::strlen(src), cap - 1);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, cap - n);
}

} // namespace

namespace {

bool SameClass(const std::uint8_t (&a)[16], const GUID& g) { return std::memcmp(a, &g, sizeof a) == 0; }

bool RegistersAClass(const wire::WireIdentity& id) {
    return std::any_of(std::begin(id.interfaceClass), std::end(id.interfaceClass), [](std::uint8_t b) { return b; });
}

} // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, const char*, void*, DWORD Flags) {
    if (!ClassGuid || !(Flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DevInfoObj>();
    set->guid = *ClassGuid;
    // Only present boards exist here, whatever DIGCF_PRESENT says.
    for (auto& b : PresentBoards())
        if (RegistersAClass(b.id) && SameClass(b.id.interfaceClass, *ClassGuid))
            set->paths.push_back(b.path);
    return Handles().Add(std::move(set));
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, void*, const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 SP_DEVICE_INTERFACE_DATA* data) {
    auto set = GetAs<DevInfoObj>(DeviceInfoSet, Kind::DevInfo);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || !InterfaceClassGuid)
        return Fail(ERROR_INVALID_PARAMETER);
    if (std::memcmp(InterfaceClassGuid, &set->guid, sizeof(GUID)) != 0 || MemberIndex >= set->paths.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    data->InterfaceClassGuid = set->guid;
    data->Flags = 1; // active
    data->Reserved = MemberIndex + 1;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD size, DWORD* RequiredSize,
                                      void*) {
    auto set = GetAs<DevInfoObj>(DeviceInfoSet, Kind::DevInfo);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    if (!data || data->Reserved == 0 || data->Reserved > set->paths.size())
        return Fail(ERROR_INVALID_PARAMETER);
    const std::string& path = set->paths[data->Reserved - 1];
    DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (RequiredSize)
        *RequiredSize = need;
    if (!detail || size < need)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // 5 is what 32-bit Windows code writes, sizeof what the record is here.
    if (detail->cbSize != 5 && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return Fail(ERROR_INVALID_USER_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    if (!GetAs<DevInfoObj>(DeviceInfoSet, Kind::DevInfo))
        return Fail(ERROR_INVALID_HANDLE);
    Handles().Remove(DeviceInfoSet);
    return TRUE;
}

const char* DevioDeviceFolder() {
    thread_local std::string folder;
    const char* set = std::getenv("TAVRO_DEVICE_DIR");
    if (set && *set) {
        folder = set;
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        folder = std::string(run) + "/tavro-devices";
    } else {
        folder = "/tmp/tavro-devices-" + std::to_string(::getuid());
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder.c_str();
}

int DevioEnumBoards(DEVIO_BOARD_IDENTITY* pOut, int nMax) {
    auto boards = PresentBoards();
    for (int i = 0; i < nMax && pOut && i < static_cast<int>(boards.size()); ++i) {
        auto& b = boards[static_cast<std::size_t>(i)];
        const bool onInterface = RegistersAClass(b.id);
        // Its member index on its class, as SetupDiEnumDeviceInterfaces counts.
        int nMember = 0;
        for (int k = 0; k < i; ++k)
            nMember += onInterface && std::memcmp(boards[static_cast<std::size_t>(k)].id.interfaceClass,
                                                  b.id.interfaceClass, sizeof b.id.interfaceClass) == 0;
        std::size_t nModel = strnlen(b.id.model, sizeof b.id.model);
        if (onInterface && !b.id.modelGiven && nModel > 0 && nMember <= 9 &&
            std::isdigit(static_cast<unsigned char>(b.id.model[nModel - 1])))
            b.id.model[nModel - 1] = static_cast<char>('0' + nMember);
        CopyText(pOut[i].szName, sizeof pOut[i].szName, b.id.name);
        CopyText(pOut[i].szModel, sizeof pOut[i].szModel, b.id.model);
        pOut[i].wBoardType = b.id.type;
        pOut[i].bOnInterface = onInterface ? TRUE : FALSE;
        CopyText(pOut[i].szPath, sizeof pOut[i].szPath, b.path.c_str());
    }
    return static_cast<int>(boards.size());
}

BOOL DevioBoardPresent(const char* devicePath) {
    if (!devicePath)
        return FALSE;
    const std::string path = ToPosix(devicePath);
    if (IsUsbPath(path))
        return UsbBoardPresent(path) ? TRUE : FALSE;
    wire::WireIdentity id;
    return IdentityOf(path, &id) ? TRUE : FALSE;
}

