// The ESL engine: takes ESL requests from the host's word stream, carries
// them out on the memory-mapped bus one word at a time, and answers on the
// reply stream with the read data and three cycle counts.
//
// Request (five header words): operation (0 read, 1 write), address low and
// high, count minus one low and high; a write's count words follow. A first
// header word other than 0 or 1 is dropped. Reply: a read's data words, then
// request, response and operation counts, 32 bits each, low word first.
//
// Every clock cycle of a transfer, from the cycle its first header word is
// taken to the cycle before its first count word goes out, is counted in
// exactly one of the three counts:
//   request   - cycles taking the request: the header words and a write's
//               data words (a cycle waiting for a request word counts too)
//   operation - cycles with a bus access of the transfer in progress, wait
//               states included
//   response  - cycles offering a read's data words on the reply stream
// The count words themselves (six cycles when the host side is ready) are
// not counted. With W wait states per access and a host side that never
// stalls: write of n words = 5 + n, 0, n * (1 + W); read of n words = 5, n,
// n * (1 + W). Counts saturate at 0xFFFFFFFF.
module tavro_esl_engine (
    input  logic        clk_i,
    input  logic        rst_ni,
    input  logic        soft_reset_i,  // engine reset command: back to waiting for a header

    input  logic [15:0] in_data_i,
    input  logic        in_valid_i,
    output logic        in_ready_o,

    output logic [15:0] out_data_o,
    output logic        out_valid_o,
    input  logic        out_ready_i,

    output logic [31:0] bus_addr_o,
    output logic [15:0] bus_wdata_o,
    output logic        bus_we_o,
    output logic        bus_re_o,
    input  logic [15:0] bus_rdata_i,
    input  logic        bus_ready_i,

    output logic        busy_o       // needs clock edges without new request words
);
    typedef enum logic [2:0] {
        StHeader, StWriteTake, StWriteBus, StReadBus, StReadSend, StCounts
    } state_e;

    state_e      state_q, state_d;
    logic [2:0]  hdr_cnt_q, hdr_cnt_d;  // header words taken so far
    logic        write_q, write_d;
    logic [31:0] addr_q, addr_d;
    logic [31:0] left_q, left_d;        // words of the run after the current one
    logic [15:0] data_q, data_d;        // the word to store, or the word read
    logic [31:0] req_q, req_d;
    logic [31:0] resp_q, resp_d;
    logic [31:0] op_q, op_d;
    logic [2:0]  cnt_idx_q, cnt_idx_d;  // count word being sent

    logic word_done;  // the bus write completed, or the read word went out
    assign word_done = (state_q == StWriteBus && bus_ready_i) || (state_q == StReadSend && out_ready_i);

    function automatic logic [31:0] sat_inc(input logic [31:0] v);
        return (v == 32'hFFFF_FFFF) ? v : v + 32'd1;
    endfunction

    assign in_ready_o  = (state_q == StHeader) || (state_q == StWriteTake);
    assign out_valid_o = (state_q == StReadSend) || (state_q == StCounts);
    assign bus_we_o    = (state_q == StWriteBus);
    assign bus_re_o    = (state_q == StReadBus);
    assign bus_addr_o  = addr_q;
    assign bus_wdata_o = data_q;
    assign busy_o      = !in_ready_o;

    always_comb begin
        unique case (cnt_idx_q)
            3'd0:    out_data_o = req_q[15:0];
            3'd1:    out_data_o = req_q[31:16];
            3'd2:    out_data_o = resp_q[15:0];
            3'd3:    out_data_o = resp_q[31:16];
            3'd4:    out_data_o = op_q[15:0];
            3'd5:    out_data_o = op_q[31:16];
            default: out_data_o = 16'h0000;
        endcase
        if (state_q == StReadSend) out_data_o = data_q;
    end

    always_comb begin
        state_d   = state_q;
        hdr_cnt_d = hdr_cnt_q;
        write_d   = write_q;
        addr_d    = addr_q;
        left_d    = left_q;
        data_d    = data_q;
        req_d     = req_q;
        resp_d    = resp_q;
        op_d      = op_q;
        cnt_idx_d = cnt_idx_q;
        unique case (state_q)
            StHeader: begin
                if (hdr_cnt_q != 3'd0) req_d = sat_inc(req_q);
                if (in_valid_i) begin
                    unique case (hdr_cnt_q)
                        3'd0: if (in_data_i[15:1] == 15'd0) begin
                            write_d   = in_data_i[0];
                            hdr_cnt_d = 3'd1;
                            req_d     = 32'd1;
                            resp_d    = 32'd0;
                            op_d      = 32'd0;
                        end
                        3'd1: begin addr_d[15:0]  = in_data_i; hdr_cnt_d = 3'd2; end
                        3'd2: begin addr_d[31:16] = in_data_i; hdr_cnt_d = 3'd3; end
                        3'd3: begin left_d[15:0]  = in_data_i; hdr_cnt_d = 3'd4; end
                        default: begin
                            left_d[31:16] = in_data_i;
                            hdr_cnt_d     = 3'd0;
                            state_d       = write_q ? StWriteTake : StReadBus;
                        end
                    endcase
                end
            end
            StWriteTake: begin
                req_d = sat_inc(req_q);
                if (in_valid_i) begin
                    data_d  = in_data_i;
                    state_d = StWriteBus;
                end
            end
            StWriteBus: op_d = sat_inc(op_q);
            StReadBus: begin
                op_d = sat_inc(op_q);
                if (bus_ready_i) begin
                    data_d  = bus_rdata_i;
                    state_d = StReadSend;
                end
            end
            StReadSend: resp_d = sat_inc(resp_q);
            default: begin // StCounts
                if (out_ready_i) begin
                    cnt_idx_d = cnt_idx_q + 3'd1;
                    if (cnt_idx_q == 3'd5) state_d = StHeader;
                end
            end
        endcase
        // A word of the run is done: on to the next one, or to the counts.
        if (word_done) begin
            addr_d = addr_q + 32'd1;
            if (left_q == 32'd0) begin
                state_d   = StCounts;
                cnt_idx_d = 3'd0;
            end else begin
                left_d  = left_q - 32'd1;
                state_d = write_q ? StWriteTake : StReadBus;
            end
        end
    end

    always_ff @(posedge clk_i) begin
        if (!rst_ni || soft_reset_i) begin
            state_q   <= StHeader;
            hdr_cnt_q <= 3'd0;
            write_q   <= 1'b0;
            addr_q    <= 32'd0;
            left_q    <= 32'd0;
            data_q    <= 16'd0;
            req_q     <= 32'd0;
            resp_q    <= 32'd0;
            op_q      <= 32'd0;
            cnt_idx_q <= 3'd0;
        end else begin
            state_q   <= state_d;
            hdr_cnt_q <= hdr_cnt_d;
            write_q   <= write_d;
            addr_q    <= addr_d;
            left_q    <= left_d;
            data_q    <= data_d;
            req_q     <= req_d;
            resp_q    <= resp_d;
            op_q      <= op_d;
            cnt_idx_q <= cnt_idx_d;
        end
    end
endmodule
