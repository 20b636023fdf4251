// TAVRO_QDN8_CancelTransfer: the library's one export meant to be called while
// another call on the same board is in progress, on another thread. It ends
// whatever is in flight on the board's pipes; the waiting call then sees its
// transfer fail and returns with its own last-error text. The pipes stay open
// and the table unchanged: only the owner's thread opens and closes them, and
// it cannot do so while the call being cancelled still runs.
#include "Board.h"

#include <QDNBOARD8.h>

#include <initializer_list>

bool TAVRO_QDN8_CancelTransfer(int nBoard) {
    using namespace qdn8;
    if (!IsValidBoard(nBoard))
        return false;
    BoardEntry& b = g_Boards[nBoard];
    for (UsbPipe* p : {b.WriteDev, b.ReadDev, b.CmdDev, b.StatusDev})
        if (p != nullptr && p->hPipe != INVALID_HANDLE_VALUE)
            CancelIoEx(p->hPipe, nullptr);
    return true;
}
