// Recovery of an interrupted write phase over Win32.
#include "write/write_recovery.h"

#include "write/commit_protocol.h"

bool RecoverInterruptedWrite(const WideString& folder, WriteFailure& failure) {
    Win32Fs fs;
    const RecoveryOutcome outcome = RecoverFolder(fs, folder, failure);
    if (!FolderIsWhole(outcome))
        SetLastError(failure.code);
    return FolderIsWhole(outcome);
}
