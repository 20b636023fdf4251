// A word memory on the engine's bus that answers each access after a number
// of wait states: an access (we_i or re_i held with its address) completes in
// the cycle where ready_o is high, the (1 + wait_states_i)-th cycle of the
// access. Read data is valid in that cycle.
module tavro_wait_mem #(
    parameter int unsigned AddrBits = 12
) (
    input  logic                clk_i,
    input  logic                rst_ni,
    input  logic [7:0]          wait_states_i,
    input  logic [AddrBits-1:0] addr_i,
    input  logic [15:0]         wdata_i,
    input  logic                we_i,
    input  logic                re_i,
    output logic [15:0]         rdata_o,
    output logic                ready_o
);
    logic [15:0] mem_q [2**AddrBits];
    logic [7:0]  waited_q;

    assign ready_o = (we_i || re_i) && (waited_q >= wait_states_i);
    assign rdata_o = mem_q[addr_i];

    always_ff @(posedge clk_i) begin
        if (!rst_ni || ready_o || !(we_i || re_i)) waited_q <= 8'd0;
        else                                          waited_q <= waited_q + 8'd1;
    end

    // A memory array, not a register: its contents survive a reset.
    always_ff @(posedge clk_i) begin
        if (we_i && ready_o) mem_q[addr_i] <= wdata_i;
    end
endmodule
