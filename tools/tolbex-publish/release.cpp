// tolbex-publish release: a signed release folder that update servers publish as it is.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_sizes.h"
#include "common/install_names.h"
#include "common/types.h"
#include "crypto/hex.h"
#include "key_file.h"
#include "passphrase.h"
#include "publish_crypto.h"
#include "subcommands.h"
#include "update/manifest_scan.h"
#include "update/update_paths.h"
#include "common/update_files.h"

namespace {

namespace fs = std::filesystem;

// Builds a signed update release under DIR. MakeRelease first turns the version into the
// installer's number, loads each FILE with the installer's name, size and duplicate checks, and
// requires the launcher unless waived. It also refuses an existing DIR/{folder} before anything is
// signed. The manifest text is then built, held to the installer's size limit and read back
// through ReadManifest to prove it carries exactly what was meant. Only after all these refusals
// is the key loaded and the manifest's SHA-256 signed. WriteRelease stages everything beside the
// target and renames it into place.
constexpr char kHelp[] =
    "usage: tolbex-publish release --version X.Y.Z --key KEYFILE --out DIR\n"
    "                              [--passphrase-file FILE] [--without-launcher] FILE...\n"
    "\n"
    "Makes DIR/{folder}/ with {manifest} (the version, and each FILE's name, SHA-256,\n"
    "size in bytes and the SHA-256 of each {pieceMiB} MiB piece), {signature} (signed with\n"
    "the P-256 private key in KEYFILE, PEM) and a copy of each FILE under its own name.\n"
    "Serve DIR as a server's root: the installer fetches {manifestPath}, {signaturePath}\n"
    "and {filePath}.\n"
    "\n"
    "Refused, with nothing written:\n"
    "  - a FILE whose name, in any ASCII case, is not one of\n"
    "    {names},\n"
    "    or a name given twice;\n"
    "  - a FILE under {minimum} bytes, or over {limit} bytes ({limitMiB} MiB);\n"
    "  - a version the installer cannot number: X from 1, Y and Z one digit each\n"
    "    (3.0.0 is 300; 3.10.0 does not exist), the number at most 2147483647;\n"
    "  - a manifest over {manifestLimit} bytes, which the installer refuses;\n"
    "  - no {launcher} among the files, unless --without-launcher is given\n"
    "    (a fresh installation only counts as done when the launcher arrived);\n"
    "  - DIR/{folder} exists already.\n"
    "The folder is built beside DIR/{folder} and renamed into place at the end.\n"
    "\n"
    "An encrypted KEYFILE's passphrase is the first line of --passphrase-file FILE,\n"
    "else the value of {variable}, else asked once on the terminal, after the\n"
    "refusals above. An unencrypted KEYFILE is used with a warning.\n";

// The help with every name and bound taken from the installer's own rules.
std::string Help() {
    // Joined with ", " and no leading separator, since names is still empty at the first entry:
    // names a and b give "a, b".
    std::string names;
    for (const char* name : kAllowedUpdateFiles)
        names += (names.empty() ? "" : ", ") + std::string(name);
    // Each {key} placeholder in kHelp gets the installer's own value, so the help cannot drift
    // from its rules. The >> 20 shifts turn bytes into whole MiB: a limit of 8388608 bytes would
    // print as 8.
    return FillIn(kHelp, {{"folder", kUpdateFolderName},
                          {"manifest", kManifestFileName},
                          {"signature", kSignatureFileName},
                          {"manifestPath", UpdateFilePath(kManifestFileName)},
                          {"signaturePath", UpdateFilePath(kSignatureFileName)},
                          {"filePath", UpdateFilePath("NAME")},
                          {"names", names},
                          {"minimum", std::to_string(kMinimumFileBytes)},
                          {"limit", std::to_string(kFileLimitBytes)},
                          {"limitMiB", std::to_string(kFileLimitBytes >> 20)},
                          {"manifestLimit", std::to_string(kManifestLimitBytes)},
                          {"pieceMiB", std::to_string(kHashedPieceBytes >> 20)},
                          {"launcher", kLauncherFileName},
                          {"variable", kPassphraseVariable}});
}

// One loaded FILE, holding everything the manifest needs plus the bytes that are later copied into
// the release folder.
struct ReleaseFile {
    std::string name;  // as the manifest spells it: the FILE's own name
    Bytes bytes;
    std::string sha256;
    std::string pieceSha256;  // the hex digests of its pieces, run together
};

// The command line once parsed; files keeps the order given, which becomes the manifest's order.
struct ReleaseArgs {
    std::string version, key, out;
    bool withoutLauncher = false;
    std::vector<std::string> files;
    PassphraseSource passphrase;
};

// False with a message for an unknown option or one without its value.
bool ParseArgs(const Args& args, ReleaseArgs& parsed, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Points at the field that a value-taking option fills, or is null when arg is not one of
        // those three.
        std::string* value = arg == "--version" ? &parsed.version
                             : arg == "--key"   ? &parsed.key
                             : arg == "--out"   ? &parsed.out
                                                : nullptr;
        // The passphrase options are tried first; when TakePassphraseOption claims an argument, an
        // error it sets ends the parse.
        if (TakePassphraseOption(args, i, parsed.passphrase, error)) {
            if (!error.empty())
                return false;
        } else if (value) {
            // A value option as the last argument has nothing to take.
            if (i + 1 == args.size()) {
                error = arg + " needs a value";
                return false;
            }
            *value = args[++i];
        } else if (arg == "--without-launcher") {
            parsed.withoutLauncher = true;
        } else if (arg.rfind("--", 0) == 0) {
            error = "unknown option " + arg;
            return false;
        } else {
            parsed.files.push_back(arg);
        }
    }
    // Checked after the loop, so options and files may come in any order.
    if (parsed.version.empty() || parsed.key.empty() || parsed.out.empty()) {
        error = "--version, --key and --out are required";
        return false;
    }
    if (parsed.files.empty()) {
        error = "no FILE given";
        return false;
    }
    return true;
}

// "3.0.0" gives 300. The installer prints a number n >= 100 as n/100 "." tens "." units,
// so a text is accepted only when that print gives it back: 3.10.0, 03.0.0, 0.9.9 and
// 21474837.0.0 (beyond int32) have no number.
bool ParseVersion(const std::string& text, std::int32_t& number) {
    // Tracing "3.0.0": dot1 is 1, the size is 5 (1 + 4), text[3] is '.', and the digits 3, 0, 0
    // give 300.
    const std::size_t dot1 = text.find('.');
    // A leading dot (empty X) is refused. At most 9 digits of X keeps the value far inside long
    // long.
    if (dot1 == std::string::npos || dot1 == 0 || dot1 > 9)
        return false;
    // Exactly one digit must sit between the dots and one after them: "3.10.0" has size 6, not 5,
    // and is refused here.
    if (text.size() != dot1 + 4 || text[dot1 + 2] != '.')
        return false;
    long long value = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == dot1 || i == dot1 + 2)
            continue;
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    // Below 100 means X was 0, as in "0.9.9" giving 99. "21474837.0.0" gives 2147483700 and fails
    // the int32 bound.
    if (value < 100 || value > 2147483647LL)
        return false;
    number = static_cast<std::int32_t>(value);
    // The round trip catches leading zeros: "03.0.0" also sums to 300, but 300 prints as "3.0.0",
    // which differs from the text.
    return VersionNumberText(number) == WidenBytes(text);
}

// Reads one FILE, refusing what the installer would refuse about it.
bool LoadFile(const std::string& path, ReleaseFile& file, std::string& error) {
    // Only the last path component counts: /a/x and /b/x both give x, and LoadFiles catches that
    // as a repeat.
    file.name = fs::path(path).filename().string();
    if (!IsAllowedUpdateFile(file.name)) {
        error = "'" + file.name + "' is not a file name the installer accepts";
        return false;
    }
    std::error_code failure;
    // The size is asked before reading, so a file over the limit is refused without being loaded
    // into memory.
    const std::uintmax_t size = fs::file_size(path, failure);
    if (failure) {
        error = "cannot read " + path + ": " + failure.message();
        return false;
    }
    if (size < kMinimumFileBytes) {
        error = path + " has " + std::to_string(size) +
                " bytes; the installer refuses files under " + std::to_string(kMinimumFileBytes) +
                " bytes";
        return false;
    }
    if (!WithinFileLimit(size)) {
        error = path + " is over " + std::to_string(kFileLimitBytes >> 20) +
                " MiB; the installer downloads no more";
        return false;
    }
    // errno still holds the cause left by the failed read when strerror formats it.
    if (!ReadFileBytes(path, file.bytes)) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // The whole-file digest in lowercase hex.
    const Digest digest = Sha256Of(file.bytes);
    file.sha256 = HexLower(digest.data(), digest.size());
    // The whole buffer goes to PieceHasher in one Add. Finish yields the piece digests, which
    // PieceSha256Text runs together into one string.
    PieceHasher pieces;
    pieces.Add(file.bytes.data(), file.bytes.size());
    file.pieceSha256 = PieceSha256Text(pieces.Finish());
    return true;
}

// A name given twice is the installer's own refusal (RepeatedUpdateFile), so it is
// asked first, of the names alone.
bool LoadFiles(const ReleaseArgs& args, std::vector<ReleaseFile>& files, std::string& error) {
    std::vector<std::string> names;
    // Duplicates are found on the names alone, before any file is read, so a repeat costs no
    // reading.
    for (const std::string& path : args.files) names.push_back(fs::path(path).filename().string());
    const std::string repeated = RepeatedUpdateFile(names);
    if (!repeated.empty()) {
        error = "'" + repeated + "' is given twice";
        return false;
    }
    // The first file that fails stops the loop. Files already loaded stay in the vector, but
    // MakeRelease then fails.
    for (const std::string& path : args.files) {
        ReleaseFile file;
        if (!LoadFile(path, file, error))
            return false;
        files.push_back(std::move(file));
    }
    return true;
}

bool HasLauncher(const std::vector<ReleaseFile>& files) {
    for (const ReleaseFile& file : files) {
        if (IsLauncherFile(file.name))
            return true;
    }
    return false;
}

// The plain shape the installer's scanners read: every key once, no nesting, no escapes.
// "sizes" and then "piece_sha256" come last, each after the closing brace of the object
// before it: an installer that does not know them finds every other key at its first
// occurrence, before them, as ever.
std::string ManifestText(std::int32_t version, const std::vector<ReleaseFile>& files) {
    // One pass fills all four sections, so every section lists the files in the same order.
    std::string names, hashes, sizes, pieces;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Every entry but the last gets a comma: with two files, the first gets "," and the second
        // "".
        const char* comma = i + 1 < files.size() ? "," : "";
        const std::string key = "    \"" + files[i].name + "\"";
        names += key + comma + "\n";
        hashes += key + ": \"" + files[i].sha256 + "\"" + comma + "\n";
        // Sizes are written as quoted decimal strings, like the hashes.
        sizes += key + ": \"" + std::to_string(files[i].bytes.size()) + "\"" + comma + "\n";
        pieces += key + ": \"" + files[i].pieceSha256 + "\"" + comma + "\n";
    }
    // "sizes" and "piece_sha256" are appended after the "sha256" object closes, keeping the order
    // that the comment above relies on.
    return "{\n  \"version\": " + std::to_string(version) + ",\n  \"files\": [\n" + names +
           "  ],\n  \"sha256\": {\n" + hashes + "  },\n  \"sizes\": {\n" + sizes +
           "  },\n  \"piece_sha256\": {\n" + pieces + "  }\n}\n";
}

// The installer's read must give back exactly what was meant, every file's name, hash,
// size and piece hashes, and the piece hashes must fit; anything else is a bug here.
bool ReadsBack(const std::string& manifest, std::int32_t version,
               const std::vector<ReleaseFile>& files) {
    // This runs the installer's own scanner on the text, not a separate parser.
    const ManifestRecord record = ReadManifest(manifest);
    const ManifestEntries& entries = record.entries;
    // Entries are compared by position, so the installer's read must keep the manifest's file
    // order.
    if (record.version != version || entries.size() != files.size())
        return false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ManifestEntry& entry = entries[i];
        // entry.sized must be set: a size the scanner could not read fails even when the other
        // fields match.
        if (entry.name != files[i].name || entry.sha256 != files[i].sha256 || !entry.sized ||
            entry.size != files[i].bytes.size() || entry.pieceSha256 != files[i].pieceSha256 ||
            !PieceHashesFit(entry))
            return false;
    }
    return true;
}

bool WriteBytes(const fs::path& path, const Bytes& bytes, std::string& error) {
    // Every file of a release is written with mode 0644.
    return WriteFileAtomically(path.string(), bytes, 0644, true, error);
}

// Copies the characters byte for byte, without a terminating zero.
Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Everything goes into a fresh folder beside DIR/update, which is renamed into place
// last: a failure on the way removes it, and DIR/update never holds half a release.
bool WriteRelease(const fs::path& out, const std::string& manifest, const std::string& signature,
                  const std::vector<ReleaseFile>& files, std::string& error) {
    std::error_code failure;
    // createdOut is true only when this call made out, which decides whether out is removed on
    // failure.
    const bool createdOut = fs::create_directories(out, failure);
    if (failure) {
        error = "cannot create " + out.string() + ": " + failure.message();
        return false;
    }
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder inside out. The
    // leading dot keeps it apart from DIR/{folder}.
    std::string pattern = (out / ".update.tmp-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        error = "cannot create a folder in " + out.string() + ": " + std::strerror(errno);
    } else {
        const fs::path staging(pattern);
        // The && chain stops at the first failed write and leaves that write's message in error.
        bool ok = WriteBytes(staging / kManifestFileName, ToBytes(manifest), error) &&
                  WriteBytes(staging / kSignatureFileName, ToBytes(signature), error);
        for (std::size_t i = 0; ok && i < files.size(); ++i) {
            ok = WriteBytes(staging / files[i].name, files[i].bytes, error);
        }
        if (ok) {
            // Staging and target share the parent out, so a single rename makes the whole release
            // appear at once.
            fs::rename(staging, out / kUpdateFolderName, failure);
            if (!failure)
                return true;
            error = "cannot rename into " + (out / kUpdateFolderName).string() + ": " +
                    failure.message();
        }
        // Reached after any failed write or rename. Reusing failure here keeps error, the message
        // the caller sees.
        fs::remove_all(staging, failure);
    }
    // An out that existed before this run is left alone.
    if (createdOut)
        fs::remove_all(out, failure);
    return false;
}

// Every refusal that the help lists comes before the key is loaded, so a refused release never
// asks for a passphrase.
int MakeRelease(const ReleaseArgs& args) {
    std::int32_t version = 0;
    if (!ParseVersion(args.version, version)) {
        return Fail("release", "version '" + args.version +
                                   "' has no installer number: use X.Y.Z with X >= 1 and Y, Z "
                                   "single digits (e.g. 3.0.0)");
    }
    std::string error;
    std::vector<ReleaseFile> files;
    if (!LoadFiles(args, files, error))
        return Fail("release", error);
    if (!args.withoutLauncher && !HasLauncher(files)) {
        return Fail("release", "no " + std::string(kLauncherFileName) +
                                   " among the files: a fresh installation would fail (give "
                                   "--without-launcher for a release that only updates other "
                                   "files)");
    }
    std::error_code failure;
    // An error while checking is treated like an existing folder, so the release is refused.
    if (fs::exists(fs::path(args.out) / kUpdateFolderName, failure) || failure) {
        return Fail("release",
                    (fs::path(args.out) / kUpdateFolderName).string() + " exists already");
    }
    const std::string manifest = ManifestText(version, files);
    // The limit applies to the generated text, the same bytes that are later signed and written.
    if (manifest.size() > kManifestLimitBytes) {
        return Fail("release", "the manifest would have " + std::to_string(manifest.size()) +
                                   " bytes; the installer refuses one over " +
                                   std::to_string(kManifestLimitBytes));
    }
    if (!ReadsBack(manifest, version, files)) {
        return Fail("release", "internal error: the manifest does not read back");
    }
    // The key is loaded only now, after every refusal has passed.
    Pkey key = LoadSigningKey("release", args.key, args.passphrase, error);
    if (!key)
        return Fail("release", error);
    Bytes raw;
    // The signature covers the SHA-256 of the manifest exactly as it is written to disk.
    if (!SignDigest(key.get(), Sha256Of(ToBytes(manifest)), raw)) {
        return Fail("release", "OpenSSL could not sign");
    }
    // Lowercase hex and a line feed, the same shape the sign subcommand writes.
    const std::string signature = HexLower(raw.data(), raw.size()) + "\n";
    if (!WriteRelease(args.out, manifest, signature, files, error))
        return Fail("release", error);
    std::printf("release %s (%d): %zu files in %s\n", args.version.c_str(), version, files.size(),
                (fs::path(args.out) / kUpdateFolderName).string().c_str());
    return 0;
}

}  // namespace

// Help() is built on each call, so the help text always shows the current installer constants.
int RunRelease(const Args& args) {
    return RunSubcommand("release", Help(), args, ParseArgs, MakeRelease);
}
