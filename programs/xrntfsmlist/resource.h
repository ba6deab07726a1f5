// Resource and command numbers of the FSM list editor. Controls carry the
// object name "c<id>", commands' actions "cmd<id>", so tests find them.
#pragma once

enum : int {
  IDD_ABOUTBOX = 100,
  IDS_ABOUTBOX = 101,
  IDC_VERSION = 102,
  IDP_SOCKETS_INIT_FAILED = 103,
  IDR_MAINFRAME = 110,    // the dialog icon
  IDI_FS_NET = 111,
  IDI_FS_NOCFG = 112,     // a listed file system without configuration file
  IDR_MAINMENU = 130,
  IDR_POPUPMENU = 131,
  IDD_XRNTFSMLIST_DIALOG = 140,
  IDC_FSLIST = 141,

  IDM_ABOUTBOX = 16,      // system-menu item
  ID_HELP_INDEX = 32773,
  ID_HELP_ABOUT = 32774,
  ID_ACTION_TOGGLE = 32776,
  ID_FILE_SAVE = 32777,
  ID_ACTION_REMOVE = 32778,
  ID_VIEW_REFRESH = 32779,
  ID_FILE_EXIT = 32780,
  ID_PRIORITY_0 = 20010,  // "0" .. "9": 20010 .. 20019
  ID_PRIORITY_9 = 20019,
};

// The version text of the About box.
inline constexpr const char* XRNTFSMLIST_VERSION = "4.0.1.1b16455";
