// The exit-time disk-list request of the labeler.
#include "disk_refresh.h"

#include <unistd.h>

#include "common/proto/nsdisk.h"
#include "common/proto/pmap.h"
#include "common/startup/root.h"

void notify_disk_refresh() {
  brand_load();
  char host[FSM_PMAP_HOST_SIZE];
  if (FsmGetPortMapperHost(sizeof host, host) != 0) return;
  char err[256] = "";
  int sock = FsmPmConnect(host, err, sizeof err);
  if (sock < 0) return;
  // No records wanted: the refresh flag alone makes the name server rescan.
  ns_disk_t unused[1];
  FsmGetDisks(sock, 0, 0, 1, unused, nullptr, err, sizeof err);
  close(sock);
}
