#include <platform/winsock.h>

#include <cstdio>

const char* SocketErrorText() {
    static thread_local char szText[256];
    const int nError = WSAGetLastError();
    szText[0] = '\0';
    if (nError == 0)
        return szText;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(nError), 0, szText, sizeof szText, nullptr);
    while (n > 0 && (szText[n - 1] == '\n' || szText[n - 1] == '\r' || szText[n - 1] == ' ' || szText[n - 1] == '.'))
        szText[--n] = '\0';
    if (n == 0)
        std::snprintf(szText, sizeof szText, "Winsock error %d", nError);
    WSASetLastError(nError);
    return szText;
}
