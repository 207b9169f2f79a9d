// Repairing what an interrupted write phase left in an install folder, with no server:
// RecoverFolder (commit_protocol.h, which says what a crash leaves and what recovery
// does with it) over the Win32 file system.
#pragma once

#include "common/types.h"
#include "write/win32_fs.h"

// Brings folder to exactly the old or exactly the new release after an interrupted write
// phase and removes the write phase's own files (RecoverFolder, with its log lines).
// True when the folder holds a whole release (also when there was nothing to repair, or
// no folder; a leftover that could not be deleted is logged and left). False when it did
// not finish, with the failed call in failure: the folder is then not to be written into,
// nor the launcher started from it. The caller holds the folder's lock; needs no server.
bool RecoverInterruptedWrite(const WideString& folder, WriteFailure& failure);
