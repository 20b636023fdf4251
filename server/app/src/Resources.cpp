// The framework's templates of the server's dialogs, made from the layout
// table that the Windows resource script is made from too.
#include "Resources.h"

#include "CorvaneLayout.h"
#include "resource.h"

namespace {

#include "../res/Corvane_Server.xpm"

// The trailing comma lets the layout table list its rows back to back: each becomes one braced
// initialiser, with the bare kind name qualified as a DlgCtlKind.
#define CORVANE_TEMPLATE_CONTROL(kind, id, text, x, y, cx, cy, style) {DlgCtlKind::kind, id, text, x, y, cx, cy, style},
// Expands without braces, so the values fill the leading members of a DLG_TEMPLATE whose
// initialiser goes on with the controls and their count.
#define CORVANE_TEMPLATE_HEAD(id, cx, cy, caption, frame)                                                        \
    id, cx, cy, caption, CORVANE_DIALOG_FACE, CORVANE_DIALOG_POINTS, frame

const DLG_CONTROL g_MainControls[] = {CORVANE_MAIN_CONTROLS(CORVANE_TEMPLATE_CONTROL)};
const DLG_CONTROL g_AboutControls[] = {CORVANE_ABOUT_CONTROLS(CORVANE_TEMPLATE_CONTROL)};

// Only addresses are taken here, so the templates may be defined further down.
const DLG_TEMPLATE* const g_Templates[] = {&g_MainDialogTemplate, &g_AboutDialogTemplate};

const STRING_RESOURCE g_Strings[] = {
    {IDS_ABOUTBOX, CORVANE_ABOUT_MENU_TEXT},
};

const ICON_RESOURCE g_Icons[] = {
    {IDR_MAINFRAME, g_IconMainFrame},
};

} // namespace

// The count comes from the array's size, so it follows the layout table when controls are added or
// removed.
const DLG_TEMPLATE g_MainDialogTemplate = {
    CORVANE_MAIN_DIALOG(CORVANE_TEMPLATE_HEAD),
    g_MainControls,
    static_cast<int>(sizeof g_MainControls / sizeof g_MainControls[0]),
};

const DLG_TEMPLATE g_AboutDialogTemplate = {
    CORVANE_ABOUT_DIALOG(CORVANE_TEMPLATE_HEAD),
    g_AboutControls,
    static_cast<int>(sizeof g_AboutControls / sizeof g_AboutControls[0]),
};

// The counts 2, 1 and 1 are written by hand: change them together with the entries of g_Templates,
// g_Strings and g_Icons.
const RESOURCE_TABLE g_CorvaneResources = {
    g_Templates, 2, g_Strings, 1, g_Icons, 1,
};
