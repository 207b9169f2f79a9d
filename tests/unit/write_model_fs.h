// A model of one Windows folder for the commit protocol (write/write_fs.h has the
// operations): deterministic, in memory, on a simulated clock. It models what the write
// phase meets on a player's machine:
//   - share modes: a holder that shares nothing makes an open, a rename and a delete fail
//     with a sharing violation (32); a scanner that shares everything lets all of them
//     through, and its file's delete stays pending until it lets go;
//   - pending deletes: the name stays, and every open, attribute query, rename and
//     create of it fails with access denied (5) until the last holder lets go;
//   - the read-only attribute: delete and the delete probe fail with 5, create over it
//     fails with 5, rename works;
//   - a mapped image (a loaded DLL, a running exe): renamed freely, but a delete or the
//     delete probe fails with 5 and an open for writing with 32;
//   - a holder that lets go at a given time on the clock; the retries' pauses move it;
//   - a file that vanishes (a scanner's quarantine);
//   - a full disk: creating a file or writing to one fails with 112;
//   - a crash after any operation (the caller's hook throws), with the data written
//     since a file's last flush optionally lost: zeros of the same length, as NTFS leaves
//     a file whose size reached the disk but whose data did not, or the file cut back to
//     what was flushed;
//   - the process's own handles: a file it has open for writing shares nothing, so no
//     other program can open it meanwhile;
//   - the delete probe in its two steps, as Windows makes it: the file opened for
//     deletion and marked, then unmarked. A process that dies between them leaves the
//     mark on its last handle, and the file is deleted;
//   - a flush or a close that fails (a lost write on a network drive, a failing disk).
// Where Wine differs from Windows the model follows Windows: under Wine a rename over an
// open file follows Unix rules and a file held with no delete sharing can still be
// deleted by root; here, as on Windows, neither goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/path_rules.h"
#include "common/types.h"
#include "write/write_fs.h"

inline constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
inline constexpr FsCode kDeviceError = 1117;  // ERROR_IO_DEVICE: a flush that fails
inline constexpr FsCode kNetworkError =
    59;  // ERROR_UNEXP_NET_ERR: a close that reports a lost write

// The model's SHA-256: the contents' bytes in hex, cut or padded to 64 digits. The model's
// contents are short names ("N:tolbex.ini"), so it tells every two of them apart.
inline std::string ModelHash(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : data) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    hex.resize(64, '0');
    return hex;
}

struct ModelNode {
    WideString name;
    std::string data;
    std::size_t flushed = 0;
    bool readOnly = false;
    bool mapped = false;
    bool deletePending = false;
    bool ownOpen = false;  // this process has it open for writing, sharing nothing
    bool probing = false;  // marked for deletion by this process's probe
    // Other programs' handles: until when, and whether they share deletion and writing.
    struct Holder {
        std::uint64_t until;
        bool sharesAll;
    };
    std::vector<Holder> holders;
};

// A file of name holding data, all of it flushed.
inline ModelNode MakeNode(const WideString& name, const std::string& data) {
    ModelNode node;
    node.name = name;
    node.data = data;
    node.flushed = data.size();
    return node;
}

// The model's operations, for the hooks: what kind of operation a call is.
enum class ModelOp {
    kCreate,
    kWrite,
    kFlush,
    kClose,
    kFlushFile,
    kRename,
    kDelete,
    kAttributes,
    kSetReadOnly,
    kProbe,
    kUnprobe,
    kHash,
    kReadText,
    kList,
    kCount
};

// Thrown by a hook to end the process at that point.
struct ModelCrash {};

class ModelFs {
  public:
    struct File {
        WideString path;
    };

    std::vector<ModelNode> nodes;
    std::uint64_t now = 0;
    unsigned spentMs = 0;  // the process's waits on holds, against kHoldBudgetMs
    bool diskFull = false;
    bool failFlush = false;  // the next flush fails, once
    bool failClose = false;  // the next close fails, once
    // The operation's second path (a rename's new name) and a SetReadOnly's value, for the
    // hooks.
    WideString to;
    bool readOnlyValue = false;
    ModelOp current = ModelOp::kList;  // the operation under way
    std::vector<WideString> log;
    // Called around every operation with the path it is made on; the caller injects its
    // interference there (and may throw ModelCrash after one).
    std::function<void(const wchar_t* call, const WideString& path)> before;
    std::function<void(const wchar_t* call, const WideString& path)> after;

    // The node named by path's last component, ASCII case-insensitively.
    ModelNode* Find(const WideString& path) {
        for (ModelNode& node : nodes) {
            const std::size_t n = node.name.size();
            if (path.size() < n || (path.size() > n && path[path.size() - n - 1] != L'\\'))
                continue;
            bool same = true;
            for (std::size_t i = 0; same && i < n; ++i) {
                wchar_t a = path[path.size() - n + i], b = node.name[i];
                if (a >= L'A' && a <= L'Z')
                    a = static_cast<wchar_t>(a - L'A' + L'a');
                if (b >= L'A' && b <= L'Z')
                    b = static_cast<wchar_t>(b - L'A' + L'a');
                same = a == b;
            }
            if (same)
                return &node;
        }
        return nullptr;
    }

    // Lets go of what has ended: holders whose time is up, and the pending deletes that
    // no holder keeps any more.
    void Settle() {
        for (std::size_t i = nodes.size(); i-- > 0;) {
            auto& holders = nodes[i].holders;
            for (std::size_t h = holders.size(); h-- > 0;) {
                if (holders[h].until <= now)
                    holders.erase(holders.begin() + static_cast<std::ptrdiff_t>(h));
            }
            if (nodes[i].deletePending && holders.empty())
                nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    // What a crash does to what was not flushed.
    enum class Lost { kNothing, kZeroed, kCut };

    // The process died: its handles close (a probe's mark deletes its file), and what was
    // not flushed is lost as lost says.
    void Crash(Lost lost) {
        for (std::size_t i = nodes.size(); i-- > 0;) {
            ModelNode& node = nodes[i];
            node.ownOpen = false;
            if (lost == Lost::kZeroed) {
                for (std::size_t b = node.flushed; b < node.data.size(); ++b) node.data[b] = '\0';
            } else if (lost == Lost::kCut && node.flushed < node.data.size()) {
                node.data.resize(node.flushed);
            }
            if (node.probing) {
                node.probing = false;
                node.deletePending = true;
            }
        }
        Settle();
    }

    bool Create(const WideString& path, File& file, WriteFailure& failure) {
        file.path = path;
        current = ModelOp::kCreate;
        return Op(L"CreateFileW", path, failure, [&]() -> FsCode {
            ModelNode* node = Find(path);
            if (node) {
                if (node->deletePending || node->readOnly)
                    return fs_code::kAccessDenied;
                if (node->mapped || NotShared(*node))
                    return fs_code::kSharingViolation;
                node->data.clear();
                node->flushed = 0;
                node->ownOpen = true;
                return fs_code::kSuccess;
            }
            if (diskFull)
                return fs_code::kDiskFull;
            nodes.push_back(MakeNode(PathLastComponent(path), ""));
            nodes.back().ownOpen = true;
            return fs_code::kSuccess;
        });
    }
    bool Write(File& file, const void* data, std::size_t size, WriteFailure& failure) {
        current = ModelOp::kWrite;
        return Op(L"WriteFile", file.path, failure, [&]() -> FsCode {
            ModelNode* node = Find(file.path);
            if (!node)  // a quarantine took it while it was open: the handle writes nowhere
                return fs_code::kSuccess;
            if (diskFull)
                return fs_code::kDiskFull;
            node->data.append(static_cast<const char*>(data), size);
            return fs_code::kSuccess;
        });
    }
    bool Flush(File& file, WriteFailure& failure) {
        current = ModelOp::kFlush;
        return Op(L"FlushFileBuffers", file.path, failure, [&]() -> FsCode {
            if (failFlush) {
                failFlush = false;
                return kDeviceError;
            }
            if (ModelNode* node = Find(file.path))
                node->flushed = node->data.size();
            return fs_code::kSuccess;
        });
    }
    bool Close(File& file, WriteFailure& failure) {
        current = ModelOp::kClose;
        return Op(L"CloseHandle", file.path, failure, [&]() -> FsCode {
            // The handle is closed whatever the close reports.
            if (ModelNode* node = Find(file.path))
                node->ownOpen = false;
            if (failClose) {
                failClose = false;
                return kNetworkError;
            }
            return fs_code::kSuccess;
        });
    }
    bool FlushFile(const WideString& path, WriteFailure& failure) {
        current = ModelOp::kFlushFile;
        return Op(L"FlushFileBuffers", path, failure, [&]() -> FsCode {
            ModelNode* node = Find(path);
            if (!node)
                return fs_code::kFileNotFound;
            if (const FsCode blocked = Blocked(*node))
                return blocked;
            if (node->readOnly)
                return fs_code::kAccessDenied;
            if (failFlush) {
                failFlush = false;
                return kDeviceError;
            }
            node->flushed = node->data.size();
            return fs_code::kSuccess;
        });
    }
    bool Rename(const WideString& from, const WideString& to, WriteFailure& failure) {
        current = ModelOp::kRename;
        this->to = to;
        return Op(L"MoveFileExW", from, failure, [&]() -> FsCode {
            ModelNode* node = Find(from);
            if (!node)
                return fs_code::kFileNotFound;
            if (const FsCode blocked = Blocked(*node))
                return blocked;
            if (ModelNode* other = Find(to))
                return other->deletePending ? fs_code::kAccessDenied : fs_code::kAlreadyExists;
            node->name = PathLastComponent(to);
            return fs_code::kSuccess;
        });
    }
    bool Delete(const WideString& path, WriteFailure& failure) {
        current = ModelOp::kDelete;
        return Op(L"DeleteFileW", path, failure, [&]() -> FsCode {
            ModelNode* node = Find(path);
            if (!node)
                return fs_code::kFileNotFound;
            if (node->deletePending || node->readOnly || node->mapped)
                return fs_code::kAccessDenied;
            if (NotShared(*node))
                return fs_code::kSharingViolation;
            node->deletePending = true;
            Settle();
            return fs_code::kSuccess;
        });
    }
    bool Attributes(const WideString& path, FileAttributes& attributes, WriteFailure& failure) {
        current = ModelOp::kAttributes;
        return Op(L"GetFileAttributesW", path, failure, [&]() -> FsCode {
            ModelNode* node = Find(path);
            attributes = FileAttributes{};
            if (!node)
                return fs_code::kSuccess;
            if (node->deletePending)
                return fs_code::kAccessDenied;
            attributes.exists = true;
            attributes.readOnly = node->readOnly;
            return fs_code::kSuccess;
        });
    }
    bool SetReadOnly(const WideString& path, bool readOnly, WriteFailure& failure) {
        current = ModelOp::kSetReadOnly;
        readOnlyValue = readOnly;
        return Op(L"SetFileAttributesW", path, failure, [&]() -> FsCode {
            ModelNode* node = Find(path);
            if (!node)
                return fs_code::kFileNotFound;
            if (node->deletePending)
                return fs_code::kAccessDenied;
            node->readOnly = readOnly;
            return fs_code::kSuccess;
        });
    }
    // Two steps: opened for deletion and marked (a file in use or read-only refuses the
    // mark), then unmarked.
    bool Probe(const WideString& path, FileUse& use, FsCode& inUseCode, WriteFailure& failure) {
        use = FileUse::kAbsent;
        current = ModelOp::kProbe;
        const bool marked = Op(L"CreateFileW", path, failure, [&]() -> FsCode {
            ModelNode* node = Find(path);
            use = FileUse::kAbsent;
            if (!node)
                return fs_code::kSuccess;
            if (const FsCode blocked = Blocked(*node))
                return blocked;
            use = node->mapped || node->readOnly ? FileUse::kInUse : FileUse::kFree;
            inUseCode = fs_code::kAccessDenied;
            node->probing = use == FileUse::kFree;
            return fs_code::kSuccess;
        });
        if (!marked || use != FileUse::kFree)
            return marked;
        current = ModelOp::kUnprobe;
        return Op(L"SetFileInformationByHandle", path, failure, [&]() -> FsCode {
            for (ModelNode& node : nodes) node.probing = false;
            return fs_code::kSuccess;
        });
    }
    bool ReadSha256(const WideString& path, std::string& hex, WriteFailure& failure) {
        current = ModelOp::kHash;
        return Op(L"CreateFileW", path, failure, [&]() -> FsCode {
            ModelNode* node = Find(path);
            hex.clear();
            if (!node)
                return fs_code::kSuccess;
            if (const FsCode blocked = Blocked(*node))
                return blocked;
            hex = ModelHash(node->data);
            return fs_code::kSuccess;
        });
    }
    bool ReadText(const WideString& path, std::size_t limit, std::string& text,
                  WriteFailure& failure) {
        current = ModelOp::kReadText;
        return Op(L"CreateFileW", path, failure, [&]() -> FsCode {
            ModelNode* node = Find(path);
            if (!node)
                return fs_code::kFileNotFound;
            if (const FsCode blocked = Blocked(*node))
                return blocked;
            text = node->data.substr(0, limit);
            return fs_code::kSuccess;
        });
    }
    bool List(const WideString& folder, std::vector<WideString>& names, WriteFailure& failure) {
        current = ModelOp::kList;
        return Op(L"FindFirstFileExW", folder, failure, [&]() -> FsCode {
            names.clear();
            for (const ModelNode& node : nodes) names.push_back(node.name);
            return fs_code::kSuccess;
        });
    }
    void Log(const WideString& line) {
        log.push_back(line);
        if (trace)
            trace->push_back(L"    log: " + line);
    }
    // When set, every operation and log line, for a scenario that is being explained.
    std::vector<WideString>* trace = nullptr;
    std::size_t traced = 0;

  private:
    // Why an open of node fails before anything else is asked: a pending delete (5), a
    // holder that shares nothing (32); 0 when it opens.
    static FsCode Blocked(const ModelNode& node) {
        if (node.deletePending)
            return fs_code::kAccessDenied;
        return NotShared(node) ? fs_code::kSharingViolation : fs_code::kSuccess;
    }
    static bool NotShared(const ModelNode& node) {
        for (const auto& holder : node.holders) {
            if (!holder.sharesAll)
                return true;
        }
        return false;
    }

    // One operation: the hooks around it, every try retried while held (the product's own
    // retry rule, write_fs.h), each try costing a millisecond of the clock.
    template <class Attempt>
    bool Op(const wchar_t* call, const WideString& path, WriteFailure& failure, Attempt attempt) {
        if (before)
            before(call, path);
        const FsCode code = WhileHeld(
            [&] {
                ++now;
                Settle();
                return attempt();
            },
            [&](unsigned ms) { now += ms; }, spentMs);
        if (code != fs_code::kSuccess)
            failure = WriteFailure{call, path, code};
        if (trace)
            trace->push_back(std::to_wstring(traced++) + L" " + call + L" " +
                             PathLastComponent(path) + L" -> " + std::to_wstring(code));
        if (after)
            after(call, path);
        return code == fs_code::kSuccess;
    }
};
