// The example user design: the kit's ESL engine in front of
//   word addresses 0x0000..0x0FFF  a 4096-word memory; every access takes
//                                  1 + WAIT cycles (WAIT register, 2 at reset)
//   word addresses 0x1000..0x100F  the multiply-accumulate registers (rtl_mac_regs)
//   word addresses 0x1800..0x1FFF  the DATA register again, 2048 times, so one
//                                  ESL write of up to 2048 words feeds the
//                                  multiply-accumulate word by word
//   any other address              reads 0, writes are ignored, one cycle
// Each interrupt write is answered with status byte 0x01 once no multiply is
// in progress. An engine reset also resets the registers (not the memory).
module rtl_memory #(
    parameter logic [7:0] WaitStates = 8'd2
) (
    input  logic        clk_i,
    input  logic        rst_ni,

    input  logic [15:0] in_data_i,
    input  logic        in_valid_i,
    output logic        in_ready_o,

    output logic [15:0] out_data_o,
    output logic        out_valid_o,
    input  logic        out_ready_i,

    input  logic        engine_reset_i,
    input  logic [15:0] option_i,
    /* verilator lint_off UNUSEDSIGNAL */
    input  logic        option_valid_i,  // the registers show the level, not each write
    /* verilator lint_on UNUSEDSIGNAL */

    input  logic        irq_req_i,
    output logic [7:0]  irq_status_o,
    output logic        irq_valid_o,
    input  logic        irq_ready_i,

    output logic        busy_o
);
    logic [31:0] bus_addr;
    logic [15:0] bus_wdata, bus_rdata, mem_rdata, reg_rdata;
    logic        bus_we, bus_re, bus_ready, mem_ready, reg_ready;
    logic        engine_busy, mac_busy, hold;
    logic        mem_sel, reg_sel, win_sel;
    logic [3:0]  reg_addr;
    logic [7:0]  wait_states;
    logic        user_rst_n;

    assign user_rst_n = rst_ni && !engine_reset_i;

    tavro_esl_engine u_engine (
        .clk_i, .rst_ni, .soft_reset_i(engine_reset_i),
        .in_data_i, .in_valid_i, .in_ready_o,
        .out_data_o, .out_valid_o, .out_ready_i,
        .bus_addr_o(bus_addr), .bus_wdata_o(bus_wdata), .bus_we_o(bus_we), .bus_re_o(bus_re),
        .bus_rdata_i(bus_rdata), .bus_ready_i(bus_ready), .busy_o(engine_busy)
    );

    assign mem_sel = bus_addr[31:12] == 20'h00000;
    assign win_sel = bus_addr[31:11] == 21'h000003;
    assign reg_sel = (bus_addr[31:4] == 28'h0000100) || win_sel;
    assign reg_addr = win_sel ? 4'd3 : bus_addr[3:0];

    tavro_wait_mem #(.AddrBits(12)) u_mem (
        .clk_i, .rst_ni, .wait_states_i(wait_states), .addr_i(bus_addr[11:0]), .wdata_i(bus_wdata),
        .we_i(bus_we && mem_sel), .re_i(bus_re && mem_sel), .rdata_o(mem_rdata), .ready_o(mem_ready)
    );

    rtl_mac_regs #(.WaitStates(WaitStates)) u_regs (
        .clk_i, .rst_ni(user_rst_n), .addr_i(reg_addr), .wdata_i(bus_wdata),
        .we_i(bus_we && reg_sel), .re_i(bus_re && reg_sel), .rdata_o(reg_rdata), .ready_o(reg_ready),
        .option_i, .wait_states_o(wait_states), .hold_o(hold), .busy_o(mac_busy)
    );

    always_comb begin
        if (mem_sel) begin
            bus_rdata = mem_rdata;
            bus_ready = mem_ready && !hold;
        end else if (reg_sel) begin
            bus_rdata = reg_rdata;
            bus_ready = reg_ready;
        end else begin
            bus_rdata = 16'd0;
            bus_ready = !hold;
        end
    end

    tavro_irq_reply u_irq (
        .clk_i, .rst_ni(user_rst_n), .req_i(irq_req_i), .allow_i(!mac_busy),
        .status_o(irq_status_o), .valid_o(irq_valid_o), .ready_i(irq_ready_i)
    );

    assign busy_o = engine_busy || mac_busy || irq_valid_o;
endmodule
