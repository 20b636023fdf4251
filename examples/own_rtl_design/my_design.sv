// A design of your own behind the kit's ESL engine:
//   word addresses 0x0000..0x07FF  fast memory, no wait states
//   word addresses 0x0800..0x0FFF  slow memory, 3 wait states per access
//   word address   0x1000          reads the design's ID, 0x5EED
//   any other address              reads 0, writes are ignored, one cycle
// Each interrupt write is answered with status byte 0x01. The two memories
// are one 4096-word array; only the wait states tell them apart.
module my_design (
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
    input  logic [15:0] option_i,        // no channels here
    input  logic        option_valid_i,
    /* verilator lint_on UNUSEDSIGNAL */

    input  logic        irq_req_i,
    output logic [7:0]  irq_status_o,
    output logic        irq_valid_o,
    input  logic        irq_ready_i,

    output logic        busy_o
);
    logic [31:0] bus_addr;
    logic [15:0] bus_wdata, bus_rdata, mem_rdata;
    logic        bus_we, bus_re, bus_ready, mem_ready, engine_busy;
    logic        mem_sel, id_sel;

    tavro_esl_engine u_engine (
        .clk_i, .rst_ni, .soft_reset_i(engine_reset_i),
        .in_data_i, .in_valid_i, .in_ready_o,
        .out_data_o, .out_valid_o, .out_ready_i,
        .bus_addr_o(bus_addr), .bus_wdata_o(bus_wdata), .bus_we_o(bus_we), .bus_re_o(bus_re),
        .bus_rdata_i(bus_rdata), .bus_ready_i(bus_ready), .busy_o(engine_busy)
    );

    assign mem_sel = bus_addr[31:12] == 20'h00000;
    assign id_sel  = bus_addr == 32'h0000_1000;

    tavro_wait_mem #(.AddrBits(12)) u_mem (
        .clk_i, .rst_ni, .wait_states_i(bus_addr[11] ? 8'd3 : 8'd0), .addr_i(bus_addr[11:0]),
        .wdata_i(bus_wdata), .we_i(bus_we && mem_sel), .re_i(bus_re && mem_sel),
        .rdata_o(mem_rdata), .ready_o(mem_ready)
    );

    always_comb begin
        if (mem_sel) begin
            bus_rdata = mem_rdata;
            bus_ready = mem_ready;
        end else begin
            bus_rdata = id_sel ? 16'h5EED : 16'd0;
            bus_ready = 1'b1;
        end
    end

    tavro_irq_reply u_irq (
        .clk_i, .rst_ni, .req_i(irq_req_i), .allow_i(1'b1),
        .status_o(irq_status_o), .valid_o(irq_valid_o), .ready_i(irq_ready_i)
    );

    assign busy_o = engine_busy || irq_valid_o;
endmodule
