// The board link: how the simulation reaches the design in the FPGA without
// knowing how the board is reached. Counts are 16-bit words and addresses are
// word addresses; converting TLM bytes is the target module's business.
//
// One thread at a time (in a simulation, the SystemC scheduler's); no locks.
// Failures are returned as false with the reason in GetLastError(), never
// thrown.
#ifndef TAVRO_IF_H
#define TAVRO_IF_H

#include "ESLPacket.h" // WORD, DWORD

class CTAVRO_if {
public:
    CTAVRO_if() : m_bInit(false) {}
    virtual ~CTAVRO_if() {}

    // Direct board access (board index, board library, design file).
    virtual bool Init(int nBoardIdx, char* DLL_Path, char* DesignFile) = 0;
    // A server given by host name or numeric IPv4 address and TCP port.
    virtual bool Init(char* Host, int nPort) = 0;
    virtual bool Finalize() = 0;
    // pUserBuffer holds at least nSize words.
    virtual bool ESLReadData(WORD* pUserBuffer, unsigned int nSize, unsigned int Address) = 0;
    virtual bool ESLWriteData(WORD* pUserBuffer, unsigned int nSize, unsigned int Address) = 0;

    // The link's own buffer, valid as long as the link lives.
    char* GetLastError() { return m_szErr; }
    bool IsInit() { return m_bInit; }
    // Board clock cycles of the latest successful transfer; a failed
    // transfer leaves them as they were.
    DWORD GetReqLatency() { return m_dwReq; }
    DWORD GetRespLatency() { return m_dwResp; }
    DWORD GetOperateLatency() { return m_dwOperate; }
    void SetReqLatency(DWORD cycles) { m_dwReq = cycles; }
    void SetRespLatency(DWORD cycles) { m_dwResp = cycles; }
    void SetOperateLatency(DWORD cycles) { m_dwOperate = cycles; }

protected:
    bool m_bInit;
    char m_szErr[1024] = {}; // empty until the first failure
    DWORD m_dwReq = 0;       // all three 0 until the first transfer
    DWORD m_dwResp = 0;
    DWORD m_dwOperate = 0;
};

class CTAVRO_IF_Factory {
public:
    // A new, uninitialised network client; the caller owns it. Never null (a
    // failed allocation throws std::bad_alloc).
    static CTAVRO_if* CreateIF();
};

#endif
