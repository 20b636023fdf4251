// The program's resources: dialog templates 102 (main) and 100 (about box) in
// dialog units, string 101, icon 128, all from the layout table
// (CorvaneLayout.h) that res/Corvane_Server.rc is made from on Windows.
#ifndef CORVANE_RESOURCES_H
#define CORVANE_RESOURCES_H

#include "CorvaneLayout.h"

#include <platform/dialog.h>

extern const RESOURCE_TABLE g_CorvaneResources;
extern const DLG_TEMPLATE g_MainDialogTemplate;
extern const DLG_TEMPLATE g_AboutDialogTemplate;

#endif
