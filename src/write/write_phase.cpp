// The write phase: its plan, and the commit protocol over Win32.
#include "write/write_phase.h"

#include <algorithm>

#include "common/path_rules.h"
#include "common/update_files.h"
#include "location/canonical_path.h"
#include "log/log.h"

namespace {

// Whether target is the running program itself: the same file whatever the spelling
// (weakly canonical forms, ASCII case-insensitive). A copy named tolbex_launcher.exe in
// a downloads folder is not the launcher in the install folder. Either form failing
// means "not the same", never "equal because both are empty".
bool IsOwnFile(const WideString& target, const WideString& ownCanonical) {
    return SameCanonicalForm(WeaklyCanonicalPath(target), ownCanonical);
}

}  // namespace

WritePlan PlanWrite(const WideString& folder, const std::string& name, const WideString& ownPath) {
    WritePlan file;
    file.name = name;
    file.target = PathJoin(folder, WidenBytes(name));
    file.own = IsOwnFile(file.target, WeaklyCanonicalPath(ownPath));
    if (file.own)
        file.target = PathJoin(folder, PathLastComponent(ownPath) + WidenBytes(kOwnFileSuffix));
    file.temporary = TemporaryPathOf(file.target);
    return file;
}

bool WriteRelease(const InstallFolder& folder, std::vector<PreparedFile> files,
                  WrittenRelease& written, WriteFailure& failure) {
    Win32Fs fs;
    WideString failedOn;
    const CommitOutcome outcome = CommitRelease(fs, folder.path(), files, failure, failedOn);
    if (outcome != CommitOutcome::kDone) {
        written.leftForRecovery = outcome == CommitOutcome::kLeftForRecovery;
        LogWriteFailure(failure);
        LogLine(L"Schrijven van %s mislukt (%lu)", failedOn.c_str(), failure.code);
        return false;
    }
    written.filesChanged = !files.empty();
    written.selfUpdateStaged = std::any_of(files.begin(), files.end(),
                                           [](const PreparedFile& file) { return file.plan.own; });
    return true;
}
