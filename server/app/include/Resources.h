// The program's resources: dialog templates 102 (main) and 100 (about box) in
// dialog units, string 101, icon 128.
#ifndef CORVANE_RESOURCES_H
#define CORVANE_RESOURCES_H

#include <platform/dialog.h>

extern const RESOURCE_TABLE g_CorvaneResources;
extern const DLG_TEMPLATE g_MainDialogTemplate;
extern const DLG_TEMPLATE g_AboutDialogTemplate;

// The 9-point Ming face of the dialogs; "AR PL UMing TW" stands in for the
// Traditional Chinese face the dialogs were designed with.
#define CORVANE_DIALOG_FACE "AR PL UMing TW"
#define CORVANE_DIALOG_POINTS 9

#endif
