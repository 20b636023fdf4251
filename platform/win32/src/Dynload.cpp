#include <platform/dynload.h>

#include <cstdio>
#include <string>

HMODULE LoadLibraryFromWorkingDirectory(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr)
        return LoadLibraryA(lpLibFileName);
    const std::string name(lpLibFileName);
    const bool bFolderPart = name.find_first_of("\\/") != std::string::npos;
    const bool bAbsolute = (name.size() >= 2 && name[1] == ':') || name[0] == '\\' || name[0] == '/';
    if (!bFolderPart || bAbsolute)
        return LoadLibraryA(lpLibFileName);
    char szDir[MAX_PATH];
    const DWORD n = GetCurrentDirectoryA(sizeof szDir, szDir);
    if (n == 0 || n >= sizeof szDir)
        return LoadLibraryA(lpLibFileName);
    std::string full(szDir);
    if (full.back() != '\\' && full.back() != '/')
        full += '\\';
    full += name.rfind(".\\", 0) == 0 || name.rfind("./", 0) == 0 ? name.substr(2) : name;
    return LoadLibraryA(full.c_str());
}

const char* LoadLibraryErrorText() {
    static thread_local char szText[512];
    DWORD dwError = GetLastError();
    szText[0] = '\0';
    if (dwError == ERROR_SUCCESS)
        return szText;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0,
                             szText, sizeof(szText), nullptr);
    while (n > 0 && (szText[n - 1] == '\n' || szText[n - 1] == '\r' || szText[n - 1] == ' ' || szText[n - 1] == '.'))
        szText[--n] = '\0';
    if (n == 0)
        std::snprintf(szText, sizeof(szText), "system error %lu", static_cast<unsigned long>(dwError));
    SetLastError(dwError);
    return szText;
}
