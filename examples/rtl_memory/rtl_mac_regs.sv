// A small register block that computes: a multiply-accumulate over the words
// written to DATA, one multiplier bit per clock cycle (16 cycles a word).
//
// Word offsets (the block decodes the low four address bits):
//   0 STATUS  r: bit 0 busy (a multiply in progress), bit 1 hold
//             w: bit 0 set clears ACC and COUNT
//   1 WAIT    rw: wait states of every memory access (reset: the WaitStates parameter)
//   2 COEF    rw: the coefficient a
//   3 DATA    w: starts acc += a * x for the word x; r: the last x
//   4 ACC_LO  r: accumulator bits 15..0   (32 bits, wraps)
//   5 ACC_HI  r: accumulator bits 31..16
//   6 COUNT   r: words accumulated since the last clear
//   7 HOLD    w: bit 0 set: from now on no bus access of the design ever
//             completes (a stuck design), until the next reset
//   8 OPTION  r: the last engine option word the host sent
//   9..15     r: 0, w: ignored
// An access to DATA, ACC_LO or ACC_HI waits (ready low) while a multiply is
// in progress, so a run of DATA words costs 16 cycles of operation per word
// after the first and a result is never read half-done. Other registers
// answer in the access's first cycle.
module rtl_mac_regs #(
    parameter logic [7:0] WaitStates = 8'd2
) (
    input  logic        clk_i,
    input  logic        rst_ni,        // includes the engine reset

    input  logic [3:0]  addr_i,
    input  logic [15:0] wdata_i,
    input  logic        we_i,
    input  logic        re_i,
    output logic [15:0] rdata_o,
    output logic        ready_o,

    input  logic [15:0] option_i,
    output logic [7:0]  wait_states_o,
    output logic        hold_o,
    output logic        busy_o
);
    logic [7:0]  wait_q;
    logic [15:0] coef_q, x_q, count_q;
    logic [31:0] acc_q, addend_q;
    logic [15:0] bits_q;   // multiplier bits still to add
    logic [4:0]  steps_q;  // cycles of the multiply still to go
    logic        hold_q;

    logic waits_for_mul, access, done;
    assign busy_o        = steps_q != 5'd0;
    assign hold_o        = hold_q;
    assign wait_states_o = wait_q;
    assign access        = we_i || re_i;
    assign waits_for_mul = (addr_i == 4'd3) || (addr_i == 4'd4) || (addr_i == 4'd5);
    assign ready_o       = access && !hold_q && !(waits_for_mul && busy_o);
    assign done          = ready_o;

    always_comb begin
        unique case (addr_i)
            4'd0:    rdata_o = {14'd0, hold_q, busy_o};
            4'd1:    rdata_o = {8'd0, wait_q};
            4'd2:    rdata_o = coef_q;
            4'd3:    rdata_o = x_q;
            4'd4:    rdata_o = acc_q[15:0];
            4'd5:    rdata_o = acc_q[31:16];
            4'd6:    rdata_o = count_q;
            4'd8:    rdata_o = option_i;
            default: rdata_o = 16'd0;
        endcase
    end

    always_ff @(posedge clk_i) begin
        if (!rst_ni) begin
            wait_q   <= WaitStates;
            coef_q   <= 16'd0;
            x_q      <= 16'd0;
            count_q  <= 16'd0;
            acc_q    <= 32'd0;
            addend_q <= 32'd0;
            bits_q   <= 16'd0;
            steps_q  <= 5'd0;
            hold_q   <= 1'b0;
        end else begin
            if (busy_o) begin
                if (bits_q[0]) acc_q <= acc_q + addend_q;
                addend_q <= addend_q << 1;
                bits_q   <= bits_q >> 1;
                steps_q  <= steps_q - 5'd1;
            end
            if (we_i && done) begin
                unique case (addr_i)
                    4'd0: if (wdata_i[0]) begin
                        acc_q   <= 32'd0;
                        count_q <= 16'd0;
                    end
                    4'd1: wait_q <= wdata_i[7:0];
                    4'd2: coef_q <= wdata_i;
                    4'd3: begin
                        x_q      <= wdata_i;
                        addend_q <= {16'd0, coef_q};
                        bits_q   <= wdata_i;
                        steps_q  <= 5'd16;
                        count_q  <= count_q + 16'd1;
                    end
                    4'd7: if (wdata_i[0]) hold_q <= 1'b1;
                    default: ;
                endcase
            end
        end
    end
endmodule
