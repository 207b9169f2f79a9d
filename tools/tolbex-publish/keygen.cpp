// tolbex-publish keygen KEYFILE: a new manifest signing key, encrypted under a passphrase
// unless asked for plain.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "crypto/hex.h"
#include "crypto/public_blob.h"
#include "key_file.h"
#include "passphrase.h"
#include "publish_crypto.h"
#include "subcommands.h"

namespace {

// The {digits} and {variable} marks are filled in by FillIn in RunKeygen; digits is twice
// kPublicBlobBytes because HexLower prints each byte of the blob as two hex digits.
constexpr char kHelp[] =
    "usage: tolbex-publish keygen [--passphrase-file FILE | --no-passphrase] KEYFILE\n"
    "\n"
    "Creates a new ECDSA P-256 private key in KEYFILE (PEM, mode 0600; an existing file\n"
    "is never overwritten) and prints its public half as the {digits} hex digits a deployment\n"
    "sets as TOLBEX_MANIFEST_KEY_1 or _2.\n"
    "\n"
    "The key is encrypted under a passphrase (PKCS#8, scrypt and AES-256), asked twice on\n"
    "the terminal without echo. For a job without a terminal, the passphrase is the first\n"
    "line of --passphrase-file FILE, else the value of {variable}.\n"
    "An empty passphrase is refused. sign and release ask for it each time they use the key.\n"
    "--no-passphrase writes the key unencrypted: anyone who can read the file can sign.\n";

// What keygen's arguments come to: plain is set by --no-passphrase and passphrase.file by
// --passphrase-file; path is the one operand.
struct KeygenArgs {
    std::string path;
    bool plain = false;
    PassphraseSource passphrase;
};

// Exactly one operand is allowed. --no-passphrase is refused together with --passphrase-file
// because a plain key never reads the file. A set passphrase variable is not checked here; with
// plain it is simply never read.
bool ParseArgs(const Args& args, KeygenArgs& parsed, std::string& error) {
    std::vector<std::string> paths;
    if (!SplitKeyArgs(args, "--no-passphrase", parsed.passphrase, paths, parsed.plain, error))
        return false;
    if (paths.size() != 1) {
        error = "expects one KEYFILE";
        return false;
    }
    if (parsed.plain && !parsed.passphrase.file.empty()) {
        error = "--no-passphrase and --passphrase-file contradict each other";
        return false;
    }
    parsed.path = paths[0];
    return true;
}

int MakeKey(const KeygenArgs& args) {
    struct stat existing {};
    // Checked before any passphrase is asked for, so nobody types one for a key that cannot be
    // written; lstat also counts a dangling symlink as existing. WriteFileAtomically refuses an
    // existing path again when it saves.
    if (lstat(args.path.c_str(), &existing) == 0) {
        return Fail("keygen", args.path + " already exists; not overwritten");
    }
    std::string error;
    Passphrase passphrase;
    // A plain key skips the read, and the passphrase stays empty and unused.
    if (!args.plain && !ReadNewPassphrase(args.passphrase, args.path, passphrase, error))
        return Fail("keygen", error + "; no key written");
    Pkey key = GenerateKey();
    Bytes pem, blob;
    // Each step runs only if the one before it succeeded; the blob is taken before the PEM so both
    // come from the same key.
    const bool written =
        key && PublicBlob(key.get(), blob) &&
        (args.plain ? PlainKeyPem(key.get(), pem) : EncryptedKeyPem(key.get(), passphrase, pem));
    // Wiped as soon as the PEM exists, on the failure path as well as the success path.
    passphrase.Wipe();
    if (!written)
        return Fail("keygen", "OpenSSL could not make a P-256 key");
    // Mode 0600 and exclusive, so an existing file is never replaced.
    const bool saved = WriteFileAtomically(args.path, pem, 0600, true, error);
    OPENSSL_cleanse(pem.data(), pem.size());  // a plain key's PEM is the key itself
    if (!saved)
        return Fail("keygen", error);
    // The public half is printed only after the key file is saved, so no blob is ever shown for a
    // key that was lost.
    std::printf("%s\n", HexLower(blob.data(), blob.size()).c_str());
    return 0;
}

}  // namespace

int RunKeygen(const Args& args) {
    return RunSubcommand("keygen",
                         FillIn(kHelp, {{"digits", std::to_string(2 * kPublicBlobBytes)},
                                        {"variable", kPassphraseVariable}}),
                         args, ParseArgs, MakeKey);
}
