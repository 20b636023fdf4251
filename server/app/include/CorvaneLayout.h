// The layout of the server's dialogs, one table that both windows are made
// from: Resources.cpp turns it into the framework's templates (the wx view
// and the in-memory view read those), and res/Corvane_Server.rc into the
// Windows dialog resources, which windres compiles after running the C
// preprocessor over it. Hence plain preprocessor text, no C++.
//
// DIALOG(id, width, height, caption, frame flags)
// CONTROL(kind, id, text, left, top, width, height, style flags)
// in dialog units; controls in tab order. Kinds and flags are the names of
// platform/dialog.h (DlgCtlKind, DLG_*); the resource script maps each flag
// to its Windows style.
#ifndef CORVANE_LAYOUT_H
#define CORVANE_LAYOUT_H

#include "resource.h"

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

// The 9-point Ming face of the dialogs. Off Windows "AR PL UMing TW" stands
// in for it.
#ifdef _WIN32
#define CORVANE_DIALOG_FACE "新細明體"
#else
#define CORVANE_DIALOG_FACE "AR PL UMing TW"
#endif
#define CORVANE_DIALOG_POINTS 9

#define CORVANE_MAIN_DIALOG(DIALOG)                                                                              \
    DIALOG(IDD_CORVANE_SERVER_DIALOG, 264, 199, "TAVRO - Corvane Server Beta v0.1",                             \
           DLG_FRAME_MODAL | DLG_FRAME_CAPTION | DLG_FRAME_SYSMENU | DLG_FRAME_APPWINDOW)

#define CORVANE_MAIN_CONTROLS(CONTROL)                                                                           \
    CONTROL(GroupBox, IDC_STATIC, "Design Setting", 7, 2, 247, 72, DLG_STYLE_NONE)                               \
    CONTROL(Label, IDC_STATIC, "FPGA Board :", 20, 17, 45, 8, DLG_STYLE_NONE)                                    \
    CONTROL(ComboBox, IDC_COMBO_BOARD, "", 70, 15, 68, 33, DLG_COMBO_DROPLIST | DLG_COMBO_SORT | DLG_VSCROLL)    \
    CONTROL(Label, IDC_STATIC, "Design File : ", 25, 55, 42, 8, DLG_STYLE_NONE)                                  \
    CONTROL(Edit, IDC_EDIT_DESIGN_FILE, "", 70, 53, 127, 12, DLG_AUTOHSCROLL)                                    \
    CONTROL(Button, IDC_BUTTON_BROWSE, "Browse...", 203, 52, 44, 13, DLG_STYLE_NONE)                             \
    CONTROL(GroupBox, IDC_STATIC, "Server Setting", 7, 76, 247, 31, DLG_STYLE_NONE)                              \
    CONTROL(Label, IDC_STATIC, "Port :", 46, 91, 18, 8, DLG_STYLE_NONE)                                          \
    CONTROL(Edit, IDC_EDIT_PORT, "", 70, 90, 63, 12, DLG_STYLE_NONE)                                             \
    CONTROL(Button, IDC_BUTTON_START_STOP, "Start", 139, 90, 32, 13, DLG_STYLE_NONE)                             \
    CONTROL(GroupBox, IDC_STATIC, "Message", 7, 110, 247, 81, DLG_STYLE_NONE)                                    \
    CONTROL(Edit, IDC_EDIT_MESSAGE, "", 13, 120, 234, 64,                                                        \
            DLG_MULTILINE | DLG_READONLY | DLG_AUTOHSCROLL | DLG_AUTOVSCROLL | DLG_VSCROLL)

// The about box's layout is the usual one of its kind: the label right of
// where the icon sits, the OK button at the top right.
#define CORVANE_ABOUT_DIALOG(DIALOG)                                                                             \
    DIALOG(IDD_ABOUTBOX, 235, 55, "關於 Corvane_Server", DLG_FRAME_MODAL | DLG_FRAME_CAPTION | DLG_FRAME_SYSMENU)

#define CORVANE_ABOUT_CONTROLS(CONTROL)                                                                          \
    CONTROL(Label, IDC_STATIC, "Corvane Server Beta Version", 40, 10, 119, 8, DLG_STYLE_NONE)                    \
    CONTROL(Button, IDOK, "確定", 178, 7, 50, 16, DLG_DEFPUSHBUTTON)

// The system menu's entry of the about box.
#define CORVANE_ABOUT_MENU_TEXT "關於 Corvane_Server(&A)..."

#endif
