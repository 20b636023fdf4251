// Opens pipe 0 of the USB board at argv[1] through the device layer and
// prints the Windows error of the open (0: opened). The permission test runs
// it as another user.
#include <platform/devio.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    HANDLE h = CreateFileA((std::string(argv[1]) + "\\PIPE0").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    const DWORD e = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    std::printf("%lu\n", static_cast<unsigned long>(e));
    return 0;
}
