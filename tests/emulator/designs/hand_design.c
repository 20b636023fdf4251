/* A design written by hand against the C interface, built in variants that
 * break it: HAND_VERSION_OVERRIDE sets the table's version, HAND_WITHOUT_RUN and
 * HAND_WITHOUT_NAME leave entries out, HAND_SLOW makes a slow model that is
 * always busy. The complete variant loops its input back, one word per
 * cycle. */
#include <emulator/tavro_design.h>

#include <stdlib.h>
#include <time.h>

struct tavro_design {
    uint64_t cycles;
};

static tavro_design* Create(const char* waveform, char* err, size_t cap) {
    (void)waveform;
    (void)err;
    (void)cap;
    return (tavro_design*)calloc(1, sizeof(tavro_design));
}
static void Destroy(tavro_design* d) { free(d); }
static void Reset(tavro_design* d, unsigned cycles) { d->cycles += cycles ? cycles : 1; }
static void Command(tavro_design* d, unsigned command, uint16_t value) {
    (void)command;
    (void)value;
    ++d->cycles;
}
#ifdef HAND_SLOW
/* A slow model that never gets idle: each cycle costs about 50 us. */
static void SlowCycle(void) {
    struct timespec t0, t;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    do {
        clock_gettime(CLOCK_MONOTONIC, &t);
    } while ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) < 50000L);
}
#endif

__attribute__((unused)) static void Run(tavro_design* d, tavro_design_run* r) {
    r->in_taken = r->out_count = r->status_count = 0;
    r->cycles = 0;
#ifdef HAND_SLOW
    while (r->cycles < r->max_cycles) {
        SlowCycle();
        ++r->cycles;
    }
    d->cycles += r->cycles;
    r->busy = 1;
#else
    while (r->in_taken < r->in_count && r->out_count < r->out_capacity && r->cycles < r->max_cycles) {
        r->out[r->out_count++] = r->in[r->in_taken++];
        ++r->cycles;
    }
    d->cycles += r->cycles;
    r->busy = 0;
#endif
}
static uint64_t Cycles(const tavro_design* d) { return d->cycles; }
static void Flush(tavro_design* d) { (void)d; }

#ifdef HAND_VERSION_OVERRIDE
#define HAND_VERSION HAND_VERSION_OVERRIDE
#else
#define HAND_VERSION TAVRO_DESIGN_ABI_VERSION
#endif
#ifdef HAND_WITHOUT_RUN
#define HAND_RUN NULL
#else
#define HAND_RUN Run
#endif
#ifdef HAND_WITHOUT_NAME
#define HAND_NAME NULL
#else
#define HAND_NAME HAND_DESIGN_NAME
#endif

__attribute__((visibility("default"))) const tavro_design_api* tavro_design_entry(void) {
    static const tavro_design_api api = {HAND_VERSION, HAND_NAME, Create, Destroy, Reset, Command, HAND_RUN, Cycles,
                                         Flush, NULL};
    return &api;
}
