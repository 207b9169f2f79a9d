// The explorer: the commit protocol (write/commit_protocol.h) over the model folder
// (write_model_fs.h), with every kind of interference injected at every operation of the
// write phase, of the recovery after it and of the next run's recovery, alone and in
// every pair. Each scenario is a sequence of runs on one folder:
//   1. the installation's run: recovery, then the commit of five prepared files;
//   2. a later run with no server (recovery only);
//   3. the launch road (recovery; the launcher starts only when it finished);
//   then the interference ends (holders let go, nothing mapped, disk space back) and
//   4. a later run with nothing held, and 5. the launch road once more.
// The invariants, checked after every run (and the bytes one after every operation):
//   whole      the folder is exactly old or exactly new, or mixed with its journal;
//   claims     no run reports success (the commit done, recovery "afgemaakt" or finished)
//              while the folder is mixed;
//   launch     the launch road starts the launcher only in a whole folder;
//   lockout    run 4 finishes and reaches exactly old or exactly new, run 5 starts;
//   bytes      no operation of the protocol destroys the last copy of a file's verified
//              new bytes unless the folder is then exactly old, nor of its old bytes unless
//              the folder is then exactly new;
//   tidy       after run 5 no file of the write phase's own is left.
// The scenario count is printed; the first violation fails with its scenario and log.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/update_files.h"
#include "write/commit_protocol.h"
#include "write_model_fs.h"

namespace {

const WideString kFolder = L"C:\\Games\\Tolbex";

enum class Kind {
    kHoldBrief,    // a scanner that shares nothing, 2 s
    kHoldLong,     // a program that shares nothing, 8 s: past one operation's retries
    kHoldRun,      // shares nothing until the interference ends
    kScanShared,   // a scanner that shares everything, 2 s: deletes stay pending
    kMapped,       // loaded as an image until the interference ends
    kReadOnly,     // the player sets the read-only attribute
    kVanish,       // quarantined, when it holds new bytes
    kDiskFull,     // until the interference ends
    kCrash,        // the process dies after the operation
    kCrashLosing,  // and what was not flushed is lost
    kCount
};

const char* KindName(Kind kind) {
    static const char* names[] = {"hold 2 s", "hold 8 s",    "hold",       "shared scan",
                                  "mapped",   "read-only",   "quarantine", "disk full",
                                  "crash",    "crash losing"};
    return names[static_cast<int>(kind)];
}

struct Interference {
    std::size_t op;  // injected before this operation (a crash: after it)
    Kind kind;
};

// One file of the release: its old contents (empty: none) and new.
struct ReleaseFile {
    std::string name;
    std::string oldData;
    std::string newData;
};

struct Fixture {
    const char* what;
    std::vector<ReleaseFile> files;
    std::vector<ModelNode> extra;  // besides the old release and the temporary files
    bool iniReadOnly = false;
};

std::vector<Fixture> Fixtures() {
    const std::vector<ReleaseFile> files = {
        {"tolbex_launcher.exe", "O:launcher", "N:launcher"},
        {"tolbex_core.dll", "O:core", "N:core"},
        {"tolbex.ini", "O:ini", "N:ini"},
        {"Vonkel.dll", "O:vonkel", "N:vonkel"},
        {"tolbex_telemetry.dll", "", "N:telemetry"},
    };
    ModelNode olderCore = MakeNode(L"tolbex_core.dll.oud", "E:core");
    ModelNode olderIni = MakeNode(L"tolbex.ini.oud", "E:ini");
    olderIni.readOnly = true;
    return {
        {"an older installation with an earlier aside core", files, {olderCore}, false},
        {"a read-only tolbex.ini and a read-only tolbex.ini.oud", files, {olderIni}, true},
    };
}

WideString Path(const std::string& name) {
    return PathJoin(kFolder, WidenBytes(name));
}

enum class Whole { kOld, kNew, kMixed };

class Scenario {
  public:
    Scenario(const Fixture& fixture, std::vector<Interference> plan)
        : fixture_(fixture), plan_(std::move(plan)) {
        for (const ReleaseFile& file : fixture.files) {
            if (!file.oldData.empty()) {
                ModelNode node = MakeNode(WidenBytes(file.name), file.oldData);
                node.readOnly = fixture.iniReadOnly && file.name == "tolbex.ini";
                fs_.nodes.push_back(node);
            }
            fs_.nodes.push_back(MakeNode(WidenBytes(file.name + kTemporarySuffix), file.newData));
            PreparedFile prepared;
            prepared.name = file.name;
            prepared.target = Path(file.name);
            prepared.temporary = Path(file.name + kTemporarySuffix);
            prepared.sha256 = ModelHash(file.newData);
            prepared.bytes = file.newData.size();
            files_.push_back(prepared);
        }
        for (const ModelNode& node : fixture.extra) fs_.nodes.push_back(node);
        fs_.before = [this](const wchar_t* call, const WideString& path) { Before(call, path); };
        fs_.after = [this](const wchar_t* call, const WideString& path) { After(call, path); };
    }

    // Runs every run; empty when every invariant held, else what broke.
    std::string Run() {
        // 1. The installation: recovery, then the commit.
        Begin();
        bool done = false;
        if (Protected([&] {
                WriteFailure failure;
                if (RecoverFolder(fs_, kFolder, failure) != RecoveryOutcome::kNotFinished)
                    done = CommitRelease(fs_, kFolder, files_, failure, failedOn_) ==
                           CommitOutcome::kDone;
            })) {
            if (done && Classify() != Whole::kNew)
                return Fail("run 1 reported success in a folder that is not exactly new");
        }
        if (!CheckWhole("run 1"))
            return violation_;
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
        fs_.diskFull = false;
        for (ModelNode& node : fs_.nodes) {
            node.mapped = false;
            node.holders.clear();
        }
        fs_.Settle();
        for (const char* run : {"run 4", "run 5 (launch road)"}) {
            Begin();
            RecoveryOutcome outcome = RecoveryOutcome::kNotFinished;
            if (!Recover(run, &outcome))
                return violation_;
            if (outcome == RecoveryOutcome::kNotFinished)
                return Fail(std::string(run) + ": locked out once the interference ended");
        }
        for (const ModelNode& node : fs_.nodes) {
            if (IsWritePhaseLeftover(node.name))
                return Fail("left after a finished run: " + Narrow(node.name));
        }
        return "";
    }

    // The operations of runs 1 to 3, where interference is injected.
    std::size_t operations() const { return injectable_; }

    std::string Describe() const {
        std::ostringstream text;
        text << fixture_.what << ";";
        for (const Interference& i : plan_) text << " " << KindName(i.kind) << " at op " << i.op;
        text << "\nlog:";
        for (const WideString& line : fs_.log) text << "\n  " << Narrow(line);
        text << "\nfolder:";
        for (const ModelNode& node : fs_.nodes) {
            text << "\n  " << Narrow(node.name) << " = " << Printable(node.data)
                 << (node.readOnly ? " (read-only)" : "");
        }
        return text.str();
    }

  private:
    static std::string Narrow(const WideString& text) {
        std::string narrow;
        for (wchar_t c : text) narrow.push_back(static_cast<char>(c));
        return narrow;
    }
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

    bool Recover(const std::string& run, RecoveryOutcome* result = nullptr) {
        RecoveryOutcome outcome = RecoveryOutcome::kNotFinished;
        const bool ran = Protected([&] {
            WriteFailure failure;
            outcome = RecoverFolder(fs_, kFolder, failure);
        });
        if (result)
            *result = ran ? outcome : RecoveryOutcome::kNotFinished;
        if (ran && outcome != RecoveryOutcome::kNotFinished && Classify() == Whole::kMixed) {
            Fail(run + ": recovery reported a whole folder that is mixed");
            return false;
        }
        if (ran && outcome == RecoveryOutcome::kFinished && Classify() != Whole::kNew) {
            Fail(run + ": \"afgemaakt\" in a folder that is not exactly new");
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

    Whole Classify() {
        bool old = true, fresh = true;
        for (const ReleaseFile& file : fixture_.files) {
            const ModelNode* node = fs_.Find(Path(file.name));
            const std::string data = node && !node->deletePending ? node->data : "";
            old = old && data == file.oldData && (node != nullptr) == !file.oldData.empty();
            fresh = fresh && node && data == file.newData;
        }
        return fresh ? Whole::kNew : old ? Whole::kOld : Whole::kMixed;
    }

    // For each file: whether its old and its new bytes are anywhere in the folder.
    void Alive(std::vector<bool>& old, std::vector<bool>& fresh) {
        old.assign(fixture_.files.size(), false);
        fresh.assign(fixture_.files.size(), false);
        for (std::size_t i = 0; i < fixture_.files.size(); ++i) {
            for (const ModelNode& node : fs_.nodes) {
                if (node.deletePending)  // doomed: its bytes went with the deletion
                    continue;
                old[i] = old[i] || (!fixture_.files[i].oldData.empty() &&
                                    node.data == fixture_.files[i].oldData);
                fresh[i] = fresh[i] || node.data == fixture_.files[i].newData;
            }
        }
    }

    // Only these calls can destroy bytes: a rename never replaces, and a pending delete's
    // bytes count as gone with the delete.
    static bool Destroys(const wchar_t* call) {
        return call[0] == L'D' || call[0] == L'W' || (call[0] == L'C' && call[1] == L'r');
    }

    void Before(const wchar_t* call, const WideString& path) {
        const std::size_t op = op_;
        if (injecting_) {
            const ModelNode* node = fs_.Find(path);
            const WideString name = PathLastComponent(path);
            met_.push_back(Met{
                node != nullptr,
                name.find(L".dll") != WideString::npos || name.find(L".exe") != WideString::npos,
                node && node->data.rfind("N:", 0) == 0});
        }
        if (injecting_)
            Inject(op, path);
        // After the interference: only what the operation itself does counts against it.
        if (Destroys(call))
            Alive(oldBefore_, newBefore_);
    }

    void Inject(std::size_t op, const WideString& path) {
        for (const Interference& i : plan_) {
            if (i.op != op)
                continue;
            ModelNode* node = fs_.Find(path);
            const WideString name = PathLastComponent(path);
            switch (i.kind) {
                case Kind::kHoldBrief:
                case Kind::kHoldLong:
                case Kind::kHoldRun:
                case Kind::kScanShared:
                    if (node) {
                        const std::uint64_t until = i.kind == Kind::kHoldBrief    ? fs_.now + 2000
                                                    : i.kind == Kind::kHoldLong   ? fs_.now + 8000
                                                    : i.kind == Kind::kScanShared ? fs_.now + 2000
                                                                                  : kForever;
                        node->holders.push_back({until, i.kind == Kind::kScanShared});
                        ++applied_;
                    }
                    break;
                case Kind::kMapped:
                    if (node && (name.find(L".dll") != WideString::npos ||
                                 name.find(L".exe") != WideString::npos)) {
                        node->mapped = true;
                        ++applied_;
                    }
                    break;
                case Kind::kReadOnly:
                    if (node) {
                        node->readOnly = true;
                        ++applied_;
                    }
                    break;
                case Kind::kVanish:
                    if (node && node->data.rfind("N:", 0) == 0) {
                        node->deletePending = true;
                        fs_.Settle();
                        ++applied_;
                    }
                    break;
                case Kind::kDiskFull:
                    fs_.diskFull = true;
                    ++applied_;
                    break;
                default:
                    ++applied_;
                    break;
            }
        }
    }

    void After(const wchar_t* call, const WideString&) {
        const std::size_t op = op_++;
        if (Destroys(call))
            CheckBytes(op);
        if (!injecting_)
            return;
        for (const Interference& i : plan_) {
            if (i.op == op && (i.kind == Kind::kCrash || i.kind == Kind::kCrashLosing)) {
                fs_.Crash(i.kind == Kind::kCrashLosing);
                throw ModelCrash{};
            }
        }
    }

    void CheckBytes(std::size_t op) {
        // The bytes invariant, for this operation of the protocol.
        Alive(oldAfter_, newAfter_);
        for (std::size_t i = 0; i < oldAfter_.size(); ++i) {
            if (oldBefore_[i] && !oldAfter_[i] && Classify() != Whole::kNew)
                Fail("operation " + std::to_string(op) + " destroyed the old " +
                     fixture_.files[i].name + " in a folder that is not exactly new");
            if (newBefore_[i] && !newAfter_[i] && Classify() != Whole::kOld)
                Fail("operation " + std::to_string(op) + " destroyed the new " +
                     fixture_.files[i].name + " in a folder that is not exactly old");
        }
    }

  public:
    // Whether an interference of kind at op (after the plan's own) finds something to act
    // on, from what this scenario's operation op met: the same, as the runs are
    // deterministic and the interference comes later.
    bool Applies(std::size_t op, Kind kind) const {
        const Met& met = met_[op];
        switch (kind) {
            case Kind::kMapped:
                return met.exists && met.image;
            case Kind::kVanish:
                return met.exists && met.fresh;
            case Kind::kDiskFull:
            case Kind::kCrash:
            case Kind::kCrashLosing:
                return true;
            default:
                return met.exists;
        }
    }
    void Trace(std::vector<WideString>* trace) { fs_.trace = trace; }
    int applied_ = 0;  // the interferences of the plan that found something to act on

  private:
    const Fixture& fixture_;
    std::vector<Interference> plan_;
    ModelFs fs_;
    std::vector<PreparedFile> files_;
    WideString failedOn_;
    std::size_t op_ = 0;
    std::size_t injectable_ = 0;
    struct Met {
        bool exists;  // a file of the operation's name
        bool image;   // a DLL or an exe, which can be loaded
        bool fresh;   // holding new bytes
    };
    std::vector<Met> met_;
    int runs_ = 0;
    bool injecting_ = true;
    std::vector<bool> oldBefore_, newBefore_, oldAfter_, newAfter_;
    std::string violation_;
};

constexpr int kKinds = static_cast<int>(Kind::kCount);

TEST(WriteExplorer, EveryInterferenceAndEveryPairKeepsTheFolderWhole) {
    std::size_t scenarios = 0;
    std::vector<std::string> violations;
    for (const Fixture& fixture : Fixtures()) {
        // How many operations the runs make with nothing injected bounds the first index;
        // each first interference's own scenario bounds the second.
        Scenario quiet(fixture, {});
        const std::string clean = quiet.Run();
        ASSERT_EQ(clean, "") << quiet.Describe();
        const std::size_t quietOps = quiet.operations();
        for (std::size_t op1 = 0; op1 < quietOps; ++op1) {
            for (int k1 = 0; k1 < kKinds; ++k1) {
                const Interference first{op1, static_cast<Kind>(k1)};
                Scenario single(fixture, {first});
                const std::string broke = single.Run();
                if (single.applied_ != 1)
                    continue;
                ++scenarios;
                if (!broke.empty()) {
                    violations.push_back(broke + "\n" + single.Describe());
                    continue;
                }
                const std::size_t ops = single.operations();
                for (std::size_t op2 = op1; op2 < ops; ++op2) {
                    for (int k2 = op2 == op1 ? k1 + 1 : 0; k2 < kKinds; ++k2) {
                        if (op2 > op1 && !single.Applies(op2, static_cast<Kind>(k2)))
                            continue;
                        Scenario pair(fixture, {first, {op2, static_cast<Kind>(k2)}});
                        const std::string pairBroke = pair.Run();
                        if (pair.applied_ != 2)
                            continue;
                        ++scenarios;
                        if (!pairBroke.empty()) {
                            Scenario again(fixture, {first, {op2, static_cast<Kind>(k2)}});
                            std::vector<WideString> trace;
                            again.Trace(&trace);
                            again.Run();
                            std::string text;
                            for (const WideString& line : trace)
                                text += "\n" + std::string(line.begin(), line.end());
                            violations.push_back(pairBroke + "\n" + pair.Describe() + text);
                        }
                    }
                }
            }
        }
    }
    std::printf("write explorer: %zu scenarios explored, %zu violations\n", scenarios,
                violations.size());
    for (std::size_t i = 0; i < violations.size() && i < 5; ++i) ADD_FAILURE() << violations[i];
}

}  // namespace
