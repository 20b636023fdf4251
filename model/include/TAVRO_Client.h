// The board link over TCP: every transfer is one ESL request to the server
// and one reply back, on one connection kept for the link's whole life.
// Calls block until the reply is complete (or the connection has failed).
#ifndef TAVRO_CLIENT_H
#define TAVRO_CLIENT_H

#include "TAVRO_if.h"

class CTAVRO_Client : public CTAVRO_if {
public:
    CTAVRO_Client();
    ~CTAVRO_Client() override;
    CTAVRO_Client(const CTAVRO_Client&) = delete;
    CTAVRO_Client& operator=(const CTAVRO_Client&) = delete;

    bool Init(int nBoardIdx, char* DLL_Path, char* DesignFile) override;
    bool Init(char* Host, int nPort) override;
    bool Finalize() override;
    bool ESLReadData(WORD* pUserBuffer, unsigned int nSize, unsigned int Address) override;
    bool ESLWriteData(WORD* pUserBuffer, unsigned int nSize, unsigned int Address) override;

    // How long one reply may keep the link waiting before the connection is
    // taken as dead. Generous: the server's own board time-out is 5 s per
    // transfer; this only stops a vanished host from hanging the simulation.
    static constexpr int kReplyTimeoutMs = 60000;

    // The system's own reason for the latest failure of Init (the resolver's
    // or the connection's), beside the last-error text; empty when Init
    // failed for no system reason or has not failed.
    const char* GetSystemReason() const { return m_szSystemReason; }

private:
    bool Transfer(BYTE type, WORD* pUserBuffer, unsigned int nSize, unsigned int Address);
    bool SendAll(const unsigned char* p, std::size_t n);
    bool RecvAll(unsigned char* p, std::size_t n);
    void Fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // A reply the server flagged as failed: the last-error text, with the
    // server's reason when the reply carries one.
    void FailFlagged(const unsigned char* pReason, std::size_t nReasonBytes);
    void Drop(); // close after a broken exchange: the stream cannot be resynchronised

    int m_hSocket; // -1 until Init has created a socket
    char m_szSystemReason[256] = {};
};

#endif
