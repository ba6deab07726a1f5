// The labeler's last act in labeling mode: ask the name server of this
// host's port mapper (the registry value FsmPortMapperIp, else this host) to
// rescan its disks, through a disk-list request with the refresh flag that
// wants no records. The answer is not looked at and nothing is reported:
// the program ends either way. Uses a socket of its own, closed before it
// returns; no shared state.
#pragma once

void notify_disk_refresh();
