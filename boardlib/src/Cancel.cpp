// TAVRO_QDN8_CancelTransfer: the library's one export meant to be called while
// another call on the same board is in progress, on another thread. It marks
// that call cancelled and ends whatever it has in flight on the board's pipes
// (CancelScope); the call then returns false at its next step, with
// "<operation> cancelled!" as the board's last-error text. The pipes stay
// open and the table unchanged: only the owner's thread opens and closes
// them, and it cannot do so while the call being cancelled still runs.
#include "Board.h"

#include <QDNBOARD8.h>

bool TAVRO_QDN8_CancelTransfer(int nBoard) {
    using namespace qdn8;
    if (!IsValidBoard(nBoard))
        return false;
    return g_Boards[nBoard].Cancel.Cancel();
}
