// A test design with a background job: the kit's ESL engine in front of
//   word addresses 0x0000..0x0FFF  a 4096-word memory, no wait states
//   word address   0x1000          JOB_LO  w: low half of the job's length in cycles
//   word address   0x1001          JOB_HI  w: high half; writing it starts the job
//   word address   0x1002          STATUS  r: bit 0 a job runs
//   word address   0x1003, 0x1004  DONE_LO, DONE_HI  r: jobs finished
// While a job runs, busy_o stays high, between transfers too; when it ends,
// the design reports status byte 0x5A on its own (no interrupt request
// needed). An engine reset ends a job without a status byte.
module rtl_busy_job (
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
    input  logic [15:0] option_i,
    input  logic        option_valid_i,
    input  logic        irq_req_i,       // the job reports by itself
    /* verilator lint_on UNUSEDSIGNAL */
    output logic [7:0]  irq_status_o,
    output logic        irq_valid_o,
    input  logic        irq_ready_i,

    output logic        busy_o
);
    logic [31:0] bus_addr;
    logic [15:0] bus_wdata, bus_rdata, mem_rdata;
    logic        bus_we, bus_re, bus_ready, mem_ready, engine_busy;
    logic        mem_sel, reg_sel;
    logic        user_rst_n;

    logic [15:0] job_lo_q;
    logic [31:0] left_q;   // cycles of the job still to go
    logic [31:0] done_q;
    logic        report_q; // a finished job's status byte waits to go out

    assign user_rst_n = rst_ni && !engine_reset_i;

    tavro_esl_engine u_engine (
        .clk_i, .rst_ni, .soft_reset_i(engine_reset_i),
        .in_data_i, .in_valid_i, .in_ready_o,
        .out_data_o, .out_valid_o, .out_ready_i,
        .bus_addr_o(bus_addr), .bus_wdata_o(bus_wdata), .bus_we_o(bus_we), .bus_re_o(bus_re),
        .bus_rdata_i(bus_rdata), .bus_ready_i(bus_ready), .busy_o(engine_busy)
    );

    assign mem_sel = bus_addr[31:12] == 20'h00000;
    assign reg_sel = bus_addr[31:4] == 28'h0000100;

    tavro_wait_mem #(.AddrBits(12)) u_mem (
        .clk_i, .rst_ni, .wait_states_i(8'd0), .addr_i(bus_addr[11:0]), .wdata_i(bus_wdata),
        .we_i(bus_we && mem_sel), .re_i(bus_re && mem_sel), .rdata_o(mem_rdata), .ready_o(mem_ready)
    );

    always_comb begin
        bus_ready = mem_sel ? mem_ready : (bus_we || bus_re);
        bus_rdata = 16'd0;
        if (mem_sel) bus_rdata = mem_rdata;
        else if (reg_sel) begin
            unique case (bus_addr[3:0])
                4'd2:    bus_rdata = {15'd0, left_q != 32'd0};
                4'd3:    bus_rdata = done_q[15:0];
                4'd4:    bus_rdata = done_q[31:16];
                default: bus_rdata = 16'd0;
            endcase
        end
    end

    always_ff @(posedge clk_i) begin
        if (!user_rst_n) begin
            job_lo_q <= 16'd0;
            left_q   <= 32'd0;
            done_q   <= 32'd0;
            report_q <= 1'b0;
        end else begin
            if (left_q != 32'd0) begin
                left_q <= left_q - 32'd1;
                if (left_q == 32'd1) begin
                    done_q   <= done_q + 32'd1;
                    report_q <= 1'b1;
                end
            end
            if (irq_valid_o && irq_ready_i) report_q <= 1'b0;
            if (bus_we && reg_sel && bus_addr[3:0] == 4'd0) job_lo_q <= bus_wdata;
            if (bus_we && reg_sel && bus_addr[3:0] == 4'd1) left_q <= {bus_wdata, job_lo_q};
        end
    end

    assign irq_valid_o  = report_q;
    assign irq_status_o = 8'h5A;
    assign busy_o = engine_busy || left_q != 32'd0 || report_q;
endmodule
