// Identifiers of the console's commands, dialogs and controls. Widgets carry
// them as object names: "c<id>" for controls, "cmd<id>" for commands,
// "dlg<id>" for dialogs and property pages.
#pragma once

// Menu 102 commands.
#define IDM_CONNECT 40013
#define IDM_START_FS 40010
#define IDM_ACTIVATE_FS 40020
#define IDM_STOP_FS 40011
#define IDM_EXIT 40012
#define IDM_REFRESH 40019
#define IDM_HELP 40009

#define IDR_MAINMENU 102

// Dialogs.
#define IDD_CONNECT 107
#define IDD_FSNAME 108
#define IDD_FS_PAGE 109
#define IDD_DEBUG_PAGE 115
#define IDD_SG_PAGE 120
#define IDD_QUOTA_PAGE 147

// Common buttons.
#define IDC_OK 1
#define IDC_CANCEL 2

// Connect and file-system dialogs.
#define IDC_HOST 1010
#define IDC_FSNAME 1018

// Main window children.
#define IDC_TREE 1202
#define IDC_STATUS 0
#define IDC_PANE_SG 1202
#define IDC_PANE_QOS 103
#define IDC_PANE_FS 106
#define IDC_PANE_CLIENTS 104

// File System Properties page.
#define IDC_FS_CLIENTS 1019
#define IDC_FS_BLOCKSIZE 1020
#define IDC_FS_MSGBUF 1021
#define IDC_FS_DISKS 1022
#define IDC_FS_SGS 1023
#define IDC_FS_QUOTAS 1123
#define IDC_FS_QOS 1124
#define IDC_FS_WINSEC 1125
#define IDC_FS_SUPERUSER 1126
#define IDC_FS_BRLS 1127
#define IDC_FS_USAGE 1110
#define IDC_FS_PERCENT 1118
#define IDC_FS_BLOCKS 1025
#define IDC_FS_FREE 1026

// Stripe Group Properties page.
#define IDC_SG_NAME 1086
#define IDC_SG_UP 1111
#define IDC_SG_DOWN 1112
#define IDC_SG_BREADTH 1113
#define IDC_SG_DEPTH 1114
#define IDC_SG_EXCLUSIVE 1084
#define IDC_SG_METADATA 1082
#define IDC_SG_JOURNAL 1083
#define IDC_SG_REALTIME 1085
#define IDC_SG_MPMETHOD 1133
#define IDC_SG_USAGE 1087
#define IDC_SG_PERCENT 1117
#define IDC_SG_TOTAL 1115
#define IDC_SG_FREE 1116

// Quota Properties page.
#define IDC_Q_NAME 1100
#define IDC_Q_NAMEGROUP 1127
#define IDC_Q_INUSE 1121
#define IDC_Q_USAGE 1102
#define IDC_Q_PERCENT 1122
#define IDC_Q_HARD 1072
#define IDC_Q_HARDUNIT 1105
#define IDC_Q_HARDSPIN 1104
#define IDC_Q_SOFT 1073
#define IDC_Q_SOFTUNIT 1107
#define IDC_Q_SOFTSPIN 1106
#define IDC_Q_DAYS 1071
#define IDC_Q_DAYSSPIN 1130
#define IDC_Q_HOURS 1074
#define IDC_Q_HOURSSPIN 1129
#define IDC_Q_MINUTES 1070
#define IDC_Q_MINUTESSPIN 1128
#define IDC_Q_GET 1077
#define IDC_Q_SET 1076

// Debug page.
#define IDC_DBG_CURRENT 1112
