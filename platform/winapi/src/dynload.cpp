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

thread_local std::string t_strLoadError;

// dlopen, keeping the linker's reason of a failure for LoadLibraryErrorText.
void* Open(const std::string& path) {
    void* h = ::dlopen(path.c_str(), kOpenFlags);
    if (h == nullptr) {
        const char* szWhy = ::dlerror();
        t_strLoadError = szWhy != nullptr ? szWhy : path + ": cannot be loaded";
    }
    return h;
}

DWORD CopyOut(const std::string& text, char* pOut, DWORD nSize) {
    if (pOut == nullptr || nSize == 0)
        return 0;
    if (text.empty() || text.size() >= nSize) {
        pOut[0] = '\0';
        return 0;
    }
    text.copy(pOut, text.size());
    pOut[text.size()] = '\0';
    return static_cast<DWORD>(text.size());
}

} // namespace

const char* LoadLibraryErrorText() {
    return t_strLoadError.c_str();
}

DWORD GetModuleFileNameA(HMODULE hModule, char* lpFilename, DWORD nSize) {
    char szPath[PATH_MAX];
    const ssize_t n = hModule == nullptr ? ::readlink("/proc/self/exe", szPath, sizeof(szPath) - 1) : -1;
    return CopyOut(n > 0 ? std::string(szPath, static_cast<size_t>(n)) : std::string(), lpFilename, nSize);
}

DWORD GetCurrentDirectoryA(DWORD nBufferLength, char* lpBuffer) {
    char szPath[PATH_MAX];
    return CopyOut(::getcwd(szPath, sizeof szPath) != nullptr ? std::string(szPath) : std::string(), lpBuffer,
                   nBufferLength);
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
        t_strLoadError = "no file name";
        return nullptr;
    }
    std::string path(lpLibFileName);
    for (char& c : path)
        if (c == '\\')
            c = '/';

    if (path.find('/') != std::string::npos)
        return Open(path);

    // A bare name: the program's folder, the current directory, then the
    // dynamic linker's own search (a bare name to dlopen skips the first two).
    const std::string folder = ProgramFolder();
    if (!folder.empty())
        if (void* h = Open(folder + path))
            return h;
    if (void* h = Open("./" + path))
        return h;
    return Open(path);
}

HMODULE LoadLibraryFromWorkingDirectory(LPCSTR lpLibFileName) {
    return LoadLibraryA(lpLibFileName);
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
