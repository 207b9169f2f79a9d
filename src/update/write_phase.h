// The write phase of an update run: verified files into the install folder, all or
// nothing (the protocol and its retries on held files are in file_replace.h, the repair
// of an interrupted one in write_recovery.h).
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "update/file_replace.h"

// A file of a release in the write phase: where it goes, and where its new contents wait
// whole on disk until the commit (the download streams them there, file_replace.h).
struct PreparedFile {
    std::string name;      // exactly as the manifest spells it
    WideString target;     // the file it becomes: the name in the folder, or "<own name>.new"
    WideString temporary;  // target + ".tijdelijk"
    bool own = false;      // the running program's own file, written beside it
    std::uint64_t bytes = 0;
};

// Where the release file name goes in folder: the name in the folder, except that the file
// that is the running program (ownPath, whatever its spelling) goes to "<own name>.new"
// beside it. bytes is left 0.
PreparedFile PlanWrite(const WideString& folder, const std::string& name,
                       const WideString& ownPath);

// What a write phase that succeeded did.
struct WrittenRelease {
    bool filesChanged = false;      // at least one file was put in place
    bool selfUpdateStaged = false;  // one was the running program's, now "<own name>.new"
};

// Commits files (manifest order, each prepared by PlanWrite, its temporary file whole,
// flushed and closed; names allowed and each listed once) into folder: the journal is
// written and flushed, then each temporary file takes its target's name by rename, the
// running program's own file last. The old contents wait as "<target>.vorig" until all are
// in, then are deleted; a target in use (a running program, a loaded DLL) is moved aside
// as "<target>.oud" and kept, except the program's own ".new", whose commit then fails. A
// failure undoes the renames already made, newest first, and removes the journal and the
// temporary files.
// Per committed file, "Bijgewerkt: <name> (<size> bytes)" is logged (and "<name> was in
// gebruik ..." before it for a file in use).
// True when every file is in place; written says what changed. False when the folder is
// as it was, with the call that failed in failure, logged by LogWriteFailure and then as
// "Schrijven van <target> mislukt (<code>)". Only a rename that cannot be undone, or a
// file of the write phase's own that cannot be deleted, each after its retries, leaves
// files for the next run: its recovery finishes the update when the journal is still
// there, and deletes the rest.
// The caller holds the folder's lock and ran RecoverInterruptedWrite before the first
// temporary file was made. Throws nothing of its own.
bool WriteRelease(const WideString& folder, std::vector<PreparedFile> files,
                  WrittenRelease& written, WriteFailure& failure);
