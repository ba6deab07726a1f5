// Command, control and resource ids of the client configuration program's
// main dialog, name-server dialog and global options dialog (objectName
// "c<id>" for controls, "cmd<id>" for command actions).
#pragma once

enum : int {
  // Main dialog 130, menus 1012 and 1011, toolbar 1006.
  IDD_DRVLIST = 130,
  IDC_FSLIST = 1001,
  IDC_STATUSLINE = 1003,
  IDR_TOOLBAR = 1006,
  ID_CMD_EXIT = 1,
  ID_CMD_ABOUT = 16,
  ID_CMD_REFRESH = 1004,
  ID_TB_PROPERTIES = 1007,
  ID_TB_UNMAP = 1008,
  ID_TB_MAP = 1009,
  ID_TB_NAMESERVERS = 1010,
  ID_CMD_MAP = 1013,
  ID_CMD_EDIT_MAPPING = 1014,
  ID_CMD_UNMAP = 1015,
  ID_CMD_NAMESERVERS = 1016,
  ID_CMD_HELP_INDEX = 1017,
  ID_CMD_GLOBAL_OPTIONS = 1018,
  ID_CMD_SCAN_DONE = 1066,
  IDT_REFRESH = 42,
  IDI_PROGRAM = 121,
  IDI_UNUSED = 124,
  IDI_MOUNTED = 125,
  IDI_OTHER = 126,

  // About dialog 100.
  IDD_ABOUT = 100,

  // Name servers dialog 48204 (32-bit control ids).
  IDD_NAMESERVERS = 48204,
  IDC_NS_BANNER = 901018,
  IDC_NS_LIST = 901050,
  IDC_NS_EDIT = 901048,
  IDC_NS_ADD = 901049,
  IDC_NS_REMOVE = 901020,
  IDC_NS_UP = 901052,
  IDC_NS_DOWN = 901051,
  IDC_NS_OK = 901053,
  IDC_NS_CANCEL = 901054,

  // Global options dialog 136.
  IDD_GLOBALOPTS = 136,
  IDC_GO_CRITICAL = 1500,
  IDC_GO_ERROR = 1501,
  IDC_GO_WARNING = 1502,
  IDC_GO_INFO = 1503,
  IDC_GO_DEBUG = 1504,
  IDC_GO_NOTIFY = 1505,
  IDC_GO_RESTARTING = 1602,
  IDC_GO_OK = 1,
  IDC_GO_CANCEL = 2,
};
