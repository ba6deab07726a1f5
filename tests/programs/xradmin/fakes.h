// Fakes of the console's environment: an administration library that keeps
// name servers and FSMs in memory and logs every request, a prompter that
// records boxes, a dialog runner that hands each modal dialog to a scripted
// hook, a clock that moves only when slept on, and a help opener.
#pragma once

#include <QDialog>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "admin_api.h"
#include "console_env.h"

struct FakeFsm {
  FsmStat stat{};
  std::vector<StripeGroupInfo> sgs;
  std::vector<QosInfo> qos;
  std::vector<ClientInfo> clients;
  int client_result = 0;  // a negative value fails the client list
  std::map<std::string, QuotaInfo> user_quotas;
  std::map<std::string, QuotaInfo> group_quotas;
  int quota_result = 0;   // forced result of quota reads/writes when not 0
  uint32_t debug = 0;
  int set_debug_result = 0;
  int64_t debug_echo = -1;   // when >= 0, a debug set leaves the FSM with this mask and fails
  int brls = 1;
  int quotas_on = 0;
  int quotas_reported = -2;  // when not -2, what get_quotas_state reports
  int set_quotas_result = 0; // when not 0, set_quotas_state answers it and changes nothing
  uint64_t quota_block = 0;  // when not 0, quota limits are kept in whole blocks of it
  bool quotas_refused = false;  // set_quotas_state changes nothing and answers 1 (no privilege)
  int sg_change_result = 0;  // when not 0, Up and Down answer it and change nothing
};

class FakeAdmin : public AdminApi {
 public:
  // ---- the model ----
  std::set<std::string> reachable{"localhost"};
  std::string connect_reason = "Connection refused";
  std::vector<FsmEntry> listed;     // the name server's FSM list
  int list_fail_ordinal = -1;       // that ordinal fails with -5
  std::set<int> other_services;     // ordinals holding a service of another kind (3)
  std::vector<DiskInfo> disks;
  int disks_fail = 0;               // a negative value fails every disk read
  std::map<std::string, FakeFsm> fsms;
  int start_result = 0, activate_result = 0, stop_result = 0;
  std::string request_text;         // the text start, activate and stop write
  // When set, answers HYAdmin_NSFsmLocate (and the locate on a host, with
  // which ADMIN_LOCATE_ANY or _ACTIVE) instead of the list.
  std::function<int(const std::string& name, int which, FsmEntry* out)> locate_hook;
  // The host a listed FSM runs on, as the locate on a host compares it: the
  // text of its address, or "localhost" for the fakes' own 10.0.0.7.
  std::string locate_reason = "name server gone";  // the text of a failed locate
  std::string failure = "the connection was lost";  // why FSM requests fail
  int sg_stat_fail_index = -1;

  // ---- the record ----
  std::vector<std::string> log;
  int ns_refs = 0;
  std::map<int, std::string> open_fsms;  // handle -> file-system name
  int fsm_refs = 0;
  int locate_calls = 0;
  std::vector<std::string> locate_hosts;  // the hosts of the locates on a host

  static FsmEntry entry(const std::string& name, uint32_t state, uint32_t priority = 0,
                        uint32_t port = 5000, uint32_t pid = 100);
  static DiskInfo disk(const std::string& label);
  static StripeGroupInfo sg(const std::string& name, bool up, uint64_t total, uint64_t free);
  // A stand-alone FSM "fs1" (active) with data, and "fs2" (standby).
  void sample();
  FakeFsm* fsm_of(int handle);
  size_t count(const std::string& prefix) const;

  int init() override { return 0; }
  int ns_connect(const char* host, char* reason) override;
  int ns_disconnect(int handle) override;
  int ns_list_fsm(int handle, int ordinal, FsmEntry* out, char* reason) override;
  int ns_fsm_locate(int handle, const char* name, int which, FsmEntry* out,
                    char* reason = nullptr) override;
  int ns_fsm_locate_on_host(int handle, const char* name, const char* host, int which,
                            FsmEntry* out, char* reason) override;
  void failure_text(int handle, char* out) override;
  int ns_get_disks(int handle, int first, int count, DiskInfo* out, int* got, int* generation,
                   char* reason) override;
  int fsm_start(int handle, const char* name, const char* host, char* text) override;
  int fsm_activate(int handle, const char* name, const char* host, char* text) override;
  int fsm_stop(int handle, const char* name, unsigned how, char* text,
               FsmEntry* target) override;
  int fsm_connect(int handle, const FsmEntry* entry, char* reason) override;
  int fsm_disconnect(int handle) override;
  int fsm_handle_to_name(int handle, char* out) override;
  int fsm_hostname(int handle, char* out) override;
  int fsm_stat(int handle, FsmStat* out) override;
  int stripe_group_stat(int handle, int index, StripeGroupInfo* out) override;
  int up_stripe_group(int handle, int index) override;
  int down_stripe_group(int handle, int index) override;
  int fsm_get_debug(int handle, uint32_t* mask) override;
  int fsm_set_debug(int handle, const uint32_t* mask) override;
  int qos_stat(int handle, int index, QosInfo* out) override;
  int get_brls_state(int handle) override;
  int get_quotas_state(int handle) override;
  int set_quotas_state(int handle, int on) override;
  int get_user_quota(int handle, const char* name, QuotaInfo* out) override;
  int get_group_quota(int handle, const char* name, QuotaInfo* out) override;
  int set_user_quota(int handle, const char* name, QuotaInfo* inout) override;
  int set_group_quota(int handle, const char* name, QuotaInfo* inout) override;
  int get_client_list(int handle, std::vector<ClientInfo>* list) override;
  char* host_from_ip(const uint8_t address[16], char* out) override;
  int size_str(int64_t bytes, char* number, char* unit) override;

 private:
  int next_fsm_handle_ = 10;
};

struct BoxCall {
  QWidget* owner;
  QString caption;
  QString text;
  unsigned type;
};

class ScriptedPrompter : public ConsolePrompter {
 public:
  std::vector<BoxCall> calls;
  std::deque<int> answers;  // answered in turn; 1 (OK) when none is left
  int show(QWidget* owner, const QString& caption, const QString& text, unsigned type) override {
    calls.push_back({owner, caption, text, type});
    if (answers.empty()) return 1;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
};

struct DialogRun {
  QString object_name;
  QString title;
  int result;
};

class FakeDialogs : public ConsoleDialogs {
 public:
  // Hooks in order, one per dialog run; without one the dialog is cancelled.
  std::deque<std::function<int(QDialog*)>> hooks;
  std::vector<DialogRun> runs;
  int run(QDialog* dialog) override;
};

class FakeClock : public ConsoleClock {
 public:
  uint64_t now = 1000000;
  std::vector<unsigned> sleeps;
  uint64_t now_ms() override { return now; }
  void sleep_ms(unsigned ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
};

class FakeHelp : public ConsoleHelpOpener {
 public:
  int code = xrqt::HELP_OPENED;  // the shell's code to answer
  std::vector<std::string> opened;
  int open(const std::string& path) override {
    opened.push_back(path);
    return code;
  }
};

// One environment of fakes.
struct FakeEnv {
  FakeAdmin admin;
  ScriptedPrompter prompter;
  FakeDialogs dialogs;
  FakeClock clock;
  FakeHelp help;
  ConsoleEnv env() { return ConsoleEnv{&admin, &prompter, &dialogs, &clock, &help}; }
};

// Clicks a button child by control id (true when found).
bool click_control(QWidget* root, int id);
// Sets a line edit child's text by control id.
void set_control_text(QWidget* root, int id, const QString& text);
QString control_text(QWidget* root, int id);
