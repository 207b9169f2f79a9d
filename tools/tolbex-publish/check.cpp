// tolbex-publish check: verifies a release the way the installer verifies what a server
// sends, with the installer's own manifest read and name rule. A release is read
// from a folder or fetched from a live server; both go through the one verification
// below, and only the fetching of a file differs.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_sizes.h"
#include "common/install_names.h"
#include "common/types.h"
#include "crypto/hex.h"
#include "crypto/public_blob.h"
#include "crypto/signature_text.h"
#include "check_report.h"
#include "http_fetch.h"
#include "net/http_rules.h"
#include "publish_crypto.h"
#include "subcommands.h"
#include "update/manifest_scan.h"
#include "update/update_paths.h"
#include "common/update_files.h"

namespace {

namespace fs = std::filesystem;

// How long the requests to one server may take together, unless --time-limit says
// otherwise: a release at its largest, five files at the cap, passes at about 2.2 MB/s,
// and a server that trickles holds a monitoring timer up for ten minutes at most.
constexpr long kDefaultTimeLimitSeconds = 600;
constexpr long kMostTimeLimitSeconds = 86400;

// "256 MiB" for 268435456.
std::string MebibyteText(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

constexpr char kHelp[] =
    "usage: tolbex-publish check SOURCE [SOURCE] --key HEX [--key HEX]\n"
    "                            [--ca-file PEM] [--without-launcher] [--json]\n"
    "                            [--time-limit SECONDS]\n"
    "\n"
    "Checks a release as the installer would check it. A SOURCE is a release folder (DIR\n"
    "with DIR/{folder}, or the {folder} folder itself) or a live server's base URL, such as\n"
    "https://updates.example.org or http://mirror.example.org:39706, from which it GETs\n"
    "{manifest}, {signature} and every listed file as the installer\n"
    "does (agent {agent}, status exactly 200, the installer's time-outs, at least {floor}\n"
    "bytes every {window} s, no body over {cap} and no manifest over {manifestCap}, redirects\n"
    "followed but never from https to http). It checks the signature under the given public\n"
    "blobs ({digits} hex digits each, as printed by keygen; the first key, then the second), the\n"
    "version, and, only when the signature verifies, for every listed file its name, its size\n"
    "(the signed size when the manifest has one, and {minimum} bytes up to {cap}), its\n"
    "SHA-256 and, where the manifest gives them, the SHA-256 of each {pieceMiB} MiB piece:\n"
    "a file whose hash differs is reported with its first wrong piece and the byte where it\n"
    "starts, and piece hashes that do not fit the signed size refuse the file. A manifest\n"
    "whose signature fails has its file list neither read nor fetched, as the installer\n"
    "reads none it cannot trust.\n"
    "A release without {launcher} counts as refused, since a fresh installation\n"
    "from it fails, unless --without-launcher is given (a release that only updates).\n"
    "--ca-file trusts the CA certificates in PEM for https instead of the system's.\n"
    "--time-limit bounds all requests to one server together (default {limit} s): a request\n"
    "still under way then is ended and its file refused, and no further one is sent. A check\n"
    "of one server ends within that time and a few seconds, of two within twice that.\n"
    "\n"
    "Prints one line per file, 'ok' or 'REFUSED' with what was expected and found, and a\n"
    "verdict per SOURCE. With two, says whether they serve the same release: the same\n"
    "{manifestName} bytes, or else both versions. Exits with 0 when every SOURCE passes\n"
    "(and both serve the same release), 1 otherwise, 2 for wrong usage.\n"
    "\n"
    "--json prints the same findings as one JSON document instead, for monitoring:\n"
    "  {\"verdict\": \"passed\"|\"failed\", \"same_release\": true|false|null (one SOURCE),\n"
    "   \"sources\": [{\"source\": URL or folder, \"kind\": \"server\"|\"folder\",\n"
    "     \"reachable\": a response to the manifest's request (a folder: it has one),\n"
    "     \"verdict\", \"manifest\": {\"status\": \"ok\"|\"refused\", \"size\", \"problem\"},\n"
    "     \"version\": \"3.0.0\"|null, \"version_number\": 300|null,\n"
    "     \"signature\": {\"valid\", \"key_slot\": 1|2|null (the --key it verifies under),\n"
    "                   \"problem\"},\n"
    "     \"files\": [{\"name\", \"status\": \"ok\"|\"refused\", \"size\": bytes|null,\n"
    "                \"signed_size\": bytes|null (the manifest's \"sizes\"),\n"
    "                \"sizes\": \"ok\"|\"differs\"|\"not signed\"|\"not checked\",\n"
    "                \"sha256\": \"ok\"|\"differs\"|\"no entry\"|\"not checked\",\n"
    "                \"piece_sha256\": \"ok\"|\"differs\"|\"does not fit\"|\"no entry\"|\n"
    "                                \"not checked\",\n"
    "                \"first_wrong_piece\": index from 0|null,\n"
    "                \"first_wrong_piece_start\": its first byte|null, \"problem\"}],\n"
    "     \"problems\": [refusals of the file list as a whole]}]}\n"
    "A \"problem\" is null when there is none; the exit code is the same as without --json.\n";

// The help with every name and bound taken from the installer's own rules.
std::string Help() {
    return FillIn(kHelp, {{"folder", kUpdateFolderName},
                          {"manifest", UpdateFilePath(kManifestFileName)},
                          {"signature", UpdateFilePath(kSignatureFileName)},
                          {"manifestName", kManifestFileName},
                          {"agent", kHttpAgent},
                          {"floor", std::to_string(kFloorBytes)},
                          {"window", std::to_string(kFloorSeconds)},
                          {"cap", MebibyteText(kFileLimitBytes)},
                          {"manifestCap", MebibyteText(kManifestLimitBytes)},
                          {"minimum", std::to_string(kMinimumFileBytes)},
                          {"digits", std::to_string(2 * kPublicBlobBytes)},
                          {"launcher", kLauncherFileName},
                          {"limit", std::to_string(kDefaultTimeLimitSeconds)},
                          {"pieceMiB", std::to_string(kHashedPieceBytes >> 20)}});
}

using Clock = std::chrono::steady_clock;

// A release folder, or a live server's base URL (without a trailing '/'), and the time by
// which every request to it is to end (set as its check starts).
struct Source {
    std::string where;
    bool remote = false;
    Clock::time_point deadline;
};

struct CheckArgs {
    std::vector<Source> sources;
    std::vector<Bytes> keys;
    std::string caFile;
    bool withoutLauncher = false;
    bool json = false;
    long timeLimitSeconds = kDefaultTimeLimitSeconds;
};

// One line of the operator's report on stdout; with --json, nothing.
__attribute__((format(printf, 2, 3))) void Say(const CheckArgs& args, const char* format, ...) {
    if (args.json)
        return;
    va_list values;
    va_start(values, format);
    std::vprintf(format, values);
    va_end(values);
}

bool IsUrl(const std::string& text) {
    return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

Source MakeSource(std::string where) {
    const bool remote = IsUrl(where);
    while (remote && where.size() > 1 && where.back() == '/') where.pop_back();
    return Source{where, remote, {}};
}

// 1 to kMostTimeLimitSeconds as plain decimal digits.
bool ParseSeconds(const std::string& text, long& seconds) {
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    seconds = std::stol(text);
    return seconds >= 1 && seconds <= kMostTimeLimitSeconds;
}

bool ParseArgs(const Args& args, CheckArgs& parsed, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool takesValue =
            args[i] == "--key" || args[i] == "--ca-file" || args[i] == "--time-limit";
        if (takesValue && i + 1 == args.size()) {
            error = args[i] + " needs a value";
            return false;
        }
        if (args[i] == "--key") {
            Bytes blob;
            if (!HexDecode(args[++i], blob) || blob.size() != kPublicBlobBytes) {
                error = "--key wants the " + std::to_string(2 * kPublicBlobBytes) +
                        " hex digits of a public blob";
                return false;
            }
            parsed.keys.push_back(blob);
        } else if (args[i] == "--ca-file") {
            parsed.caFile = args[++i];
        } else if (args[i] == "--time-limit") {
            if (!ParseSeconds(args[++i], parsed.timeLimitSeconds)) {
                error = "--time-limit wants whole seconds from 1 to " +
                        std::to_string(kMostTimeLimitSeconds);
                return false;
            }
        } else if (args[i] == "--without-launcher") {
            parsed.withoutLauncher = true;
        } else if (args[i] == "--json") {
            parsed.json = true;
        } else if (args[i].rfind("--", 0) == 0 || parsed.sources.size() == 2) {
            error = "unexpected argument " + args[i];
            return false;
        } else {
            parsed.sources.push_back(MakeSource(args[i]));
        }
    }
    if (parsed.sources.empty()) {
        error = "no DIR or URL given";
        return false;
    }
    if (parsed.keys.empty() || parsed.keys.size() > 2) {
        error = "give one or two --key";
        return false;
    }
    return true;
}

fs::path UpdateFolder(const fs::path& dir) {
    std::error_code ignored;
    return fs::exists(dir / kUpdateFolderName / kManifestFileName, ignored)
               ? dir / kUpdateFolderName
               : dir;
}

// How a file of the release is named in the lines: its URL for a server, so that every
// line names the server too; its bare name for a folder, named once at the top.
std::string Label(const Source& source, const std::string& name) {
    return source.remote ? source.where + UpdateFilePath(name) : name;
}

// Reads a file of a release folder as FetchUrl delivers one from a server, refusing one
// over limit bytes.
bool ReadReleaseFile(const fs::path& path, std::uint64_t limit, bool keepBytes, FetchedBody& body,
                     std::string& problem) {
    std::error_code failure;
    const std::uintmax_t size = fs::file_size(path, failure);
    if (failure) {
        problem = "missing from the release folder";
        return false;
    }
    body.answered = true;
    if (size > limit) {
        problem = std::to_string(size) + " bytes, over the " + MebibyteText(limit) + " cap";
        return false;
    }
    Bytes bytes;
    if (!ReadFileBytes(path.string(), bytes)) {
        problem = "unreadable";
        return false;
    }
    body.size = bytes.size();
    body.sha256 = Sha256Of(bytes);
    PieceHasher pieces;
    pieces.Add(bytes.data(), bytes.size());
    body.pieceSha256 = pieces.Finish();
    if (keepBytes)
        body.bytes = std::move(bytes);
    return true;
}

// One file of the release, by its name in the update folder: read, or fetched with GET.
// The manifest has a cap of its own, as in the installer.
bool FetchReleaseFile(const Source& source, const std::string& caFile, const std::string& name,
                      bool keepBytes, FetchedBody& body, std::string& problem) {
    const std::uint64_t limit = name == kManifestFileName ? kManifestLimitBytes : kFileLimitBytes;
    if (source.remote)
        return FetchUrl(source.where + UpdateFilePath(name), caFile, limit, keepBytes,
                        source.deadline, body, problem);
    return ReadReleaseFile(UpdateFolder(source.where) / name, limit, keepBytes, body, problem);
}

std::string ToText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The signature file as the installer takes it, by the installer's own rule: 1 to
// kMaxSignatureFileBytes bytes, trailing white space cut, then 128 hex digits (white space
// inside ignored) making 64 bytes of r||s.
std::string SignatureVerdict(const Bytes& body, const Bytes& manifest,
                             const std::vector<Bytes>& keys, bool& ok, int& slot) {
    ok = false;
    std::string text;
    if (!SignatureTextOf(body, text))
        return "not 1 to " + std::to_string(kMaxSignatureFileBytes) + " bytes (" +
               std::to_string(body.size()) + ")";
    Bytes raw;
    if (!SignatureBytesOf(text, raw))
        return "not 128 hex digits";
    const Digest digest = Sha256Of(manifest);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (VerifyRaw(keys[i], digest, raw)) {
            ok = true;
            slot = static_cast<int>(i + 1);
            return "ok (key " + std::to_string(i + 1) + ")";
        }
    }
    return "does not verify under the given keys";
}

void CheckSignature(const Source& source, const CheckArgs& args, SourceFinding& found) {
    FetchedBody body;
    std::string problem;
    bool& ok = found.signatureOk;
    std::string verdict;
    if (!FetchReleaseFile(source, args.caFile, kSignatureFileName, true, body, problem)) {
        verdict =
            source.remote ? problem + "; the installer takes that as no signature" : "missing";
    } else {
        verdict = SignatureVerdict(body.bytes, found.manifest, args.keys, ok, found.keySlot);
    }
    if (!ok)
        found.signatureProblem = verdict;
    Say(args, "%s %s: %s\n", ok ? "ok      " : "REFUSED ",
        Label(source, kSignatureFileName).c_str(), verdict.c_str());
}

// "piece 3 (counting from 0), bytes 3145728 to 4194303" of a file of size bytes.
std::string PieceText(std::uint64_t piece, std::uint64_t size) {
    const std::uint64_t start = piece * kHashedPieceBytes;
    const std::uint64_t last = std::min(start + kHashedPieceBytes, size) - 1;
    return "piece " + std::to_string(piece) + " (counting from 0), bytes " + std::to_string(start) +
           " to " + std::to_string(last);
}

// Why entry's piece hashes, given but not fitting (PieceHashesFit), cannot be used.
std::string PieceMisfit(const ManifestEntry& entry) {
    if (!entry.sized)
        return "piece_sha256 without a signed size to cut the file by";
    const std::uint64_t expected = 64 * static_cast<std::uint64_t>(PieceCount(entry.size));
    if (entry.pieceSha256.size() != expected)
        return "piece_sha256 has " + std::to_string(entry.pieceSha256.size()) +
               " characters, expected " + std::to_string(expected) + " (64 hex digits for each " +
               std::to_string(kHashedPieceBytes >> 20) + " MiB piece of " +
               std::to_string(entry.size) + " bytes)";
    return "piece_sha256 holds a character that is no hex digit";
}

// Compares the body's piece digests with the entry's fitting piece hashes: file.pieces,
// and the first piece that differs in file.wrongPiece.
void ComparePieces(const ManifestEntry& entry, const FetchedBody& body, FileFinding& file) {
    file.pieces = "ok";
    for (std::size_t i = 0; i < body.pieceSha256.size() && i < PieceCount(entry.size); ++i) {
        const Digest& digest = body.pieceSha256[i];
        if (!EqualsAsciiNoCase(HexLower(digest.data(), digest.size()), PieceSha256(entry, i))) {
            file.pieces = "differs";
            file.pieceWrong = true;
            file.wrongPiece = i;
            return;
        }
    }
}

// The file's hash and its piece hashes: empty when both pass. A whole hash that differs
// is named with the first wrong piece where the piece hashes fit; piece hashes that do
// not fit refuse the file even when its hash passes, since release never writes them.
std::string HashProblem(const ManifestEntry& entry, const FetchedBody& body, FileFinding& file) {
    const std::string expected(entry.sha256);
    const std::string found = HexLower(body.sha256.data(), body.sha256.size());
    const bool hashOk = EqualsAsciiNoCase(found, expected);
    file.hash = hashOk ? "ok" : "differs";
    std::string pieces;
    if (entry.pieceSha256.empty()) {
        file.pieces = "no entry";
    } else if (!PieceHashesFit(entry)) {
        file.pieces = "does not fit";
        pieces = PieceMisfit(entry);
    } else {
        ComparePieces(entry, body, file);
        if (file.pieceWrong) {
            pieces = hashOk ? PieceText(file.wrongPiece, body.size) +
                                  " differs from its piece_sha256 though the sha256 matches"
                            : "the first wrong piece is " + PieceText(file.wrongPiece, body.size);
        } else if (!hashOk) {
            pieces = "every piece matches its piece_sha256: the manifest's hashes disagree";
        }
    }
    if (hashOk)
        return pieces;
    return "sha256 differs from the manifest: expected " + expected + ", found " + found +
           (pieces.empty() ? "" : "; " + pieces);
}

// One listed file: empty when the installer would take it, else what was expected and
// what was found. In the installer's order: the name, the download, the signed size (a
// body of another length is refused before anything else is asked of it), the bounds on
// any file's size, the hash (with the piece hashes).
std::string FileProblem(const Source& source, const CheckArgs& args, const ManifestEntry& entry,
                        FileFinding& file) {
    const std::string& name = entry.name;
    file.signedSize = entry.sized;
    file.signedBytes = entry.size;
    if (!IsAllowedUpdateFile(name))
        return "not a file name the installer accepts";
    FetchedBody body;
    std::string problem;
    if (!FetchReleaseFile(source, args.caFile, name, false, body, problem))
        return problem;
    const std::uint64_t size = body.size;
    file.size = size;
    file.sized = true;
    if (entry.sized) {
        if (size != entry.size) {
            file.sizes = "differs";
            return "size " + std::to_string(size) + ", signed " + std::to_string(entry.size);
        }
        file.sizes = "ok";
    } else {
        file.sizes = "not signed";
    }
    if (size < kMinimumFileBytes)
        return "under " + std::to_string(kMinimumFileBytes) + " bytes (" + std::to_string(size) +
               ")";
    if (!WithinFileLimit(size))
        return "over " + MebibyteText(kFileLimitBytes);
    if (entry.sha256.empty()) {
        file.hash = "no entry";
        return "no sha256 entry under this spelling";
    }
    return HashProblem(entry, body, file);
}

// A refusal of the list as a whole, recorded and printed.
void RefuseList(const CheckArgs& args, SourceFinding& found, const std::string& why) {
    found.listProblems.push_back(why);
    Say(args, "REFUSED  files: %s\n", why.c_str());
}

// Every listed file gets its line; the installer would stop at the first refusal. A name
// listed twice is refused first, as the installer does, with no file fetched.
bool CheckFiles(const Source& source, const CheckArgs& args, const ManifestEntries& entries,
                SourceFinding& found) {
    std::vector<std::string> names;
    for (const ManifestEntry& entry : entries) names.push_back(entry.name);
    const std::string repeated = RepeatedUpdateFile(names);
    if (!repeated.empty()) {
        RefuseList(args, found,
                   "'" + repeated +
                       "' is listed twice; the installer refuses the manifest before any download");
        return false;
    }
    bool ok = true, launcher = false;
    for (const ManifestEntry& entry : entries) {
        const std::string& name = entry.name;
        FileFinding& file = found.files.emplace_back();
        file.name = name;
        file.problem = FileProblem(source, args, entry, file);
        file.ok = file.problem.empty();
        const std::string label = Label(source, name);
        if (file.ok) {
            Say(args, "ok       %s (%ju bytes)\n", label.c_str(),
                static_cast<std::uintmax_t>(file.size));
        } else {
            Say(args, "REFUSED  %s: %s\n", label.c_str(), file.problem.c_str());
            ok = false;
        }
        launcher = launcher || IsLauncherFile(name);
    }
    if (names.empty()) {
        RefuseList(args, found, "the list is empty, the installer would write nothing");
        ok = false;
    } else if (!launcher && args.withoutLauncher) {
        Say(args, "note     no %s: only an existing installation takes it\n", kLauncherFileName);
    } else if (!launcher) {
        RefuseList(args, found,
                   "no " + std::string(kLauncherFileName) + ", a fresh installation would fail");
        ok = false;
    }
    return ok;
}

std::string VersionText(std::int32_t version) {
    std::string text;
    for (wchar_t c : VersionNumberText(version)) text += static_cast<char>(c);
    return text;
}

// Checks one source from its manifest down to the last file, records what it finds and
// prints its verdict.
void CheckSource(const Source& source, const CheckArgs& args, SourceFinding& found) {
    found.remote = source.remote;
    found.where = source.remote ? source.where : UpdateFolder(source.where).string();
    Say(args, "checking %s\n", found.where.c_str());
    FetchedBody body;
    std::string problem;
    found.manifestOk =
        FetchReleaseFile(source, args.caFile, kManifestFileName, true, body, problem);
    found.reachable = body.answered;
    if (!found.manifestOk) {
        found.manifestProblem = problem;
        Say(args, "REFUSED  %s: %s\n", Label(source, kManifestFileName).c_str(), problem.c_str());
    } else {
        found.manifest = std::move(body.bytes);
        Say(args, "ok       %s (%zu bytes)\n", Label(source, kManifestFileName).c_str(),
            found.manifest.size());
        CheckSignature(source, args, found);
        // The file list only of a manifest that verifies: a hostile server's list is
        // never read, and none of its files fetched.
        const std::string text = ToText(found.manifest);
        const ManifestRecord record =
            found.signatureOk ? ReadManifest(text) : ManifestRecord{ScanVersionNumber(text), {}};
        found.version = record.version;
        found.versionText = VersionText(found.version);
        Say(args, "%s version %s (%d)\n", found.version > 0 ? "ok      " : "note    ",
            found.versionText.c_str(), found.version);
        if (found.signatureOk) {
            found.ok = CheckFiles(source, args, record.entries, found);
        } else {
            RefuseList(args, found,
                       "not read, since the signature fails: the installer reads no file list "
                       "it cannot verify");
        }
    }
    if (found.ok) {
        Say(args, "PASSED   %s: the installer would install version %s\n", source.where.c_str(),
            found.versionText.c_str());
    } else {
        Say(args, "FAILED   %s: the installer would refuse it\n", source.where.c_str());
    }
}

// Two servers serve the same release when they serve the same manifest.json, byte for
// byte: the signature covers those bytes, and the hashes in them pin every file.
bool SameRelease(const CheckArgs& args, const Source& a, const SourceFinding& foundA,
                 const Source& b, const SourceFinding& foundB) {
    const Bytes& manifestA = foundA.manifest;
    const Bytes& manifestB = foundB.manifest;
    if (manifestA.empty() || manifestB.empty()) {
        Say(args, "DIFFERS  cannot compare: no manifest.json from %s\n",
            (manifestA.empty() ? a : b).where.c_str());
        return false;
    }
    const std::string& versionA = foundA.versionText;
    const std::string& versionB = foundB.versionText;
    if (manifestA == manifestB) {
        Say(args, "same     %s and %s serve the same release: version %s, the same manifest.json\n",
            a.where.c_str(), b.where.c_str(), versionA.c_str());
        return true;
    }
    Say(args, "DIFFERS  %s serves version %s, %s serves version %s (the manifests differ)\n",
        a.where.c_str(), versionA.c_str(), b.where.c_str(), versionB.c_str());
    return false;
}

int CheckRelease(const CheckArgs& args) {
    CheckFindings findings;
    findings.sources.resize(args.sources.size());
    findings.ok = true;
    for (std::size_t i = 0; i < args.sources.size(); ++i) {
        if (i > 0)
            Say(args, "\n");
        Source source = args.sources[i];
        source.deadline = Clock::now() + std::chrono::seconds(args.timeLimitSeconds);
        CheckSource(source, args, findings.sources[i]);
        findings.ok = findings.sources[i].ok && findings.ok;
        std::fflush(stdout);
    }
    if (args.sources.size() == 2) {
        Say(args, "\n");
        findings.sameRelease = SameRelease(args, args.sources[0], findings.sources[0],
                                           args.sources[1], findings.sources[1]);
        findings.ok = findings.sameRelease && findings.ok;
    }
    if (args.json)
        PrintCheckJson(findings);
    return findings.ok ? 0 : 1;
}

}  // namespace

int RunCheck(const Args& args) {
    return RunSubcommand("check", Help(), args, ParseArgs, CheckRelease);
}
