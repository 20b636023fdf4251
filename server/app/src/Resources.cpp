/*
 * Holds the program's dialogs, strings and icon as constant tables, so nothing here runs or
 * allocates. Control arrays feed the two dialog templates, and the templates, strings and icons
 * are gathered into one table of pointers and counts. main hands that table to SetResourceTable
 * before it constructs the application object, in the headless mode as well as with the window.
 * Entries are tied together by the ids from resource.h.
 */
#include "Resources.h"

#include "resource.h"

namespace {

// XPM text: the first string gives 32 columns, 32 rows, 5 colours and 1 character per pixel. So 5
// colour lines and then 32 rows of 32 characters must follow, 38 strings in all; change the
// picture's size or palette and this header must change with it.
const char* const g_IconMainFrame[] = {
    "32 32 5 1",
    ". c None",
    "g c #1E7A3C",
    "k c #202428",
    "y c #D8B040",
    "w c #E8E8E8",
    "................................",
    "................................",
    "................................",
    ".gggggggggggggggggggggggggggggg.",
    ".gggggggggggggggggggggggggggggg.",
    ".ggwggggggggggggggggggggggggwgg.",
    ".gggggggggggggggggggggggggggggg.",
    ".gggggggggygygygygygygggggggggg.",
    ".gggggggggygygygygygygggggggggg.",
    ".ggggggggkkkkkkkkkkkkkkgggggggg.",
    ".ggggggyykkkkkkkkkkkkkkyygggggg.",
    ".ggggggggkkkkkkkkkkkkkkgggggggg.",
    ".ggggggyykkkwwwwwwwwkkkyygggggg.",
    ".ggggggggkkkwwwwwwwwkkkgggggggg.",
    ".ggggggyykkkkkkkkkkkkkkyygggggg.",
    ".ggggggggkkkkkkkkkkkkkkgggggggg.",
    ".ggggggyykkkkkkkkkkkkkkyygggggg.",
    ".ggggggggkkkkkkkkkkkkkkgggggggg.",
    ".ggggggyykkkkkkkkkkkkkkyygggggg.",
    ".ggggggggkkkkkkkkkkkkkkgggggggg.",
    ".ggggggyykkkkkkkkkkkkkkyygggggg.",
    ".ggggggggkkkkkkkkkkkkkkgggggggg.",
    ".ggggggggkkkkkkkkkkkkkkgggggggg.",
    ".gggggggggygygygygygygggggggggg.",
    ".gggggggggygygygygygygggggggggg.",
    ".gggggggggggggggggggggggggggggg.",
    ".ggwggggggggggggggggggggggggwgg.",
    ".gggggggggggggggggggggggggggggg.",
    ".gggggggggggggggggggggggggggggg.",
    "................................",
    "................................",
    "................................",
};

// Numbers are x, y, width, height. Group boxes and labels share IDC_STATIC, so that id cannot
// single one out; controls the program addresses need their own. Contents must stay inside their
// frame: the message edit ends at 13 + 234 = 247, its group box at 7 + 247 = 254.
const DLG_CONTROL g_MainControls[] = {
    {DlgCtlKind::GroupBox, IDC_STATIC, "Design Setting", 7, 2, 247, 72, DLG_STYLE_NONE},
    {DlgCtlKind::Label, IDC_STATIC, "FPGA Board :", 20, 17, 45, 8, DLG_STYLE_NONE},
    {DlgCtlKind::ComboBox, IDC_COMBO_BOARD, "", 70, 15, 68, 33,
     DLG_COMBO_DROPLIST | DLG_COMBO_SORT | DLG_VSCROLL},
    {DlgCtlKind::Label, IDC_STATIC, "Design File : ", 25, 55, 42, 8, DLG_STYLE_NONE},
    {DlgCtlKind::Edit, IDC_EDIT_DESIGN_FILE, "", 70, 53, 127, 12, DLG_AUTOHSCROLL},
    {DlgCtlKind::Button, IDC_BUTTON_BROWSE, "Browse...", 203, 52, 44, 13, DLG_STYLE_NONE},
    {DlgCtlKind::GroupBox, IDC_STATIC, "Server Setting", 7, 76, 247, 31, DLG_STYLE_NONE},
    {DlgCtlKind::Label, IDC_STATIC, "Port :", 46, 91, 18, 8, DLG_STYLE_NONE},
    {DlgCtlKind::Edit, IDC_EDIT_PORT, "", 70, 90, 63, 12, DLG_STYLE_NONE},
    {DlgCtlKind::Button, IDC_BUTTON_START_STOP, "Start", 139, 90, 32, 13, DLG_STYLE_NONE},
    {DlgCtlKind::GroupBox, IDC_STATIC, "Message", 7, 110, 247, 81, DLG_STYLE_NONE},
    {DlgCtlKind::Edit, IDC_EDIT_MESSAGE, "", 13, 120, 234, 64,
     DLG_MULTILINE | DLG_READONLY | DLG_AUTOHSCROLL | DLG_AUTOVSCROLL | DLG_VSCROLL},
};

// The about box's layout is the usual one of its kind: the label right of
// where the icon sits, the OK button at the top right.
const DLG_CONTROL g_AboutControls[] = {
    {DlgCtlKind::Label, IDC_STATIC, "Corvane Server Beta Version", 40, 10, 119, 8, DLG_STYLE_NONE},
    {DlgCtlKind::Button, IDOK, "確定", 178, 7, 50, 16, DLG_DEFPUSHBUTTON},
};

// Only addresses are taken, so the templates may be defined further down.
const DLG_TEMPLATE* const g_Templates[] = {&g_MainDialogTemplate, &g_AboutDialogTemplate};

const STRING_RESOURCE g_Strings[] = {
    {IDS_ABOUTBOX, "關於 Corvane_Server(&A)..."},
};

// An entry carries no string count; the picture's own header tells how many strings follow.
const ICON_RESOURCE g_Icons[] = {
    {IDR_MAINFRAME, g_IconMainFrame},
};

} // namespace

// The control count is computed from the array, here 12, so adding a control needs no edit in this
// template.
const DLG_TEMPLATE g_MainDialogTemplate = {
    IDD_CORVANE_SERVER_DIALOG,
    264,
    199,
    "TAVRO - Corvane Server Beta v0.1",
    CORVANE_DIALOG_FACE,
    CORVANE_DIALOG_POINTS,
    DLG_FRAME_MODAL | DLG_FRAME_CAPTION | DLG_FRAME_SYSMENU | DLG_FRAME_APPWINDOW,
    g_MainControls,
    static_cast<int>(sizeof g_MainControls / sizeof g_MainControls[0]),
};

const DLG_TEMPLATE g_AboutDialogTemplate = {
    IDD_ABOUTBOX,
    235,
    55,
    "關於 Corvane_Server",
    CORVANE_DIALOG_FACE,
    CORVANE_DIALOG_POINTS,
    DLG_FRAME_MODAL | DLG_FRAME_CAPTION | DLG_FRAME_SYSMENU,
    g_AboutControls,
    static_cast<int>(sizeof g_AboutControls / sizeof g_AboutControls[0]),
};

// These counts are written by hand, unlike those of the controls: a second string, for example,
// needs the first 1 raised to 2, or it lies beyond the stated count.
const RESOURCE_TABLE g_CorvaneResources = {
    g_Templates, 2, g_Strings, 1, g_Icons, 1,
};
