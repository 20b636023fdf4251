// Helpers for the target-module tests: each scenario runs its simulation in
// a child process of its own (SystemC allows one per process), with its own
// stand-in server, and the test checks the child's verdict.
#ifndef TAVRO_TEST_SIM_SUPPORT_H
#define TAVRO_TEST_SIM_SUPPORT_H

#define SC_INCLUDE_DYNAMIC_PROCESSES
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <systemc>
#include <tlm>
#include <tlm_utils/simple_initiator_socket.h>

#include "EslResponder.h"
#include "TAVRO_target.h"

namespace tavro_test {

// Runs `scenario` in a forked child (forked while this process has one
// thread) and expects it to pass. The child reports its own failures; a
// watchdog alarm ends a child that hangs.
inline void RunInChild(const std::function<void()>& scenario) {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        scenario();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "simulation child " << (WIFSIGNALED(status) ? "killed by signal " : "exited with ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
}

// Collects what the module writes to std::cout (its failure lines and
// SystemC's report output) while it lives.
class CoutCapture {
public:
    CoutCapture() : m_old(std::cout.rdbuf(m_text.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(m_old); }
    std::string Text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
    std::streambuf* m_old;
};

// A memory manager that counts what it got back, so a test sees whether the
// target released a transaction exactly once.
class CountingMm : public tlm::tlm_mm_interface {
public:
    ~CountingMm() override {
        for (auto* t : m_all)
            if (t != nullptr)
                delete t;
    }
    tlm::tlm_generic_payload* Make(tlm::tlm_command cmd, sc_dt::uint64 addr, unsigned char* data, unsigned len) {
        auto* t = new tlm::tlm_generic_payload(this);
        m_all.push_back(t);
        t->set_command(cmd);
        t->set_address(addr);
        t->set_data_ptr(data);
        t->set_data_length(len);
        t->set_streaming_width(len);
        t->set_byte_enable_ptr(nullptr);
        t->set_dmi_allowed(false);
        t->set_response_status(tlm::TLM_INCOMPLETE_RESPONSE);
        t->acquire(); // the initiator's own reference
        return t;
    }
    void free(tlm::tlm_generic_payload* t) override {
        ++freed;
        for (auto*& p : m_all)
            if (p == t)
                p = nullptr;
        t->reset();
        delete t;
    }
    int freed = 0;

private:
    std::vector<tlm::tlm_generic_payload*> m_all;
};

// A scriptable initiator: its thread runs `body`; backward calls are logged
// and answered as the test chose.
class TestInitiator : public sc_core::sc_module {
public:
    struct Event {
        tlm::tlm_generic_payload* trans;
        tlm::tlm_phase phase;
        sc_core::sc_time at;    // simulated time of the call
        sc_core::sc_time delay; // the annotated delay
        tlm::tlm_response_status status;
    };
    enum class RespAnswer { AcceptThenEndResp, UpdatedEndResp, Completed };

    tlm_utils::simple_initiator_socket<TestInitiator> socket;
    std::function<void(TestInitiator&)> body;
    std::vector<Event> events;
    tlm::tlm_sync_enum endReqAnswer = tlm::TLM_ACCEPTED;
    RespAnswer respAnswer = RespAnswer::AcceptThenEndResp;
    sc_core::sc_time endRespAfter = sc_core::sc_time(7, sc_core::SC_NS);
    sc_core::sc_event backward; // notified on every backward call

    explicit TestInitiator(const sc_core::sc_module_name& name) : sc_module(name), socket("socket") {
        socket.register_nb_transport_bw(this, &TestInitiator::nb_transport_bw);
        SC_HAS_PROCESS(TestInitiator);
        SC_THREAD(Run);
    }

    // Counts the logged backward calls with `phase` for `t`.
    int Count(tlm::tlm_generic_payload* t, tlm::tlm_phase phase) const {
        int n = 0;
        for (const auto& e : events)
            n += e.trans == t && e.phase == phase;
        return n;
    }
    // The newest match: a released transaction's storage may come back for
    // the next one, and its old events must not be taken for the new one's.
    const Event* Find(tlm::tlm_generic_payload* t, tlm::tlm_phase phase) const {
        for (auto e = events.rbegin(); e != events.rend(); ++e)
            if (e->trans == t && e->phase == phase)
                return &*e;
        return nullptr;
    }
    void WaitUntil(const std::function<bool()>& done) {
        while (!done())
            wait(backward);
    }

private:
    void Run() {
        if (body)
            body(*this);
    }
    tlm::tlm_sync_enum nb_transport_bw(tlm::tlm_generic_payload& t, tlm::tlm_phase& phase, sc_core::sc_time& delay) {
        events.push_back({&t, phase, sc_core::sc_time_stamp(), delay, t.get_response_status()});
        backward.notify(sc_core::SC_ZERO_TIME);
        if (phase == tlm::END_REQ)
            return endReqAnswer;
        if (phase != tlm::BEGIN_RESP)
            return tlm::TLM_ACCEPTED;
        switch (respAnswer) {
        case RespAnswer::Completed:
            return tlm::TLM_COMPLETED;
        case RespAnswer::UpdatedEndResp:
            phase = tlm::END_RESP;
            return tlm::TLM_UPDATED;
        case RespAnswer::AcceptThenEndResp:
            break;
        }
        tlm::tlm_generic_payload* p = &t;
        sc_core::sc_spawn([this, p] {
            wait(endRespAfter);
            tlm::tlm_phase ph = tlm::END_RESP;
            sc_core::sc_time d = sc_core::SC_ZERO_TIME;
            socket->nb_transport_fw(*p, ph, d);
        });
        return tlm::TLM_ACCEPTED;
    }
};

struct Result {
    tlm::tlm_response_status status;
    sc_core::sc_time took;
    bool dmi;
};

// One blocking transaction; the DMI hint goes in set, to show whether the
// target cleared it.
inline Result Transport(TestInitiator& ini, tlm::tlm_command cmd, sc_dt::uint64 addr, unsigned char* data, unsigned len,
                 unsigned width = 0, unsigned char* be = nullptr, unsigned beLen = 0) {
    tlm::tlm_generic_payload t;
    t.set_command(cmd);
    t.set_address(addr);
    t.set_data_ptr(data);
    t.set_data_length(len);
    t.set_streaming_width(width ? width : len);
    t.set_byte_enable_ptr(be);
    t.set_byte_enable_length(beLen);
    t.set_dmi_allowed(true);
    t.set_response_status(tlm::TLM_INCOMPLETE_RESPONSE);
    sc_core::sc_time delay = sc_core::SC_ZERO_TIME;
    ini.socket->b_transport(t, delay);
    return {t.get_response_status(), delay, t.is_dmi_allowed()};
}

inline sc_core::sc_time ns(double v) { return sc_core::sc_time(v, sc_core::SC_NS); }

} // namespace tavro_test

#endif
