// What a test can do to the fake board library besides its six exports:
// switch failures on, hold and cancel transfers, read the memory and the
// call log.
// Obtained with dlsym from the test's own handle on the library, which keeps
// the library (and so its state) alive while the loader binds and releases it.
#ifndef TAVRO_TEST_FAKE_BOARD_CONTROL_H
#define TAVRO_TEST_FAKE_BOARD_CONTROL_H

#include <cstdint>

// Operations whose failure can be switched on (bit mask).
enum : unsigned {
    FAKE_FAIL_OPEN = 1u << 0,
    FAKE_FAIL_CLOSE = 1u << 1,
    FAKE_FAIL_PROGRAM = 1u << 2,
    FAKE_FAIL_READ = 1u << 3,
    FAKE_FAIL_WRITE = 1u << 4,
};

constexpr unsigned FAKE_BOARD_WORDS = 4096;
// Latencies the fake reports for every successful transfer, in board cycles.
constexpr std::uint32_t FAKE_READ_LATENCY[3] = {11, 12, 13};
constexpr std::uint32_t FAKE_WRITE_LATENCY[3] = {21, 22, 23};

extern "C" {
typedef void (*PFN_FakeBoardLibrary_Reset)(); // memory 0, no failures, log empty
typedef void (*PFN_FakeBoardLibrary_SetFailures)(unsigned nMask, const char* szText); // text becomes the last error
typedef void (*PFN_FakeBoardLibrary_HoldTransfers)(bool bHold); // false releases held transfers
typedef void (*PFN_FakeBoardLibrary_WaitTransferHeld)();        // until a transfer waits in the hold
// The cancel export ends a held transfer, which fails with szText (empty: it
// ends nothing); a held transfer first spends nPreHoldMs not yet waiting, where
// a cancel finds nothing to end.
typedef void (*PFN_FakeBoardLibrary_SetCancel)(const char* szText, int nPreHoldMs);
typedef std::uint16_t* (*PFN_FakeBoardLibrary_Memory)();        // FAKE_BOARD_WORDS words
// Calls so far, e.g. "program(1,a.bit) open(1) write(1,0x10,4) read(1,0x10,4) close(1)";
// a held transfer logs "write-begin(...)" when it enters.
typedef void (*PFN_FakeBoardLibrary_Log)(char* szOut, unsigned nChars);
}

#endif
