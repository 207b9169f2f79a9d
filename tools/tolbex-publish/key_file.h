// The release key's file: read, asking for its passphrase when it is encrypted; written
// encrypted (PKCS#8 with scrypt and AES-256-CBC) or, when asked for, plain.
#pragma once

#include <string>

#include "passphrase.h"
#include "publish_crypto.h"

// The signing key in the PEM file at path, for the subcommand name ("sign", "release").
// An encrypted key takes its passphrase from source, once; a plain key is taken with a
// one-line warning on stderr. Null with one line in error when the file cannot be read, no
// passphrase can be had, it is empty or does not decrypt the key, the file holds no PEM
// private key, or the key is not P-256.
Pkey LoadSigningKey(const char* name, const std::string& path, const PassphraseSource& source,
                    std::string& error);

// The key as an encrypted PKCS#8 PEM ("BEGIN ENCRYPTED PRIVATE KEY"), which OpenSSL and
// other PKCS#8 readers take with the passphrase. False if OpenSSL fails.
bool EncryptedKeyPem(EVP_PKEY* key, const Passphrase& passphrase, Bytes& pem);

// The key as a plain traditional PEM ("BEGIN EC PRIVATE KEY"), readable by anyone who
// can read the file.
bool PlainKeyPem(EVP_PKEY* key, Bytes& pem);
