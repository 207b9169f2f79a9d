// The explorer: the commit protocol (write/commit_protocol.h) over the model folder
// (write_model_fs.h), with every kind of interference injected at every operation of the
// write phase, of the recovery after it and of the next run's recovery: alone on the
// operation's own file and on every other file of the folder, and in every pair on the
// operations' own files. Each scenario is a sequence of runs on one folder:
//   1. the installation's run: recovery; then, where it left a whole folder, the download
//      writes each file's temporary file (created, written, flushed, closed, as the product
//      does once the folder is entered) and the commit puts the five files in place;
//   2. a later run with no server (recovery only);
//   3. the launch road: recovery, and the launcher starts where FolderIsWhole says so;
//   then the interference ends (holders let go, nothing mapped, disk space back) and
//   4. a later run with nothing held, and 5. the launch road once more.
// "Exactly old" and "exactly new" are every file's bytes at its name and its read-only
// attribute as the player had it. What other programs do moves them: a file the game
// creates is the player's old file, and a quarantine's loss is the player's own when it
// falls on a whole folder with no journal, or just before the journal goes (no protocol
// can look after its last look); one that falls while the journal steers the folder
// means that release can never be whole again. The invariants, after every run (the
// bytes one after every operation):
//   whole      the folder is exactly old or exactly new, or mixed with its journal;
//   claims     no run reports success (the commit done, recovery "afgemaakt" or finished)
//              unless the folder is exactly new, and no finished recovery leaves it mixed;
//   launch     the launch road starts the launcher only in a whole folder;
//   budget     when every interference ends within one operation's retries, run 1 installs;
//   lockout    when either release can still be whole, run 4 finishes and reaches exactly
//              old or exactly new, and run 5 starts;
//   bytes      no operation of the protocol destroys the last copy of a file's new bytes
//              unless the folder is then exactly old, nor of its old bytes unless the
//              folder is then exactly new;
//   tidy       after run 5 no file of the write phase's own is left (where a release could
//              still be whole).
// It prints the scenario count, how the scenarios end and how often each step of the
// protocol ran, and fails when a step that the fixtures can reach never ran; the first
// violations fail with their scenario, log and trace.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/update_files.h"
#include "write/commit_protocol.h"
#include "write_model_fs.h"

// Millions of short-lived strings: the sanitizer's record of where each was allocated
// costs more than the exploration itself, and a fault's report still names the free.
extern "C" const char* __asan_default_options() {
    return "malloc_context_size=0:quarantine_size_mb=16";
}

namespace {

const WideString kFolder = L"C:\\Games\\Tolbex";

enum class Kind {
    kHoldBrief,    // a scanner that shares nothing, 2 s
    kHoldLong,     // a program that shares nothing, 8 s: past one operation's retries
    kHoldRun,      // shares nothing until the interference ends
    kScanShared,   // a scanner that shares everything, 2 s: deletes stay pending
    kMapped,       // loaded as an image until the interference ends
    kReadOnly,     // the player sets the read-only attribute
    kVanish,       // quarantined
    kDiskFull,     // until the interference ends
    kFlushFails,   // the next flush fails
    kCloseFails,   // the next close reports a lost write
    kGameCreates,  // the game creates tolbex.ini where there is none
    kCrash,        // the process dies after the operation
    kCrashZeroes,  // and what was not flushed is zeros
    kCrashCuts,    // and what was not flushed is cut off
    kCount
};
constexpr int kKinds = static_cast<int>(Kind::kCount);

const char* KindName(Kind kind) {
    static const char* names[] = {"hold 2 s",      "hold 8 s",     "hold",       "shared scan",
                                  "mapped",        "read-only",    "quarantine", "disk full",
                                  "flush fails",   "close fails",  "game ini",   "crash",
                                  "crash zeroing", "crash cutting"};
    return names[static_cast<int>(kind)];
}

// Kinds that act on a file, which the single interferences also aim at every other file.
bool OnAFile(Kind kind) {
    return kind <= Kind::kVanish;
}

// An interference that ends within one operation's retries: the update must still succeed.
bool WithinBudget(Kind kind) {
    return kind == Kind::kHoldBrief || kind == Kind::kScanShared;
}

struct Interference {
    std::size_t op;  // injected before this operation (a crash: after it)
    Kind kind;
    WideString file;  // the file it falls on; empty: the operation's own
};

// One file of the folder the release concerns: its target, its old contents (empty: none)
// and new, and whether the player's old file was read-only. A file that is not listed is
// one that must stay as it is (the running program beside its ".new").
struct ReleaseFile {
    std::string name;    // as the manifest spells it
    std::string target;  // where it goes
    std::string oldData;
    std::string newData;
    bool readOnly = false;
    bool listed = true;
    bool own = false;
    bool loaded = false;  // a running program has the old file loaded as an image
};

struct Fixture {
    const char* what;
    std::vector<ReleaseFile> files;
    std::vector<ModelNode> extra;  // besides the old release
    bool pairs;                    // explored in pairs too
    // Quarantines and the game's tolbex.ini too. Not beside an earlier installer's journal
    // of names: its old release is the one that journal puts in place, not the files the
    // player has (recovery judges that journal by names and may take it back to the
    // release before, which the fixture does not hold as a release of its own).
    bool othersWrite = true;
};

ReleaseFile File(const std::string& name, const std::string& oldData, const std::string& newData) {
    return ReleaseFile{name, name, oldData, newData};
}

std::vector<Fixture> Fixtures() {
    const std::vector<ReleaseFile> five = {
        File("tolbex_launcher.exe", "O:launcher", "N:launcher"),
        File("tolbex_core.dll", "O:core", "N:core"),
        File("tolbex.ini", "O:ini", "N:ini"),
        File("Vonkel.dll", "O:vonkel", "N:vonkel"),
        File("tolbex_telemetry.dll", "", "N:telemetry"),
    };
    std::vector<Fixture> fixtures;
    std::vector<ReleaseFile> loaded = five;
    loaded[1].loaded = true;
    fixtures.push_back({"an older installation with an earlier aside core, the core loaded",
                        loaded,
                        {MakeNode(L"tolbex_core.dll.oud", "E:core")},
                        true});

    ModelNode olderIni = MakeNode(L"tolbex.ini.oud", "E:ini");
    olderIni.readOnly = true;
    std::vector<ReleaseFile> readOnly = five;
    readOnly[2].readOnly = true;
    fixtures.push_back(
        {"a read-only tolbex.ini and a read-only tolbex.ini.oud", readOnly, {olderIni}, true});

    // The installer runs as the installed launcher: its new file waits beside it as .new.
    std::vector<ReleaseFile> own = five;
    own[0] = ReleaseFile{"tolbex_launcher.exe", "tolbex_launcher.exe.new", "", "N:launcher"};
    own[0].own = true;
    ReleaseFile running = File("tolbex_launcher.exe", "O:launcher", "O:launcher");
    running.listed = false;
    own.push_back(running);
    fixtures.push_back({"the running program's own file, written beside it", own, {}, false});

    // An earlier installer's commit, half done, with a journal of names alone: its
    // release (the old one here) is finished by run 1's recovery before the update.
    std::vector<ReleaseFile> earlier = five;
    Fixture half{
        "an earlier installer's journal of names, its commit half done", earlier, {}, false, false};
    half.extra = {
        MakeNode(L"tolbex_launcher.exe.vorig", "P:launcher"),
        MakeNode(L"tolbex_core.dll.vorig", "P:core"),
        MakeNode(L"tolbex.ini", "P:ini"),
        MakeNode(L"Vonkel.dll", "P:vonkel"),
        MakeNode(L"tolbex.ini.tijdelijk", "O:ini"),
        MakeNode(L"Vonkel.dll.tijdelijk", "O:vonkel"),
        MakeNode(L"tolbex_bijwerken.journaal",
                 "tolbex_launcher.exe\r\ntolbex_core.dll\r\ntolbex.ini\r\nVonkel.dll\r\neinde\r\n"),
    };
    fixtures.push_back(half);

    fixtures.push_back(
        {"leftovers of an earlier run with no journal",
         five,
         {MakeNode(L"Vonkel.dll.tijdelijk", "X:partial"), MakeNode(L"tolbex.ini.vorig", "X:ini"),
          MakeNode(L"tolbex_core.dll.oud.vorig", "X:aside")},
         false});
    return fixtures;
}

WideString Path(const std::string& name) {
    return PathJoin(kFolder, WidenBytes(name));
}

std::string Narrow(const WideString& text) {
    std::string narrow;
    for (wchar_t c : text) narrow.push_back(static_cast<char>(c));
    return narrow;
}

// The coverage counts: each operation of the protocol by the part that made it and the
// kinds of name it was made on (a target, its temporary, backup, aside or older aside
// name, the journal), and how the runs ended.
enum class Phase { kRecovery, kPrepare, kCommit, kCount };
enum class NameKind { kTarget, kTemporary, kBackup, kAside, kOlderAside, kJournal, kNone, kCount };
constexpr std::size_t kPhases = static_cast<std::size_t>(Phase::kCount);
constexpr std::size_t kOps = static_cast<std::size_t>(ModelOp::kCount);
constexpr std::size_t kNames = static_cast<std::size_t>(NameKind::kCount);
constexpr std::size_t kSteps = kPhases * kOps * kNames * kNames * 2;

NameKind KindOfName(const WideString& path) {
    if (path.empty())
        return NameKind::kNone;
    const WideString name = PathLastComponent(path);
    auto ends = [&](const char* suffix) {
        const WideString tail = WidenBytes(suffix);
        return name.size() > tail.size() &&
               EqualsAsciiNoCase(name.substr(name.size() - tail.size()), tail);
    };
    if (EqualsAsciiNoCase(name, WidenBytes(kJournalFileName)))
        return NameKind::kJournal;
    if (ends(".oud.vorig"))
        return NameKind::kOlderAside;
    if (ends(kTemporarySuffix))
        return NameKind::kTemporary;
    if (ends(kBackupSuffix))
        return NameKind::kBackup;
    if (ends(kAsideSuffix))
        return NameKind::kAside;
    return name.find(L'.') == WideString::npos ? NameKind::kNone : NameKind::kTarget;
}

std::size_t StepIndex(Phase phase, ModelOp op, NameKind from, NameKind to, bool flag) {
    return (((static_cast<std::size_t>(phase) * kOps + static_cast<std::size_t>(op)) * kNames +
             static_cast<std::size_t>(from)) *
                kNames +
            static_cast<std::size_t>(to)) *
               2 +
           (flag ? 1 : 0);
}

std::string StepName(std::size_t index) {
    static const char* phases[] = {"recovery", "download", "commit"};
    static const char* ops[] = {"create", "write",  "flush",        "close",         "flush file",
                                "rename", "delete", "look",         "set read-only", "probe",
                                "unmark", "hash",   "read journal", "list"};
    static const char* names[] = {"T",           "T.tijdelijk", "T.vorig", "T.oud",
                                  "T.oud.vorig", "journal",     "folder"};
    const bool flag = index % 2;
    index /= 2;
    const std::size_t to = index % kNames;
    index /= kNames;
    const std::size_t from = index % kNames;
    index /= kNames;
    const std::size_t op = index % kOps;
    const std::size_t phase = index / kOps;
    std::string text = std::string(phases[phase]) + ": " + ops[op];
    if (op == static_cast<std::size_t>(ModelOp::kSetReadOnly))
        text = std::string(phases[phase]) + (flag ? ": set read-only" : ": clear read-only");
    text += std::string(" ") + names[from];
    if (op == static_cast<std::size_t>(ModelOp::kRename))
        text += std::string(" -> ") + names[to];
    if (flag && op == static_cast<std::size_t>(ModelOp::kRename))
        text += " (undo)";
    return text;
}

struct Coverage {
    std::array<std::size_t, kSteps> steps{};
    std::map<std::string, std::size_t> ends;
    void Add(const Coverage& other) {
        for (std::size_t i = 0; i < kSteps; ++i) steps[i] += other.steps[i];
        for (const auto& [what, count] : other.ends) ends[what] += count;
    }
};

enum class Whole { kOld, kNew, kMixed };

class Scenario {
  public:
    Scenario(const Fixture& fixture, std::vector<Interference> plan)
        : fixture_(fixture), plan_(std::move(plan)) {
        for (const ReleaseFile& file : fixture.files) {
            if (!file.oldData.empty()) {
                ModelNode node = MakeNode(WidenBytes(file.target), file.oldData);
                node.readOnly = file.readOnly;
                node.mapped = !file.listed || file.loaded;  // the running program
                fs_.nodes.push_back(node);
            }
            expOld_.push_back(file.oldData);
            expNew_.push_back(file.newData);
            targets_.push_back(WidenBytes(file.target));
            targetPaths_.push_back(Path(file.target));
        }
        const std::size_t n = fixture.files.size();
        oldAbsent_.assign(n, false);
        newAbsent_.assign(n, false);
        oldGone_.assign(n, false);
        newGone_.assign(n, false);
        attributesMoved_.assign(n, false);
        lookedOld_.assign(n, false);
        lookedNew_.assign(n, false);
        unseen_[0].assign(n, false);
        unseen_[1].assign(n, false);
        for (std::size_t i = 0; i < n; ++i) oldAbsent_[i] = fixture.files[i].oldData.empty();
        // A fixture's own files, some in place of the old release's (a half-done commit).
        for (const ModelNode& node : fixture.extra) {
            bool replaced = false;
            for (ModelNode& existing : fs_.nodes) {
                if (EqualsAsciiNoCase(existing.name, node.name)) {
                    existing = node;
                    replaced = true;
                }
            }
            if (!replaced)
                fs_.nodes.push_back(node);
        }
        fs_.before = [this](const wchar_t* call, const WideString& path) { Before(call, path); };
        fs_.after = [this](const wchar_t* call, const WideString& path) { After(call, path); };
    }

    // Runs every run; empty when every invariant held, else what broke.
    std::string Run() {
        // 1. The installation: recovery, the download's temporary files, the commit.
        Begin();
        bool done = false;
        const bool ran = Protected([&] {
            WriteFailure failure;
            phase_ = Phase::kRecovery;
            const RecoveryOutcome recovered = RecoverFolder(fs_, kFolder, failure);
            CountRecovery(recovered, "run 1");
            if (!FolderIsWhole(recovered) || !Prepare())
                return;
            phase_ = Phase::kCommit;
            WideString failedOn;
            const CommitOutcome outcome = CommitRelease(fs_, kFolder, prepared_, failure, failedOn);
            done = outcome == CommitOutcome::kDone;
            static const char* names[] = {"commit done", "commit undone",
                                          "commit left for recovery"};
            ++coverage.ends[names[static_cast<int>(outcome)]];
        });
        EndRun();
        if (!ran)
            ++coverage.ends["run 1 crashed"];
        const Whole after1 = Classify();
        ++coverage.ends[after1 == Whole::kNew   ? "run 1 ends exactly new"
                        : after1 == Whole::kOld ? "run 1 ends exactly old"
                                                : "run 1 ends left for recovery"];
        if (ran && done && after1 != Whole::kNew)
            return Fail("run 1 reported success in a folder that is not exactly new");
        if (!CheckWhole("run 1"))
            return violation_;
        if (AllWithinBudget() && !(ran && done))
            return Fail("run 1 did not install though every interference ended in time");
        // 2. and 3.: a later run, then the launch road, still beside the interference.
        for (const char* run : {"run 2", "run 3 (launch road)"}) {
            Begin();
            if (!Recover(run))
                return violation_;
        }
        // The interference ends; 4. and 5. must reach a whole folder and start.
        ++runs_;
        injecting_ = false;
        injectable_ = op_;
        fs_.now += 60000;
        fs_.diskFull = fs_.failFlush = fs_.failClose = false;
        for (ModelNode& node : fs_.nodes) {
            node.mapped = false;
            node.holders.clear();
        }
        fs_.Settle();
        const bool possible = OldPossible() || NewPossible();
        for (const char* run : {"run 4", "run 5 (launch road)"}) {
            Begin();
            RecoveryOutcome outcome = RecoveryOutcome::kNotFinished;
            if (!Recover(run, &outcome))
                return violation_;
            if (possible && !FolderIsWhole(outcome))
                return Fail(std::string(run) + ": locked out once the interference ended");
        }
        if (!possible) {
            ++coverage.ends["no release can be whole again (journal kept)"];
            return "";
        }
        for (const ModelNode& node : fs_.nodes) {
            if (IsWritePhaseLeftover(node.name))
                return Fail("left after a finished run: " + Narrow(node.name));
        }
        return "";
    }

    // The operations of runs 1 to 3, where interference is injected.
    std::size_t operations() const { return injectable_; }
    // The names of the folder's files when operation op was made (for aiming a single
    // interference at every file).
    const std::vector<WideString>& NamesAt(std::size_t op) const { return met_[op].names; }
    const WideString& PathAt(std::size_t op) const { return met_[op].path; }

    std::string Describe() const {
        std::ostringstream text;
        text << fixture_.what << ";";
        for (const Interference& i : plan_) {
            text << " " << KindName(i.kind) << " at op " << i.op;
            if (!i.file.empty())
                text << " on " << Narrow(i.file);
        }
        text << "\nlog:";
        for (const WideString& line : fs_.log) text << "\n  " << Narrow(line);
        text << "\nfolder:";
        for (const ModelNode& node : fs_.nodes) {
            text << "\n  " << Narrow(node.name) << " = " << Printable(node.data)
                 << (node.readOnly ? " (read-only)" : "");
        }
        return text.str();
    }

    // Whether an interference of kind at op on the operation's own file (after the plan's
    // own) finds something to act on, from what this scenario's operation op met: the
    // same, as the runs are deterministic and the interference comes later.
    bool Applies(std::size_t op, Kind kind) const {
        const Met& met = met_[op];
        switch (kind) {
            case Kind::kMapped:
                return met.exists && met.image;
            case Kind::kFlushFails:
                return met.flush;
            case Kind::kCloseFails:
                return met.close;
            case Kind::kGameCreates:
                return !met.ini;
            case Kind::kDiskFull:
            case Kind::kCrash:
                return true;
            case Kind::kCrashZeroes:
            case Kind::kCrashCuts:
                return met.unflushed;
            default:
                return met.exists;
        }
    }
    void Trace(std::vector<WideString>* trace) { fs_.trace = trace; }
    // Keeps the names of the folder at every operation (NamesAt).
    void KeepNames() { keepNames_ = true; }
    int applied_ = 0;  // the interferences of the plan that found something to act on
    Coverage coverage;

  private:
    static std::string Printable(const std::string& data) {
        std::string text;
        for (char c : data)
            text += c == '\0'   ? std::string("\\0")
                    : c == '\r' ? ""
                    : c == '\n' ? "|"
                                : std::string(1, c);
        return text.size() > 60 ? text.substr(0, 60) + "..." : text;
    }

    std::string Fail(const std::string& what) {
        if (violation_.empty())
            violation_ = what;
        return violation_;
    }

    void Begin() {
        ++runs_;
        fs_.now += 500;
        fs_.spentMs = 0;  // a new process
        runStart_ = op_;
    }

    // The download of run 1: each file's temporary file made whole as the product makes it
    // once the folder is entered. A failure removes what it made; the run fails.
    bool Prepare() {
        phase_ = Phase::kPrepare;
        prepared_.clear();
        std::vector<WideString> made;
        for (const ReleaseFile& file : fixture_.files) {
            if (!file.listed)
                continue;
            WritePlan plan{file.name, Path(file.target), Path(file.target + kTemporarySuffix),
                           file.own};
            ModelFs::File handle;
            WriteFailure failure;
            const bool created = fs_.Create(plan.temporary, handle, failure);
            if (created)
                made.push_back(plan.temporary);
            const bool written =
                created && fs_.Write(handle, file.newData.data(), file.newData.size(), failure) &&
                fs_.Flush(handle, failure);
            WriteFailure closing;
            const bool closed = !created || fs_.Close(handle, closing);
            if (!written || !closed) {
                for (const WideString& path : made) {
                    WriteFailure ignored;
                    commit_detail::RemoveOwnFile(fs_, path, ignored);
                }
                ++coverage.ends["download failed"];
                return false;
            }
            const std::string hash = ModelHash(file.newData);
            prepared_.push_back(PreparedFile{plan, *PassedHash(hash, hash, file.newData.size())});
        }
        return true;
    }

    // A run's body; false when it crashed (the process is gone, the run reports nothing).
    template <class Body>
    bool Protected(Body body) {
        try {
            body();
            return true;
        } catch (const ModelCrash&) {
            return false;
        }
    }

    void CountRecovery(RecoveryOutcome outcome, const std::string&) {
        static const char* names[] = {"recovery: nothing", "recovery: tidied",
                                      "recovery: finished forward", "recovery: taken back",
                                      "recovery: not finished"};
        ++coverage.ends[names[static_cast<int>(outcome)]];
    }

    bool Recover(const std::string& run, RecoveryOutcome* result = nullptr) {
        RecoveryOutcome outcome = RecoveryOutcome::kNotFinished;
        phase_ = Phase::kRecovery;
        const bool ran = Protected([&] {
            WriteFailure failure;
            outcome = RecoverFolder(fs_, kFolder, failure);
            CountRecovery(outcome, run);
        });
        EndRun();
        if (result)
            *result = ran ? outcome : RecoveryOutcome::kNotFinished;
        if (ran && FolderIsWhole(outcome) && Classify() == Whole::kMixed) {
            Fail(run +
                 ": recovery reported a whole folder that is mixed (so the launch road "
                 "would start it)");
            return false;
        }
        // Finished forward: the release its journal names, this update's or (before this
        // update wrote one) the earlier installer's, which is the old one here.
        const Whole finished = ourJournal_ ? Whole::kNew : Whole::kOld;
        if (ran && outcome == RecoveryOutcome::kFinished && Classify() != finished) {
            Fail(run + ": \"afgemaakt\" in a folder that does not hold its journal's release");
            return false;
        }
        return CheckWhole(run);
    }

    bool CheckWhole(const std::string& run) {
        if (Classify() == Whole::kMixed && !fs_.Find(JournalPathIn(kFolder))) {
            Fail(run + ": mixed with no journal");
            return false;
        }
        return violation_.empty();
    }

    // Whether the old (the new) release can still be whole: every file's bytes are
    // somewhere, or the file is absent from it.
    bool OldPossible() {
        std::vector<bool> old, fresh;
        Alive(old, fresh);
        for (std::size_t i = 0; i < old.size(); ++i)
            if (oldGone_[i] || (!oldAbsent_[i] && !old[i]))
                return false;
        return true;
    }
    bool NewPossible() {
        std::vector<bool> old, fresh;
        Alive(old, fresh);
        for (std::size_t i = 0; i < fresh.size(); ++i)
            if (newGone_[i] || (!newAbsent_[i] && !fresh[i]))
                return false;
        return true;
    }
    bool AllWithinBudget() const {
        for (const Interference& i : plan_)
            if (!WithinBudget(i.kind))
                return false;
        return !plan_.empty();
    }

    // Whether the file at i's target is exactly what data and absent say, attributes and all.
    bool Matches(std::size_t i, const std::string& data, bool absent) {
        const ReleaseFile& file = fixture_.files[i];
        const ModelNode* node = fs_.Find(targetPaths_[i]);
        if (node && node->deletePending)
            node = nullptr;
        if (absent)
            return node == nullptr;
        if (!node || node->data != data)
            return false;
        return attributesMoved_[i] || node->readOnly == file.readOnly;
    }

    Whole Classify() {
        bool old = true, fresh = true;
        for (std::size_t i = 0; i < fixture_.files.size(); ++i) {
            old = old && Matches(i, expOld_[i], oldAbsent_[i] || unseen_[0][i]);
            fresh = fresh && Matches(i, expNew_[i], newAbsent_[i] || unseen_[1][i]);
        }
        return fresh ? Whole::kNew : old ? Whole::kOld : Whole::kMixed;
    }

    // For each file: whether its old and its new bytes are anywhere in the folder.
    void Alive(std::vector<bool>& old, std::vector<bool>& fresh) {
        old.assign(fixture_.files.size(), false);
        fresh.assign(fixture_.files.size(), false);
        for (const ModelNode& node : fs_.nodes) {
            if (node.deletePending)  // doomed: its bytes went with the deletion
                continue;
            for (std::size_t i = 0; i < expOld_.size(); ++i) {
                if (!old[i] && !oldAbsent_[i] && node.data == expOld_[i])
                    old[i] = true;
                if (!fresh[i] && !newAbsent_[i] && node.data == expNew_[i])
                    fresh[i] = true;
            }
        }
    }

    // Only these calls can destroy bytes: a rename never replaces, and a pending delete's
    // bytes count as gone with the delete.
    static bool Destroys(ModelOp op) {
        return op == ModelOp::kDelete || op == ModelOp::kWrite || op == ModelOp::kCreate;
    }

    // The file i whose name path is, or whose name path begins with (a backup, an aside).
    std::size_t FileOf(const WideString& path) const {
        const WideString name = PathLastComponent(path);
        for (std::size_t i = 0; i < targets_.size(); ++i) {
            const WideString& target = targets_[i];
            if (name.size() >= target.size() &&
                EqualsAsciiNoCase(name.substr(0, target.size()), target) &&
                (name.size() == target.size() || name[target.size()] == L'.'))
                return i;
        }
        return fixture_.files.size();
    }

    void Before(const wchar_t*, const WideString& path) {
        const std::size_t op = op_;
        const ModelOp kind = fs_.current;
        if (injecting_) {
            const ModelNode* node = fs_.Find(path);
            const WideString name = PathLastComponent(path);
            Met met;
            met.path = path;
            met.exists = node != nullptr;
            met.image =
                name.find(L".dll") != WideString::npos || name.find(L".exe") != WideString::npos;
            met.flush = kind == ModelOp::kFlush || kind == ModelOp::kFlushFile;
            met.close = kind == ModelOp::kClose;
            met.ini = fs_.Find(Path("tolbex.ini")) != nullptr;
            for (const ModelNode& each : fs_.nodes) {
                met.unflushed = met.unflushed || each.flushed < each.data.size();
                if (keepNames_)
                    met.names.push_back(each.name);
            }
            met_.push_back(std::move(met));
            journalDeletion_ = kind == ModelOp::kDelete && KindOfName(path) == NameKind::kJournal;
            Inject(op, path, kind);
            Look(path, kind);  // the operation itself runs after the interference
        }
        // Coverage: the operation by its part and names. A rename that takes a file back
        // is told apart: from a backup, aside or temporary to a target in the commit, or
        // a target back to its temporary name anywhere.
        const NameKind from = KindOfName(path);
        const NameKind to = kind == ModelOp::kRename ? KindOfName(fs_.to) : NameKind::kNone;
        bool flag = false;
        if (kind == ModelOp::kSetReadOnly)
            flag = fs_.readOnlyValue;
        if (kind == ModelOp::kRename)
            flag = (to == NameKind::kTarget && from != NameKind::kTemporary) ||
                   (from == NameKind::kOlderAside && to == NameKind::kAside) ||
                   (from == NameKind::kTarget && to == NameKind::kTemporary);
        ++coverage.steps[StepIndex(phase_, kind, from, to, flag)];
        if (phase_ == Phase::kCommit && kind == ModelOp::kCreate && from == NameKind::kJournal)
            ourJournal_ = true;
        // After the interference: only what the operation itself does counts against it.
        if (Destroys(kind))
            Alive(oldBefore_, newBefore_);
    }

    // What a quarantine of node means for the releases: the last copy of a file's old or
    // new bytes gone. Just before the journal goes, or on a whole folder with no journal,
    // the loss is the player's (that file is now absent from the release it belonged to);
    // while the journal steers the folder, that release can never be whole again.
    bool GameIniHidesLoss() const {
        const std::size_t ini = FileOf(Path("tolbex.ini"));
        return ini < targets_.size() && (newGone_[ini] || unseen_[1][ini]);
    }

    // A look of the protocol at a target (its attributes or its hash): a loss there since
    // its last look is seen now, and the contents it finds are ones it has looked at.
    void Look(const WideString& path, ModelOp kind) {
        if (kind != ModelOp::kAttributes && kind != ModelOp::kHash)
            return;
        const std::size_t i = FileOf(path);
        if (i >= targetPaths_.size() || !EqualsAsciiNoCase(path, targetPaths_[i]))
            return;
        for (int which = 0; which < 2; ++which) {
            if (unseen_[which][i]) {
                unseen_[which][i] = false;
                (which ? newGone_ : oldGone_)[i] = true;
            }
        }
        const ModelNode* node = fs_.Find(path);
        lookedOld_[i] = node && !oldAbsent_[i] && node->data == expOld_[i];
        lookedNew_[i] = node && !newAbsent_[i] && node->data == expNew_[i];
    }

    void Quarantine(ModelNode& node) {
        std::vector<bool> oldWas, newWas, oldNow, newNow;
        Alive(oldWas, newWas);
        const Whole whole = Classify();
        const bool journal = fs_.Find(JournalPathIn(kFolder)) != nullptr;
        const WideString name = node.name;  // the node goes with the deletion
        node.deletePending = true;
        fs_.Settle();
        Alive(oldNow, newNow);
        const bool players = journalDeletion_ || (!journal && whole != Whole::kMixed);
        const std::size_t at = FileOf(name);
        for (std::size_t i = 0; i < oldWas.size(); ++i) {
            // Taken from its place after the protocol's look there found it: the protocol
            // may not see it before the run ends (no look is ever the last), so it is the
            // player's loss unless a later look in this run finds it gone.
            const bool atTarget = i == at && EqualsAsciiNoCase(name, targets_[i]);
            if (oldWas[i] && !oldNow[i] && atTarget && lookedOld_[i]) {
                unseen_[0][i] = true;
                continue;
            }
            if (newWas[i] && !newNow[i] && atTarget && lookedNew_[i]) {
                unseen_[1][i] = true;
                continue;
            }
            if (oldWas[i] && !oldNow[i]) {
                if (players && (whole == Whole::kOld || journalDeletion_)) {
                    oldAbsent_[i] = true;
                    attributesMoved_[i] = true;  // the player's attribute went with it
                } else {
                    oldGone_[i] = true;
                }
            }
            if (newWas[i] && !newNow[i]) {
                if (players && (whole == Whole::kNew || journalDeletion_))
                    newAbsent_[i] = true;
                else
                    newGone_[i] = true;
            }
            // A file the release does not touch (the running program): its loss is the
            // player's whenever it falls, in both releases.
            if (!fixture_.files[i].listed && (oldWas[i] || newWas[i]) && !oldNow[i]) {
                newAbsent_[i] = oldAbsent_[i] = attributesMoved_[i] = true;
                newGone_[i] = oldGone_[i] = false;
            }
        }
    }

    void Inject(std::size_t op, const WideString& opPath, ModelOp kind) {
        for (const Interference& i : plan_) {
            if (i.op != op)
                continue;
            const WideString path = i.file.empty() ? opPath : Path(Narrow(i.file));
            ModelNode* node = fs_.Find(path);
            const WideString name = PathLastComponent(path);
            const std::size_t file = FileOf(path);
            switch (i.kind) {
                case Kind::kHoldBrief:
                case Kind::kHoldLong:
                case Kind::kHoldRun:
                case Kind::kScanShared:
                    // A file this process has open shares nothing: no other program gets in.
                    if (node && !node->ownOpen) {
                        const std::uint64_t until = i.kind == Kind::kHoldBrief    ? fs_.now + 2000
                                                    : i.kind == Kind::kHoldLong   ? fs_.now + 8000
                                                    : i.kind == Kind::kScanShared ? fs_.now + 2000
                                                                                  : kForever;
                        node->holders.push_back({until, i.kind == Kind::kScanShared});
                        ++applied_;
                    }
                    break;
                case Kind::kMapped:
                    if (node && !node->ownOpen &&
                        (name.find(L".dll") != WideString::npos ||
                         name.find(L".exe") != WideString::npos)) {
                        node->mapped = true;
                        ++applied_;
                    }
                    break;
                case Kind::kReadOnly:
                    if (node) {
                        node->readOnly = true;
                        if (file < attributesMoved_.size())
                            attributesMoved_[file] = true;
                        ++applied_;
                    }
                    break;
                case Kind::kVanish:
                    if (node && !node->ownOpen && KindOfName(path) != NameKind::kJournal &&
                        fixture_.othersWrite) {
                        Quarantine(*node);
                        ++applied_;
                    }
                    break;
                case Kind::kDiskFull:
                    fs_.diskFull = true;
                    ++applied_;
                    break;
                case Kind::kFlushFails:
                    if (kind == ModelOp::kFlush || kind == ModelOp::kFlushFile) {
                        fs_.failFlush = true;
                        ++applied_;
                    }
                    break;
                case Kind::kCloseFails:
                    if (kind == ModelOp::kClose) {
                        fs_.failClose = true;
                        ++applied_;
                    }
                    break;
                case Kind::kGameCreates:
                    // Not where a scanner has just taken the new tolbex.ini: a file of the
                    // game under its name then looks like the release's to every check but
                    // a hash (a limit of the model, docs/security.md).
                    if (!fs_.Find(Path("tolbex.ini")) && !GameIniHidesLoss() &&
                        fixture_.othersWrite) {
                        fs_.nodes.push_back(MakeNode(L"tolbex.ini", "G:ini"));
                        const std::size_t ini = FileOf(Path("tolbex.ini"));
                        expOld_[ini] = "G:ini";
                        oldAbsent_[ini] = false;
                        oldGone_[ini] = false;
                        attributesMoved_[ini] = true;
                        ++applied_;
                    }
                    break;
                case Kind::kCrashZeroes:
                case Kind::kCrashCuts: {
                    bool unflushed = false;
                    for (const ModelNode& each : fs_.nodes)
                        unflushed = unflushed || each.flushed < each.data.size();
                    applied_ += unflushed ? 1 : 0;
                    break;
                }
                default:
                    ++applied_;
                    break;
            }
        }
    }

    void After(const wchar_t*, const WideString&) {
        const std::size_t op = op_++;
        if (Destroys(fs_.current))
            CheckBytes(op);
        if (!injecting_)
            return;
        for (const Interference& i : plan_) {
            if (i.op != op)
                continue;
            if (i.kind == Kind::kCrash || i.kind == Kind::kCrashZeroes ||
                i.kind == Kind::kCrashCuts) {
                fs_.Crash(i.kind == Kind::kCrash         ? ModelFs::Lost::kNothing
                          : i.kind == Kind::kCrashZeroes ? ModelFs::Lost::kZeroed
                                                         : ModelFs::Lost::kCut);
                throw ModelCrash{};
            }
        }
    }

    // The end of a run's process: what it had open closes.
    void EndRun() {
        for (std::size_t i = 0; i < targets_.size(); ++i) {
            if (unseen_[0][i])
                oldAbsent_[i] = attributesMoved_[i] = true;
            if (unseen_[1][i])
                newAbsent_[i] = true;
            unseen_[0][i] = unseen_[1][i] = false;
        }
        lookedOld_.assign(targets_.size(), false);
        lookedNew_.assign(targets_.size(), false);
        for (ModelNode& node : fs_.nodes) node.ownOpen = false;
    }

    void CheckBytes(std::size_t op) {
        Alive(oldAfter_, newAfter_);
        if (oldAfter_ == oldBefore_ && newAfter_ == newBefore_)
            return;
        const Whole whole = Classify();
        for (std::size_t i = 0; i < oldAfter_.size(); ++i) {
            if (oldBefore_[i] && !oldAfter_[i] && whole != Whole::kNew)
                Fail("operation " + std::to_string(op) + " destroyed the old " +
                     fixture_.files[i].target + " in a folder that is not exactly new");
            if (newBefore_[i] && !newAfter_[i] && whole != Whole::kOld)
                Fail("operation " + std::to_string(op) + " destroyed the new " +
                     fixture_.files[i].target + " in a folder that is not exactly old");
        }
    }

    const Fixture& fixture_;
    std::vector<Interference> plan_;
    ModelFs fs_;
    std::vector<PreparedFile> prepared_;
    std::vector<std::string> expOld_, expNew_;
    std::vector<WideString> targets_, targetPaths_;
    std::vector<bool> oldAbsent_, newAbsent_, oldGone_, newGone_, attributesMoved_;
    // Per file: the protocol's last look in this run at its target found the old (the new)
    // contents; and a loss there since that look, not yet seen ([0] old, [1] new).
    std::vector<bool> lookedOld_, lookedNew_;
    std::vector<bool> unseen_[2];
    std::size_t op_ = 0;
    std::size_t runStart_ = 0;
    std::size_t injectable_ = 0;
    Phase phase_ = Phase::kRecovery;
    bool journalDeletion_ = false;
    bool keepNames_ = false;
    bool ourJournal_ = false;  // this update's commit has written its journal
    struct Met {
        bool exists = false;     // a file of the operation's name
        bool image = false;      // a DLL or an exe, which can be loaded
        bool flush = false;      // the operation is a flush
        bool close = false;      // or a close
        bool ini = false;        // tolbex.ini is there
        bool unflushed = false;  // some file holds bytes not yet flushed
        WideString path;         // the operation's own file
        std::vector<WideString> names;
    };
    std::vector<Met> met_;
    int runs_ = 0;
    bool injecting_ = true;
    std::vector<bool> oldBefore_, newBefore_, oldAfter_, newAfter_;
    std::string violation_;
};

// The steps every fixture together must reach: each part of the commit, its undo,
// recovery's two directions and its tidy.
std::vector<std::size_t> RequiredSteps() {
    using N = NameKind;
    using O = ModelOp;
    auto step = [](Phase phase, O op, N from, N to = N::kNone, bool flag = false) {
        return StepIndex(phase, op, from, to, flag);
    };
    const Phase c = Phase::kCommit, r = Phase::kRecovery, d = Phase::kPrepare;
    return {
        // the download's temporary files
        step(d, O::kCreate, N::kTemporary),
        step(d, O::kWrite, N::kTemporary),
        step(d, O::kFlush, N::kTemporary),
        step(d, O::kClose, N::kTemporary),
        step(d, O::kDelete, N::kTemporary),
        // the commit
        step(c, O::kCreate, N::kJournal),
        step(c, O::kFlush, N::kJournal),
        step(c, O::kSetReadOnly, N::kTarget),
        step(c, O::kProbe, N::kTarget),
        step(c, O::kUnprobe, N::kTarget),
        step(c, O::kRename, N::kTarget, N::kBackup),
        step(c, O::kRename, N::kTarget, N::kAside),
        step(c, O::kRename, N::kAside, N::kOlderAside),
        step(c, O::kRename, N::kTemporary, N::kTarget),
        step(c, O::kSetReadOnly, N::kTarget, N::kNone, true),
        step(c, O::kAttributes, N::kTarget),
        step(c, O::kDelete, N::kBackup),
        step(c, O::kDelete, N::kJournal),
        // its undo
        step(c, O::kRename, N::kTarget, N::kTemporary, true),
        step(c, O::kRename, N::kBackup, N::kTarget, true),
        step(c, O::kRename, N::kAside, N::kTarget, true),
        step(c, O::kRename, N::kOlderAside, N::kAside, true),
        step(c, O::kDelete, N::kTemporary),
        // recovery: the journal, the facts, forward, back, the tidy
        step(r, O::kReadText, N::kJournal),
        step(r, O::kFlushFile, N::kJournal),
        step(r, O::kHash, N::kTarget),
        step(r, O::kHash, N::kTemporary),
        step(r, O::kRename, N::kTemporary, N::kTarget),
        step(r, O::kRename, N::kTarget, N::kBackup),
        step(r, O::kRename, N::kTarget, N::kAside),
        step(r, O::kRename, N::kTarget, N::kTemporary, true),
        step(r, O::kRename, N::kAside, N::kTarget, true),
        step(r, O::kRename, N::kBackup, N::kTarget, true),
        step(r, O::kDelete, N::kTemporary),
        step(r, O::kDelete, N::kBackup),
        step(r, O::kDelete, N::kJournal),
        step(r, O::kSetReadOnly, N::kTarget, N::kNone, true),
        step(r, O::kList, N::kNone),
    };
}

// What exploring fixtures found: the scenarios, the coverage, the first violations.
struct Findings {
    std::size_t scenarios = 0;
    std::vector<std::string> violations;
    Coverage coverage;

    // TOLBEX_EXPLORER_FIRST set: stop at the first violation (the mutation check's runs).
    static bool StopAtFirst() {
        static const bool first = std::getenv("TOLBEX_EXPLORER_FIRST") != nullptr;
        return first;
    }
    bool Done() const { return StopAtFirst() && !violations.empty(); }

    void Record(Scenario& scenario, const Fixture& fixture, const std::vector<Interference>& plan,
                const std::string& broke) {
        ++scenarios;
        coverage.Add(scenario.coverage);
        if (broke.empty() || violations.size() >= 5)
            return;
        Scenario again(fixture, plan);
        std::vector<WideString> trace;
        again.Trace(&trace);
        again.Run();
        std::string text;
        for (const WideString& line : trace) text += "\n" + Narrow(line);
        violations.push_back(broke + "\n" + scenario.Describe() + text);
    }
    void Add(const Findings& other) {
        scenarios += other.scenarios;
        coverage.Add(other.coverage);
        for (const std::string& violation : other.violations) {
            if (violations.size() < 5)
                violations.push_back(violation);
        }
    }
};

void Explore(const Fixture& fixture, Findings& found) {
    // How many operations the runs make with nothing injected bounds the first index;
    // each first interference's own scenario bounds the second.
    Scenario quiet(fixture, {});
    quiet.KeepNames();
    const std::string clean = quiet.Run();
    if (!clean.empty()) {
        found.violations.push_back("with nothing injected: " + clean + "\n" + quiet.Describe());
        return;
    }
    found.coverage.Add(quiet.coverage);
    const std::size_t quietOps = quiet.operations();
    for (std::size_t op1 = 0; op1 < quietOps && !found.Done(); ++op1) {
        for (int k1 = 0; k1 < kKinds; ++k1) {
            const Kind kind = static_cast<Kind>(k1);
            // On every other file of the folder, alone.
            if (OnAFile(kind)) {
                for (const WideString& name : quiet.NamesAt(op1)) {
                    if (EqualsAsciiNoCase(name, PathLastComponent(quiet.PathAt(op1))))
                        continue;  // the single below
                    const std::vector<Interference> plan = {{op1, kind, name}};
                    Scenario aimed(fixture, plan);
                    const std::string broke = aimed.Run();
                    if (aimed.applied_ == 1)
                        found.Record(aimed, fixture, plan, broke);
                }
            }
            const Interference first{op1, kind, {}};
            Scenario single(fixture, {first});
            const std::string broke = single.Run();
            if (single.applied_ != 1)
                continue;
            found.Record(single, fixture, {first}, broke);
            if (!broke.empty() || !fixture.pairs)
                continue;
            const std::size_t ops = single.operations();
            for (std::size_t op2 = op1; op2 < ops; ++op2) {
                for (int k2 = op2 == op1 ? k1 + 1 : 0; k2 < kKinds; ++k2) {
                    if (op2 > op1 && !single.Applies(op2, static_cast<Kind>(k2)))
                        continue;
                    const std::vector<Interference> plan = {first,
                                                            {op2, static_cast<Kind>(k2), {}}};
                    Scenario pair(fixture, plan);
                    const std::string pairBroke = pair.Run();
                    if (pair.applied_ == 2)
                        found.Record(pair, fixture, plan, pairBroke);
                }
            }
        }
    }
}

TEST(WriteExplorer, EveryInterferenceAndEveryPairKeepsTheFolderWhole) {
    // The fixtures on two threads, the two explored in pairs first.
    const std::vector<Fixture> fixtures = Fixtures();
    std::atomic<std::size_t> next{0};
    std::vector<Findings> perThread(2);
    std::vector<std::thread> threads;
    for (Findings& own : perThread) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < fixtures.size();) Explore(fixtures[i], own);
        });
    }
    for (std::thread& thread : threads) thread.join();
    Findings all;
    for (const Findings& found : perThread) all.Add(found);
    const std::size_t scenarios = all.scenarios;
    const std::vector<std::string>& violations = all.violations;
    Coverage& coverage = all.coverage;
    std::printf("write explorer: %zu scenarios explored, %zu violations\n", scenarios,
                violations.size());
    std::printf("  how they ended (counted per run):\n");
    for (const auto& [what, count] : coverage.ends)
        std::printf("    %-48s %zu\n", what.c_str(), count);
    std::printf("  how often each step ran:\n");
    for (std::size_t i = 0; i < kSteps; ++i) {
        if (coverage.steps[i])
            std::printf("    %-48s %zu\n", StepName(i).c_str(), coverage.steps[i]);
    }
    for (std::size_t step : RequiredSteps())
        EXPECT_GT(coverage.steps[step], 0u) << "never reached: " << StepName(step);
    EXPECT_GT(coverage.ends["commit done"], 0u);
    EXPECT_GT(coverage.ends["run 1 ends exactly new"], 0u);
    EXPECT_GT(coverage.ends["recovery: finished forward"], 0u);
    EXPECT_GT(coverage.ends["recovery: taken back"], 0u);
    for (std::size_t i = 0; i < violations.size(); ++i) ADD_FAILURE() << violations[i];
}

}  // namespace
