#include <platform/dynload.h>

#include <cstdio>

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
