#include "TAVRO_target.h"
#include "TAVRO_Client.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

using namespace sc_core;

TAVRO_target::TAVRO_target(const sc_module_name& name, sc_time SystemCUnitTimePerCycle, const char* host, int nPort)
    : sc_module(name),
      t_socket("t_socket"),
      current_response(nullptr),
      m_peq(this, &TAVRO_target::peq_cb),
      start_response_event("start_response_event"),
      TargetBuffer(),
      m_pFPGA(nullptr),
      m_SystemCUnitTimePerCycle(SystemCUnitTimePerCycle) {
    t_socket.bind(*this);

    m_pFPGA = CTAVRO_IF_Factory::CreateIF();
    if (m_pFPGA == nullptr) {
        std::cout << "Get TAVRO Interface Failed!" << std::endl;
    } else {
        // The link takes a writable string; the caller's stays untouched.
        std::vector<char> hostCopy;
        if (host != nullptr)
            hostCopy.assign(host, host + std::strlen(host) + 1);
        else
            hostCopy.push_back('\0');
        if (!m_pFPGA->Init(hostCopy.data(), nPort)) {
            std::cout << "FPGA Init Failed: " << m_pFPGA->GetLastError() << std::endl;
            // Where it tried and why, for the user to act on; the line above
            // stays as it is for whoever reads it.
            auto* pClient = dynamic_cast<CTAVRO_Client*>(m_pFPGA);
            const char* szWhy = pClient != nullptr ? pClient->GetSystemReason() : "";
            std::string strWhere = std::string("server ") + (host != nullptr ? host : "(none)") + ", port " +
                                   std::to_string(nPort & 0xFFFF) + (*szWhy ? std::string(": ") + szWhy : "");
            std::cout << "FPGA Init: " << strWhere << std::endl;
            std::string strReport = std::string("cannot reach the ") + strWhere + " (" + m_pFPGA->GetLastError() +
                                    "); every transfer of this target fails";
            SC_REPORT_WARNING(kMsgConnection, strReport.c_str());
        }
    }

    SC_HAS_PROCESS(TAVRO_target);
    SC_METHOD(send_response);
    sensitive << start_response_event;
    dont_initialize();
}

TAVRO_target::~TAVRO_target() {
    ReportLinkStats();
    if (m_pFPGA != nullptr) {
        m_pFPGA->Finalize();
        delete m_pFPGA;
        m_pFPGA = nullptr;
    }
}

void TAVRO_target::end_of_simulation() {
    ReportLinkStats();
}

void TAVRO_target::ReportLinkStats() {
    // Once; and not at all for a link that was never used (a simulation that
    // stopped before its first transfer has nothing to report).
    if (m_bLinkStatsReported || m_LinkStats.Read.nTransactions + m_LinkStats.Write.nTransactions == 0)
        return;
    m_bLinkStatsReported = true;
    const std::string strName = name();
    SC_REPORT_INFO(kLinkStatsMsgType,
                   FormatLinkDirection((strName + " read").c_str(), m_LinkStats.Read).c_str());
    SC_REPORT_INFO(kLinkStatsMsgType,
                   FormatLinkDirection((strName + " write").c_str(), m_LinkStats.Write).c_str());
}

void TAVRO_target::Release(tlm::tlm_generic_payload& trans) {
    if (trans.has_mm())
        trans.release();
}

sc_time TAVRO_target::Cycle2SystemCTime(DWORD cycles) {
    return m_SystemCUnitTimePerCycle * static_cast<double>(cycles);
}

sc_time TAVRO_target::TransferTime() {
    // Summed as 32-bit counts, as the board reports them.
    return Cycle2SystemCTime(m_pFPGA->GetOperateLatency() + m_pFPGA->GetReqLatency() +
                             m_pFPGA->GetRespLatency());
}

void TAVRO_target::CountSimulated(tlm::tlm_command cmd, const sc_time& t) {
    if (cmd == tlm::TLM_READ_COMMAND)
        m_LinkStats.Read.tSimulated += t;
    else if (cmd == tlm::TLM_WRITE_COMMAND)
        m_LinkStats.Write.tSimulated += t;
}

void TAVRO_target::ReportTransferFailure(const char* szWhat, bool bLinkCalled, unsigned words, unsigned address) {
    const char* szWhy = bLinkCalled           ? m_pFPGA->GetLastError()
                        : m_pFPGA == nullptr ? "no board link"
                                             : "data bytes without a data pointer";
    char szText[1200];
    std::snprintf(szText, sizeof szText, "%s of %u words at word address 0x%03X failed: %s", szWhat, words, address,
                  szWhy);
    SC_REPORT_WARNING(kMsgTransfer, szText);
}

bool TAVRO_target::MoveData(tlm::tlm_generic_payload& trans, sc_dt::uint64 wordAddress) {
    const tlm::tlm_command cmd = trans.get_command();
    if (cmd != tlm::TLM_READ_COMMAND && cmd != tlm::TLM_WRITE_COMMAND)
        return true; // the ignore command moves nothing and cannot fail

    unsigned char* data = trans.get_data_ptr();
    const unsigned len = trans.get_data_length(); // bytes, at most kMaxBytes (checked by the callers)
    const unsigned words = len / 2;               // an odd last byte travels with no word
    const unsigned addr = static_cast<unsigned>(wordAddress);
    // No link, or data bytes without a data pointer: a failed transfer.
    const bool canMove = m_pFPGA != nullptr && (data != nullptr || len == 0);

    TAVRO_LINK_DIRECTION_STATS& stats = cmd == tlm::TLM_READ_COMMAND ? m_LinkStats.Read : m_LinkStats.Write;
    ++stats.nTransactions;
    const auto tStart = std::chrono::steady_clock::now();
    // Writes are sent straight from the transaction; the client copies them
    // byte by byte, so the data pointer need not be word-aligned.
    const bool ok = canMove && (cmd == tlm::TLM_READ_COMMAND
                                    ? m_pFPGA->ESLReadData(TargetBuffer, words, addr)
                                    : m_pFPGA->ESLWriteData(reinterpret_cast<tavro::WORD*>(data), words, addr));
    const auto nWallNs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - tStart)
            .count());
    stats.nWallTotalNs += nWallNs;
    stats.WallNs.Add(nWallNs);
    if (ok)
        stats.nBytes += 2ull * words;
    else
        ++stats.nFailed;

    if (cmd == tlm::TLM_READ_COMMAND) {
        if (!ok) {
            std::cout << "Read Data Failed!" << std::endl;
            ReportTransferFailure("read", canMove, words, addr);
            return false;
        }
        // The odd last byte of an odd-length read comes from what the
        // buffer held before: the link moves whole words only.
        if (len > 0)
            std::memcpy(data, TargetBuffer, len);
    } else {
        if (!ok) {
            std::cout << "Write Data Failed!" << std::endl;
            ReportTransferFailure("write", canMove, words, addr);
            return false;
        }
        if (len > 0)
            std::memcpy(TargetBuffer, data, len);
    }
    return true;
}

void TAVRO_target::b_transport(tlm::tlm_generic_payload& trans, sc_time& local_time) {
    const sc_dt::uint64 wordAddress = trans.get_address() >> 1;
    if (wordAddress > kMaxWordAddress) { // the start only; the end is the design's business
        trans.set_response_status(tlm::TLM_ADDRESS_ERROR_RESPONSE);
        return;
    }
    if (trans.get_streaming_width() < trans.get_data_length() || trans.get_data_length() > kMaxBytes) {
        trans.set_response_status(tlm::TLM_BURST_ERROR_RESPONSE);
        return;
    }
    const tlm::tlm_command cmd = trans.get_command();
    if ((cmd == tlm::TLM_READ_COMMAND || cmd == tlm::TLM_WRITE_COMMAND) && trans.get_byte_enable_ptr() != nullptr) {
        trans.set_response_status(tlm::TLM_BYTE_ENABLE_ERROR_RESPONSE);
        return;
    }

    const bool ok = MoveData(trans, wordAddress);
    const sc_time added = ok && m_pFPGA != nullptr
                              ? TransferTime()
                              : m_SystemCUnitTimePerCycle; // a failed transfer still takes one cycle
    local_time += added;
    CountSimulated(cmd, added);
    trans.set_dmi_allowed(false);
    trans.set_response_status(ok ? tlm::TLM_OK_RESPONSE : tlm::TLM_GENERIC_ERROR_RESPONSE);
}

bool TAVRO_target::get_direct_mem_ptr(tlm::tlm_generic_payload&, tlm::tlm_dmi&) { return false; }

unsigned int TAVRO_target::transport_dbg(tlm::tlm_generic_payload&) { return 0; }

tlm::tlm_sync_enum TAVRO_target::nb_transport_fw(tlm::tlm_generic_payload& trans, tlm::tlm_phase& phase, sc_time& t) {
    // Byte addresses up to 0x3FFF pass here; the copy step refuses
    // 0x2000..0x3FFF with the word-address bound.
    if ((trans.get_address() >> 2) > kMaxWordAddress) {
        trans.set_response_status(tlm::TLM_ADDRESS_ERROR_RESPONSE);
        return tlm::TLM_COMPLETED;
    }
    if (trans.get_streaming_width() < trans.get_data_length() || trans.get_data_length() > kMaxBytes) {
        trans.set_response_status(tlm::TLM_BURST_ERROR_RESPONSE);
        return tlm::TLM_COMPLETED;
    }

    if (phase == tlm::END_RESP) {
        m_peq.notify(trans, phase, t);
        return tlm::TLM_COMPLETED;
    }
    if (phase == tlm::BEGIN_REQ) {
        // Released once, when the module is done with it. A transaction
        // without a memory manager cannot be counted (acquiring it would
        // abort the simulation); its initiator keeps it alive until END_RESP.
        if (trans.has_mm())
            trans.acquire();
        TAVRO_V3_do_nb_copy(trans);
        DWORD req = m_pFPGA != nullptr ? m_pFPGA->GetReqLatency() : 0;
        m_peq.notify(trans, phase, t + Cycle2SystemCTime(req));
        return tlm::TLM_ACCEPTED;
    }
    SC_REPORT_ERROR("TLM-2", "Illegal transaction phase END_REQ or BEGIN_RESP received by target");
    trans.set_response_status(tlm::TLM_GENERIC_ERROR_RESPONSE);
    return tlm::TLM_COMPLETED;
}

void TAVRO_target::TAVRO_V3_do_nb_copy(tlm::tlm_generic_payload& trans) {
    const sc_dt::uint64 wordAddress = trans.get_address() >> 1;
    if (wordAddress > kMaxWordAddress) {
        trans.set_response_status(tlm::TLM_ADDRESS_ERROR_RESPONSE);
        std::cout << name() << "adr = " << wordAddress << std::endl;
        return;
    }
    const tlm::tlm_command cmd = trans.get_command();
    if ((cmd == tlm::TLM_READ_COMMAND || cmd == tlm::TLM_WRITE_COMMAND) && trans.get_byte_enable_ptr() != nullptr) {
        trans.set_response_status(tlm::TLM_BYTE_ENABLE_ERROR_RESPONSE);
        return;
    }
    // Success leaves the status alone: send_response sets it at BEGIN_RESP.
    if (!MoveData(trans, wordAddress))
        trans.set_response_status(tlm::TLM_GENERIC_ERROR_RESPONSE);
    else if (m_pFPGA != nullptr)
        CountSimulated(cmd, TransferTime()); // spread over END_REQ, BEGIN_RESP and its delay
}

void TAVRO_target::peq_cb(tlm::tlm_generic_payload& trans, const tlm::tlm_phase& phase) {
    if (phase == tlm::BEGIN_REQ) {
        send_end_req(trans);
    } else if (phase == tlm::END_RESP) {
        if (mResponseQueue.empty()) {
            // Only an initiator breaking the protocol gets here.
            SC_REPORT_WARNING("TLM-2", "END_RESP received with no response outstanding");
            return;
        }
        Release(*mResponseQueue.front());
        mResponseQueue.pop();
        if (!mResponseQueue.empty())
            start_response_event.notify(); // next response at once, no response latency
    } else if (phase == tlm::END_REQ) {
        SC_REPORT_FATAL("TLM-2", "Illegal END_REQ phase received by target");
    } else if (phase == tlm::BEGIN_RESP) {
        SC_REPORT_FATAL("TLM-2", "Illegal BEGIN_RESP phase received by target");
    } else {
        std::cout << name() << "Error - Memory peq_cb default case" << std::endl;
    }
}

tlm::tlm_sync_enum TAVRO_target::send_end_req(tlm::tlm_generic_payload& trans) {
    tlm::tlm_phase phase = tlm::END_REQ;
    sc_time delay = SC_ZERO_TIME;
    const tlm::tlm_sync_enum status = t_socket->nb_transport_bw(trans, phase, delay);
    if (status == tlm::TLM_COMPLETED) {
        Release(trans); // the initiator wants no response
        return status;
    }
    if (mResponseQueue.empty()) {
        DWORD resp = m_pFPGA != nullptr ? m_pFPGA->GetRespLatency() : 0;
        start_response_event.notify(Cycle2SystemCTime(resp));
    }
    mResponseQueue.push(&trans);
    return status;
}

void TAVRO_target::send_response() {
    if (mResponseQueue.empty())
        return;
    current_response = mResponseQueue.front();
    // An error the copy step set is what the initiator receives.
    const tlm::tlm_response_status st = current_response->get_response_status();
    if (st == tlm::TLM_INCOMPLETE_RESPONSE || st == tlm::TLM_OK_RESPONSE)
        current_response->set_response_status(tlm::TLM_OK_RESPONSE);

    tlm::tlm_phase phase = tlm::BEGIN_RESP;
    sc_time delay = Cycle2SystemCTime(m_pFPGA != nullptr ? m_pFPGA->GetOperateLatency() : 0);
    const tlm::tlm_sync_enum status = t_socket->nb_transport_bw(*current_response, phase, delay);
    if (status == tlm::TLM_UPDATED) {
        m_peq.notify(*current_response, phase, delay);
    } else if (status == tlm::TLM_COMPLETED) {
        Release(*current_response);
        mResponseQueue.pop();
        // A delta notification: this method is itself sensitive to the event
        // and would not be triggered by an immediate one.
        if (!mResponseQueue.empty())
            start_response_event.notify(SC_ZERO_TIME);
    }
}
