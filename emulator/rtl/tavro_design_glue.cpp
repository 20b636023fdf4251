// The C interface of tavro_design.h around one verilated top level
// (Vtavro_design, the prefix tavro_add_rtl_design gives every design). Thin
// on purpose: it clocks, resets, offers and collects words; what the design
// does is the design's own.
//
// One clock cycle: the inputs are set with the clock low and the model is
// evaluated, so the handshake outputs show what moves on the coming edge;
// what moved is taken; then the rising edge. In a VCD waveform one cycle is
// two time units, the low half at 2c and the high half at 2c + 1; in an FST
// waveform four, the low half at 4c and the high half at 4c + 2.
#include <emulator/tavro_design.h>

#include "Vtavro_design.h"
#include <verilated.h>
// The waveform format the design was verilated for (--trace-fst in its
// VERILATOR_ARGS: FST; otherwise VCD).
#if VM_TRACE_FST
#include <verilated_fst_c.h>
using Waveform = VerilatedFstC;
#define TAVRO_WAVEFORM_FORMAT "fst"
// The FST writer puts out what it holds only at the next time change, so a
// flush ends with a time mark between two cycles: a cycle is four time units.
constexpr std::uint64_t kCycleUnits = 4;
#else
#include <verilated_vcd_c.h>
using Waveform = VerilatedVcdC;
#define TAVRO_WAVEFORM_FORMAT "vcd"
constexpr std::uint64_t kCycleUnits = 2;
#endif

#include <cstdio>
#include <memory>
#include <exception>

struct tavro_design {
    std::unique_ptr<VerilatedContext> ctx;
    std::unique_ptr<Vtavro_design> top;
    std::unique_ptr<Waveform> wave;
    std::uint64_t cycles = 0;
    std::uint64_t flushedAt = 0; // cycles when the waveform was last flushed
    std::uint16_t option = 0;
};

namespace {

void Dump(tavro_design* d, std::uint64_t t) {
    if (d->wave)
        d->wave->dump(t);
}

// The clock low and the inputs evaluated, not yet a cycle of the waveform:
// the cycle that follows sets its own inputs.
void Evaluate(tavro_design* d) {
    d->top->clk_i = 0;
    d->top->eval();
}

// Evaluates the inputs set for this cycle (clock low).
void Settle(tavro_design* d) {
    d->top->clk_i = 0;
    d->top->eval();
    Dump(d, kCycleUnits * d->cycles);
}

void RisingEdge(tavro_design* d) {
    d->top->clk_i = 1;
    d->top->eval();
    Dump(d, kCycleUnits * d->cycles + kCycleUnits / 2);
    ++d->cycles;
}

void Quiet(Vtavro_design& t) {
    t.in_valid_i = 0;
    t.out_ready_i = 0;
    t.irq_ready_i = 0;
    t.engine_reset_i = 0;
    t.option_valid_i = 0;
    t.irq_req_i = 0;
}

void Reset(tavro_design* d, unsigned cycles) {
    Vtavro_design& t = *d->top;
    Quiet(t);
    t.rst_ni = 0;
    for (unsigned i = 0; i < (cycles ? cycles : 1); ++i) {
        Settle(d);
        RisingEdge(d);
    }
    t.rst_ni = 1;
    Evaluate(d);
}

tavro_design* CreateOrThrow(const char* waveform, char* err, size_t cap) {
    auto d = std::make_unique<tavro_design>();
    d->ctx = std::make_unique<VerilatedContext>();
    // The model is verilated single-threaded; a context would otherwise start
    // a pool of idle worker threads per instance.
    d->ctx->threads(1);
    if (waveform)
        d->ctx->traceEverOn(true);
    d->top = std::make_unique<Vtavro_design>(d->ctx.get(), "top");
    if (waveform) {
        d->wave = std::make_unique<Waveform>();
        d->top->trace(d->wave.get(), 99);
        d->wave->open(waveform);
        if (!d->wave->isOpen()) {
            std::snprintf(err, cap, "can not write the waveform %s", waveform);
            return nullptr;
        }
    }
    d->top->option_i = 0;
    Reset(d.get(), 2);
    return d.release();
}

// Nothing throws across the C interface.
tavro_design* Create(const char* waveform, char* err, size_t cap) {
    try {
        return CreateOrThrow(waveform, err, cap);
    } catch (const std::exception& e) {
        std::snprintf(err, cap, "%s", e.what());
    } catch (...) {
        std::snprintf(err, cap, "the model could not be created");
    }
    return nullptr;
}

void Destroy(tavro_design* d) {
    if (!d)
        return;
    if (d->wave)
        d->wave->close();
    d->top->final();
    delete d;
}

void Command(tavro_design* d, unsigned command, std::uint16_t value) {
    Vtavro_design& t = *d->top;
    Quiet(t);
    if (command == TAVRO_DESIGN_ENGINE_RESET) {
        t.engine_reset_i = 1;
    } else if (command == TAVRO_DESIGN_OPTION) {
        d->option = value;
        t.option_i = value;
        t.option_valid_i = 1;
    } else if (command == TAVRO_DESIGN_IRQ_REQUEST) {
        t.irq_req_i = 1;
    } else {
        return;
    }
    Settle(d);
    RisingEdge(d);
    Quiet(t);
    Evaluate(d);
}

void Run(tavro_design* d, tavro_design_run* r) {
    Vtavro_design& t = *d->top;
    r->in_taken = r->out_count = r->status_count = 0;
    r->cycles = 0;
    t.engine_reset_i = 0;
    t.option_valid_i = 0;
    t.irq_req_i = 0;
    while (r->cycles < r->max_cycles) {
        const bool input = r->in_taken < r->in_count;
        // busy_o comes from the design's state, so it is current after the last edge.
        if (!input && (r->in_more || !t.busy_o))
            break; // nothing to do, or waiting for the host's next word: the clock stops
        if (r->out_count == r->out_capacity || r->status_count == r->status_capacity)
            break; // no room: the caller collects first
        t.in_valid_i = input;
        t.in_data_i = input ? r->in[r->in_taken] : 0;
        t.out_ready_i = 1;
        t.irq_ready_i = 1;
        Settle(d);
        if (input && t.in_ready_o)
            ++r->in_taken;
        if (t.out_valid_o)
            r->out[r->out_count++] = t.out_data_o;
        if (t.irq_valid_o)
            r->status[r->status_count++] = t.irq_status_o;
        RisingEdge(d);
        ++r->cycles;
    }
    Quiet(t);
    r->busy = t.busy_o;
}

std::uint64_t Cycles(const tavro_design* d) {
    return d->cycles;
}

void Flush(tavro_design* d) {
    if (!d->wave || d->cycles == d->flushedAt)
        return;
    d->flushedAt = d->cycles;
    d->wave->flush();
#if VM_TRACE_FST
    d->wave->dump(kCycleUnits * d->cycles - 1); // the time change that writes the block out
#endif
}

} // namespace

extern "C" __attribute__((visibility("default"))) const tavro_design_api* tavro_design_entry(void) {
    static const tavro_design_api api = {TAVRO_DESIGN_ABI_VERSION, TAVRO_DESIGN_NAME, Create, Destroy, Reset,
                                         Command, Run, Cycles, Flush, TAVRO_WAVEFORM_FORMAT};
    return &api;
}
