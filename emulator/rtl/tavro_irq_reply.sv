// Answers each interrupt request of the host with the status byte Status on
// the status stream, once allow_i says the design is ready to report.
// Requests that come while one is still unanswered are answered once.
module tavro_irq_reply #(
    parameter logic [7:0] Status = 8'h01
) (
    input  logic       clk_i,
    input  logic       rst_ni,
    input  logic       req_i,       // the host's interrupt write (one-cycle pulse)
    input  logic       allow_i,     // the status may be reported now
    output logic [7:0] status_o,
    output logic       valid_o,
    input  logic       ready_i
);
    logic pend_q;

    assign valid_o  = pend_q && allow_i;
    assign status_o = Status;

    always_ff @(posedge clk_i) begin
        if (!rst_ni)                    pend_q <= 1'b0;
        else if (valid_o && ready_i)    pend_q <= req_i;
        else if (req_i)                 pend_q <= 1'b1;
    end
endmodule
