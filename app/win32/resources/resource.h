#pragma once
// Resource ids of the installer executable.
#define IDD_INSTALLER 102
#define IDR_SKIN 136
#define IDI_WINDOW 170
#define IDI_TRAY 171
#define IDC_MINIMIZE 1002
