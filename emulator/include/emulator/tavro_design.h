/* The C interface of a design the emulated FPGA runs: one shared object per
 * design, found by the design's name in the emulator's design folder. The
 * object exports one function, tavro_design_entry, which returns the table
 * below. A design built with tavro_add_rtl_design (cmake/TavroRtl.cmake) gets
 * this interface from the kit's glue around its verilated model; the Verilog
 * top-level ports behind it are described in emulator/rtl/README.md.
 *
 * One instance is one FPGA's design. Calls on one instance must not overlap;
 * the emulator makes every call from the one thread that serves the board.
 * No call blocks. */
#ifndef TAVRO_DESIGN_H
#define TAVRO_DESIGN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever the table or the meaning of a call changes; the emulator
 * refuses a design whose table carries another version. */
#define TAVRO_DESIGN_ABI_VERSION 2u

typedef struct tavro_design tavro_design; /* one instance, opaque */

/* Controller commands that reach the design as one-cycle pulses. */
enum {
    TAVRO_DESIGN_ENGINE_RESET = 1, /* engine_reset_i */
    TAVRO_DESIGN_OPTION = 2,       /* option_i = value, option_valid_i */
    TAVRO_DESIGN_IRQ_REQUEST = 3   /* irq_req_i: the host's interrupt write */
};

/* One call of run: the words offered to the design, the room for what it
 * produces, and what happened. The design is clocked while it has input
 * words left or reports itself busy, and while there is room for its output,
 * up to max_cycles edges. out_ready_i and irq_ready_i are high exactly when
 * there is room. With in_more set the host is still sending the words that
 * follow in (the rest of its FIFO item): once the design has taken every word
 * offered, the clock stops even while busy_o is high, so a design never sees
 * the edges of the host's pauses within an item and its cycle counts do not
 * depend on how the host splits its writes. */
typedef struct tavro_design_run {
    /* filled by the caller */
    const uint16_t* in;     /* input stream words, offered in order */
    size_t in_count;
    uint16_t* out;          /* output stream words land here */
    size_t out_capacity;
    uint8_t* status;        /* interrupt status bytes land here */
    size_t status_capacity;
    uint64_t max_cycles;
    int in_more;            /* more input follows: stop when in runs dry */
    /* filled by run */
    size_t in_taken;        /* input words the design took (a prefix of in) */
    size_t out_count;
    size_t status_count;
    uint64_t cycles;        /* rising edges clocked by this call */
    int busy;               /* busy_o after the last edge */
} tavro_design_run;

typedef struct tavro_design_api {
    uint32_t abi_version; /* TAVRO_DESIGN_ABI_VERSION */
    const char* name;     /* the design's name, as its .bit file carries it */
    /* A new instance, held in reset for two edges. waveform: a file to write
     * every edge to (in waveform_format), or NULL. NULL on failure, with a reason in err. */
    tavro_design* (*create)(const char* waveform, char* err, size_t err_capacity);
    void (*destroy)(tavro_design* d);
    /* rst_ni held low for `cycles` edges (at least one). */
    void (*reset)(tavro_design* d, unsigned cycles);
    /* One edge with the command's pulse high; nothing moves on the streams
     * during that edge (valid and ready inputs low). */
    void (*command)(tavro_design* d, unsigned command, uint16_t value);
    void (*run)(tavro_design* d, tavro_design_run* r);
    /* Rising edges since create. */
    uint64_t (*cycles)(const tavro_design* d);
    /* Writes what the waveform holds so far to its file, so it can be
     * opened while the design runs; nothing without a waveform. */
    void (*flush)(tavro_design* d);
    /* The waveform format create writes ("vcd", "fst"), or NULL for none. */
    const char* waveform_format;
} tavro_design_api;

typedef const tavro_design_api* (*tavro_design_entry_fn)(void);

#define TAVRO_DESIGN_ENTRY "tavro_design_entry"

#ifdef __cplusplus
}
#endif

#endif
