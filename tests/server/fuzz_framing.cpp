// Arbitrary byte streams through the framing and ProcessData, with the loader
// running the fake board library. The first input byte picks how the stream
// is cut into receives and when the send buffer drains, so that packets split
// and pile up in every way a socket could deliver them.
#include <ESLServer.h>
#include <TAVRO_SDK.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct Harness {
    Harness() {
        if (chdir(CORVANE_FAKE_SDK_DIR) == 0) {
            sdk.SelectBoard("QDN8 Board 0");
            sdk.Open();
        }
        server.SetSDK(&sdk);
    }
    CTAVRO_SDK sdk;
    CESLServer server;
    CLIENT_CONTEXT ctx;
};

Harness* g_pHarness = nullptr;

void CheckAt(bool bHolds, int nLine) {
    if (!bHolds) {
        std::fprintf(stderr, "invariant broken at line %d\n", nLine);
        __builtin_trap();
    }
}
#define Check(cond) CheckAt((cond), __LINE__)

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The server's traces would drown the fuzzer's output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    g_pHarness = new Harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize == 0 || g_pHarness == nullptr)
        return 0;
    CLIENT_CONTEXT& ctx = g_pHarness->ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.hSocket = INVALID_SOCKET;
    std::uint32_t nRng = pData[0] * 2654435761u + 1;
    ++pData;
    --nSize;

    std::size_t nAt = 0;
    while (nAt < nSize) {
        nRng = nRng * 1103515245u + 12345u;
        const int nRoom = TAVRO_SERVER_BUFFER_BYTES - ctx.nRecvLen;
        // The loop reads only while no reply waits; then there must be room.
        Check(ctx.nSendLen > 0 || nRoom > 0);
        if (ctx.nSendLen == 0 || (nRng & 0x100) != 0) {
            std::size_t nChunk = 1 + (nRng >> 16) % 4200;
            if (nChunk > static_cast<std::size_t>(nRoom))
                nChunk = static_cast<std::size_t>(nRoom);
            if (nChunk > nSize - nAt)
                nChunk = nSize - nAt;
            std::memcpy(ctx.pRecvBuf + ctx.nRecvLen, pData + nAt, nChunk);
            ctx.nRecvLen += static_cast<int>(nChunk);
            nAt += nChunk;
        }
        if (!g_pHarness->server.FramePackets(&ctx))
            return 0; // the connection ends
        Check(ctx.nRecvLen >= 0 && ctx.nRecvLen <= TAVRO_SERVER_BUFFER_BYTES);
        Check(ctx.nSendLen >= 0 && ctx.nSendLen <= TAVRO_SERVER_BUFFER_BYTES);
        // A send takes some or all of the pending replies.
        if (ctx.nSendLen > 0) {
            const int nSent =
                (nRng & 0x200) != 0 ? ctx.nSendLen : 1 + static_cast<int>((nRng >> 8) % ctx.nSendLen);
            std::memmove(ctx.pSendBuf, ctx.pSendBuf + nSent, static_cast<std::size_t>(ctx.nSendLen - nSent));
            ctx.nSendLen -= nSent;
        }
    }
    return 0;
}
