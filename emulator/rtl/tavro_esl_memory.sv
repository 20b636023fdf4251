// The kit's reference design: the ESL engine on a 4096-word memory without
// wait states. Addresses wrap at 4096 words. Each interrupt write is answered
// with status byte 0x01.
module tavro_esl_memory (
    input  logic        clk_i,
    input  logic        rst_ni,

    input  logic [15:0] in_data_i,
    input  logic        in_valid_i,
    output logic        in_ready_o,

    output logic [15:0] out_data_o,
    output logic        out_valid_o,
    input  logic        out_ready_i,

    input  logic        engine_reset_i,
    /* verilator lint_off UNUSEDSIGNAL */
    input  logic [15:0] option_i,        // this design has no channels
    input  logic        option_valid_i,
    /* verilator lint_on UNUSEDSIGNAL */

    input  logic        irq_req_i,
    output logic [7:0]  irq_status_o,
    output logic        irq_valid_o,
    input  logic        irq_ready_i,

    output logic        busy_o
);
    logic [31:0] bus_addr;
    logic [15:0] bus_wdata, bus_rdata;
    logic        bus_we, bus_re, bus_ready, engine_busy;

    tavro_esl_engine u_engine (
        .clk_i, .rst_ni, .soft_reset_i(engine_reset_i),
        .in_data_i, .in_valid_i, .in_ready_o,
        .out_data_o, .out_valid_o, .out_ready_i,
        .bus_addr_o(bus_addr), .bus_wdata_o(bus_wdata), .bus_we_o(bus_we), .bus_re_o(bus_re),
        .bus_rdata_i(bus_rdata), .bus_ready_i(bus_ready), .busy_o(engine_busy)
    );

    /* verilator lint_off UNUSEDSIGNAL */
    logic [19:0] addr_high;  // the memory wraps: the high address bits select nothing
    /* verilator lint_on UNUSEDSIGNAL */
    assign addr_high = bus_addr[31:12];

    tavro_wait_mem #(.AddrBits(12)) u_mem (
        .clk_i, .rst_ni, .wait_states_i(8'd0), .addr_i(bus_addr[11:0]), .wdata_i(bus_wdata),
        .we_i(bus_we), .re_i(bus_re), .rdata_o(bus_rdata), .ready_o(bus_ready)
    );

    tavro_irq_reply u_irq (
        .clk_i, .rst_ni, .req_i(irq_req_i), .allow_i(1'b1),
        .status_o(irq_status_o), .valid_o(irq_valid_o), .ready_i(irq_ready_i)
    );

    assign busy_o = engine_busy || irq_valid_o;
endmodule
