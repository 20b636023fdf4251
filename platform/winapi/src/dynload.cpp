#include <platform/dynload.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;

// Folder of the running program, with a trailing '/', or empty.
std::string ProgramFolder() {
    char szPath[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
    if (n <= 0)
        return std::string();
    std::string path(szPath, static_cast<size_t>(n));
    const size_t nSlash = path.rfind('/');
    return nSlash == std::string::npos ? std::string() : path.substr(0, nSlash + 1);
}

} // namespace

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr || *lpLibFileName == '\0')
        return nullptr;
    std::string path(lpLibFileName);
    for (char& c : path)
        if (c == '\\')
            c = '/';

    if (path.find('/') != std::string::npos)
        return ::dlopen(path.c_str(), kOpenFlags);

    // A bare name: the program's folder, the current directory, then the
    // dynamic linker's own search (a bare name to dlopen skips the first two).
    const std::string folder = ProgramFolder();
    if (!folder.empty())
        if (void* h = ::dlopen((folder + path).c_str(), kOpenFlags))
            return h;
    if (void* h = ::dlopen(("./" + path).c_str(), kOpenFlags))
        return h;
    return ::dlopen(path.c_str(), kOpenFlags);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (hModule == nullptr || lpProcName == nullptr)
        return nullptr;
    void* pSymbol = ::dlsym(hModule, lpProcName);
    // POSIX guarantees that an object pointer from dlsym converts to a
    // function pointer.
    return reinterpret_cast<FARPROC>(pSymbol);
}

BOOL FreeLibrary(HMODULE hLibModule) {
    if (hLibModule == nullptr)
        return FALSE;
    return ::dlclose(hLibModule) == 0 ? TRUE : FALSE;
}
