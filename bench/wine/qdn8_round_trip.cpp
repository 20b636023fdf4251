// ESL round trips through the board library's exports, beside a TCP
// ping-pong of the same bytes with a peer that only echoes sizes: one
// source for the Linux build (the library over the device folder) and the
// Windows build (QDNBOARD8.dll under Wine, over the test bridge's driver),
// so that wine_bench can set the two side by side from one run.
//
//   qdn8_round_trip --library FILE --echo-port P [--rounds R] [--calls N]
//
// Loads the library as the server does, opens board 0 (programmed already),
// then runs every path R interleaved rounds of N calls and prints one line
// per path: "<case>|<layer>|<median us>|<p99 us>|<ok>". The peer at
// 127.0.0.1:P answers each 8-byte header {out, back} followed by `out`
// bytes with `back` bytes.
#include <LatencyRounds.h>

#include <platform/dynload.h>
#include <platform/winsock.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using OpenFn = bool (*)(int);
using CloseFn = bool (*)(int);
using EslFn = bool (*)(int, WORD*, unsigned int, unsigned int, DWORD*);
using EslWriteFn = bool (*)(int, const WORD*, unsigned int, unsigned int, DWORD*);
using MsgFn = const char* (*)(int);

// ESL request and reply sizes on the wire for n words (header, words, padding
// to the board's 512-byte reply blocks), which the ping-pong moves too.
struct Case {
    const char* name;
    bool write;
    unsigned words;
    std::uint32_t out;
    std::uint32_t back;
};
const Case kCases[] = {
    {"read 2 words", false, 2, 28, 512},
    {"read 4096 words", false, 4096, 28, 8704},
    {"write 4096 words", true, 4096, 8220, 512},
};

// Sends (out) or receives n bytes whole; false when the peer went away.
bool Move(SOCKET s, bool out, char* p, int n) {
    while (n > 0) {
        int k = out ? send(s, p, n, 0) : recv(s, p, n, 0);
        if (k <= 0)
            return false;
        p += k;
        n -= k;
    }
    return true;
}

SOCKET ConnectEcho(unsigned port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// The export's exact type; the cast goes through the plain function pointer
// type, which every compiler takes to any other without a warning.
template <class Fn>
Fn Export(HMODULE lib, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(lib, name)));
}

int Usage() {
    std::fprintf(stderr, "usage: qdn8_round_trip --library FILE --echo-port P [--rounds R] [--calls N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string library;
    unsigned echoPort = 0;
    int rounds = 5, calls = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--library")
            library = argv[i + 1];
        else if (opt == "--echo-port")
            echoPort = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (opt == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else if (opt == "--calls")
            calls = std::atoi(argv[i + 1]);
        else
            return Usage();
    }
    if (library.empty() || echoPort == 0 || echoPort > 65535 || rounds < 1 || calls < 1 || argc % 2 == 0)
        return Usage();

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return std::fprintf(stderr, "qdn8_round_trip: no sockets\n"), 1;
    HMODULE lib = LoadLibraryA(library.c_str());
    if (!lib)
        return std::fprintf(stderr, "qdn8_round_trip: %s does not load\n", library.c_str()), 1;
    auto open = Export<OpenFn>(lib, "TAVRO_QDN8_AppOpen");
    auto close = Export<CloseFn>(lib, "TAVRO_QDN8_AppClose");
    auto read = Export<EslFn>(lib, "TAVRO_QDN8_ESLReadData");
    auto write = Export<EslWriteFn>(lib, "TAVRO_QDN8_ESLWriteData");
    auto msg = Export<MsgFn>(lib, "TAVRO_QDN8_GetLastErrorMsg");
    if (!open || !close || !read || !write || !msg)
        return std::fprintf(stderr, "qdn8_round_trip: %s lacks an export\n", library.c_str()), 1;
    if (!open(0))
        return std::fprintf(stderr, "qdn8_round_trip: board 0 does not open: %s\n", msg(0)), 1;
    SOCKET echo = ConnectEcho(echoPort);
    if (echo == INVALID_SOCKET)
        return std::fprintf(stderr, "qdn8_round_trip: no echo peer at port %u\n", echoPort), 1;

    std::vector<WORD> words(4096, 0x5A5A);
    std::vector<char> bytes(16384);
    DWORD lat[3];
    CLatencyRounds paths;
    for (const Case& c : kCases) {
        paths.Add(std::string(c.name) + "|TCP ping-pong", [&, c] {
            std::uint32_t hdr[2] = {c.out, c.back};
            std::memcpy(bytes.data(), hdr, sizeof hdr);
            return Move(echo, true, bytes.data(), static_cast<int>(sizeof hdr + c.out)) &&
                   Move(echo, false, bytes.data(), static_cast<int>(c.back));
        });
        paths.Add(std::string(c.name) + "|library", [&, c] {
            return c.write ? write(0, words.data(), c.words, 0, lat) : read(0, words.data(), c.words, 0, lat);
        });
    }
    paths.Run(rounds, calls);
    for (const Case& c : kCases)
        for (const char* layer : {"TCP ping-pong", "library"}) {
            const std::string name = std::string(c.name) + "|" + layer;
            LatencySummary s = paths.Summary(name);
            std::printf("%s|%.1f|%.1f|%s\n", name.c_str(), s.p50Us, s.p99Us, s.ok ? "ok" : "failed");
        }
    std::fflush(stdout);
    closesocket(echo);
    close(0);
    FreeLibrary(lib);
    WSACleanup();
    return 0;
}
