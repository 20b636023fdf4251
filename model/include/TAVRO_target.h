// The design in the FPGA as a TLM-2.0 target: one 32-bit socket in front of
// an address space of 4096 16-bit words, served blocking (b_transport) and
// approximately timed (the four-phase base protocol). Every transfer goes
// through the board link, and the three latencies of its answer, in board
// clock cycles, become simulated time.
//
// Everything runs in the SystemC scheduler's thread; a link call blocks it
// until the server has replied, so simulated time stands still meanwhile.
#ifndef TAVRO_TARGET_H
#define TAVRO_TARGET_H

#include <queue>
#include <string>

#include <systemc>
#include <tlm>
#include <tlm_utils/peq_with_cb_and_phase.h>

#include "TAVRO_LinkStats.h"
#include "TAVRO_types.h"

class CTAVRO_if;

class TAVRO_target : public sc_core::sc_module, public tlm::tlm_fw_transport_if<tlm::tlm_base_protocol_types> {
public:
    tlm::tlm_target_socket<32> t_socket;

    // SystemCUnitTimePerCycle: simulated duration of one board clock cycle.
    // host (name or numeric IPv4 address) is used only while constructing.
    // A server that cannot be reached does not stop construction: the module
    // then fails every transfer.
    TAVRO_target(const sc_core::sc_module_name& name, sc_core::sc_time SystemCUnitTimePerCycle, const char* host,
                 int nPort);
    ~TAVRO_target() override;
    TAVRO_target(const TAVRO_target&) = delete;
    TAVRO_target& operator=(const TAVRO_target&) = delete;

    // The words TargetBuffer holds, and the largest transaction, in bytes.
    static constexpr unsigned kBufferWords = 4096;
    static constexpr unsigned kMaxBytes = 2 * kBufferWords;
    static constexpr sc_dt::uint64 kMaxWordAddress = 0xFFF;

    // Message types of what the module reports through SystemC's report
    // handler, always as SC_WARNING (beside its lines on standard output):
    //   kMsgConnection  once, at construction, when the server can't be
    //                   reached: host, port and the reason;
    //   kMsgTransfer    once per read or write whose link call failed, with
    //                   the link's reason.
    // Count them with sc_report_handler::get_count(type), silence them with
    // set_actions(type, SC_DO_NOTHING), end the simulation at the first with
    // set_actions(type, SC_DISPLAY | SC_STOP), or treat them as errors with
    // set_actions(type, SC_WARNING, SC_DISPLAY | SC_THROW) (model/README.md).
    static constexpr const char* kMsgConnection = "/TAVRO/target/connection";
    static constexpr const char* kMsgTransfer = "/TAVRO/target/transfer";

    // What the link did so far (see TAVRO_LinkStats.h). Transactions refused
    // before reaching the link (address, width, byte enables) are not counted.
    const TAVRO_LINK_STATS& GetLinkStats() const { return m_LinkStats; }
    void ResetLinkStats() { m_LinkStats = TAVRO_LINK_STATS(); }

    // Message type of the statistics reported (SC_INFO) at the end of the
    // simulation, one report per direction. Switch them off with
    // sc_core::sc_report_handler::set_actions(TAVRO_target::kLinkStatsMsgType, sc_core::SC_DO_NOTHING).
    static constexpr const char* kLinkStatsMsgType = "/TAVRO/target/link";

private:
    // Reports the statistics; once, at the end of the simulation, or at
    // destruction when the simulation never ended by sc_stop.
    void end_of_simulation() override;
    void ReportLinkStats();

    void b_transport(tlm::tlm_generic_payload& trans, sc_core::sc_time& local_time) override;
    bool get_direct_mem_ptr(tlm::tlm_generic_payload& trans, tlm::tlm_dmi& dmi_data) override;
    tlm::tlm_sync_enum nb_transport_fw(tlm::tlm_generic_payload& trans, tlm::tlm_phase& phase,
                                       sc_core::sc_time& t) override;
    unsigned int transport_dbg(tlm::tlm_generic_payload& trans) override;

    void peq_cb(tlm::tlm_generic_payload& trans, const tlm::tlm_phase& phase);
    tlm::tlm_sync_enum send_end_req(tlm::tlm_generic_payload& trans);
    void send_response();
    void TAVRO_V3_do_nb_copy(tlm::tlm_generic_payload& trans);
    sc_core::sc_time Cycle2SystemCTime(tavro::DWORD cycles);

    // Moves the data of a read or write through the link (or nothing for the
    // ignore command). False when the link call failed; the failure message
    // is already on standard output and reported as kMsgTransfer.
    bool MoveData(tlm::tlm_generic_payload& trans, sc_dt::uint64 wordAddress);
    // Request + response + operation latency of the link's latest transfer.
    sc_core::sc_time TransferTime();
    // Adds simulated time to the statistics of the command's direction.
    void CountSimulated(tlm::tlm_command cmd, const sc_core::sc_time& t);
    // Drops the module's reference, taken at BEGIN_REQ if the transaction has
    // a memory manager.
    static void Release(tlm::tlm_generic_payload& trans);
    void ReportTransferFailure(const char* szWhat, bool bLinkCalled, unsigned words, unsigned address);

    tlm::tlm_generic_payload* current_response;
    tlm_utils::peq_with_cb_and_phase<TAVRO_target> m_peq;
    sc_core::sc_event start_response_event;
    tavro::WORD TargetBuffer[kBufferWords];
    std::queue<tlm::tlm_generic_payload*> mResponseQueue; // acquired, END_REQ done, response pending
    CTAVRO_if* m_pFPGA;                                    // owned
    sc_core::sc_time m_SystemCUnitTimePerCycle;
    TAVRO_LINK_STATS m_LinkStats;
    bool m_bLinkStatsReported = false;
};

#endif
