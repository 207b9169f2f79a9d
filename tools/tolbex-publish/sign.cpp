// tolbex-publish sign KEYFILE MANIFEST: the detached signature MANIFEST.sig.
#include <cstdio>
#include <cstring>
#include <cerrno>

#include "crypto/hex.h"
#include "key_file.h"
#include "passphrase.h"
#include "publish_crypto.h"
#include "subcommands.h"

namespace {

// Signs an existing manifest file exactly as its bytes stand. ParseArgs takes the passphrase
// options and exactly two operands through SplitKeyArgs. SignManifest then reads the manifest,
// loads the key, signs the manifest's SHA-256 and writes the signature in lowercase hex, followed
// by a line feed, to MANIFEST.sig. The signature text has the same shape as the one the release
// subcommand writes.
constexpr char kHelp[] =
    "usage: tolbex-publish sign [--passphrase-file FILE] KEYFILE MANIFEST\n"
    "\n"
    "Signs the bytes of MANIFEST exactly as they are with the P-256 private key in KEYFILE\n"
    "(PEM) and writes MANIFEST.sig: the raw signature r||s as 128 lowercase hex digits and\n"
    "a line feed. Publish both files unchanged: the installer checks every byte, so a\n"
    "manifest whose line ends are converted after signing is refused.\n"
    "\n"
    "An encrypted KEYFILE's passphrase is the first line of --passphrase-file FILE,\n"
    "else the value of {variable}, else asked once on the terminal.\n"
    "An unencrypted KEYFILE is used with a warning.\n";

struct SignArgs {
    std::string key, manifest;
    PassphraseSource passphrase;
};

bool ParseArgs(const Args& args, SignArgs& parsed, std::string& error) {
    std::vector<std::string> operands;
    // The flag that SplitKeyArgs reports is not used by sign.
    bool unused = false;
    if (!SplitKeyArgs(args, nullptr, parsed.passphrase, operands, unused, error))
        return false;
    // Exactly two operands: zero, one or three are refused alike.
    if (operands.size() != 2) {
        error = "expects KEYFILE and MANIFEST";
        return false;
    }
    parsed.key = operands[0];
    parsed.manifest = operands[1];
    return true;
}

// The manifest is read before the key, so a wrong path costs no passphrase.
int SignManifest(const SignArgs& args) {
    Bytes manifest;
    if (!ReadFileBytes(args.manifest, manifest)) {
        return Fail("sign", "cannot read manifest " + args.manifest + ": " + std::strerror(errno));
    }
    std::string error;
    Pkey key = LoadSigningKey("sign", args.key, args.passphrase, error);
    if (!key)
        return Fail("sign", error);
    Bytes raw;
    // The digest is taken over the raw bytes as read, with no line-end conversion, which is why
    // converted manifests fail at the installer.
    if (!SignDigest(key.get(), Sha256Of(manifest), raw)) {
        return Fail("sign", "OpenSSL could not sign");
    }
    const std::string text = HexLower(raw.data(), raw.size()) + "\n";
    // The signature goes beside the manifest, named after it with ".sig" appended.
    const std::string out = args.manifest + ".sig";
    if (!WriteFileAtomically(out, Bytes(text.begin(), text.end()), 0644, false, error)) {
        return Fail("sign", error);
    }
    return 0;
}

}  // namespace

// Only the {variable} placeholder appears in this help, so only it is filled in.
int RunSign(const Args& args) {
    return RunSubcommand("sign", FillIn(kHelp, {{"variable", kPassphraseVariable}}), args,
                         ParseArgs, SignManifest);
}
