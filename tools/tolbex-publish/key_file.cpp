// Key files on OpenSSL's PEM layer. OpenSSL calls the passphrase callback only for an
// encrypted key, so a plain key is never asked about, and whether it was asked tells an
// encrypted key from a plain one without parsing the PEM here.
#include "key_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using Bio = Owned<BIO, BIO_free>;
using KeyInfo = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using EncryptedInfo = Owned<X509_SIG, X509_SIG_free>;

// scrypt with N = 2^14, r = 8, p = 5: one of OWASP's equivalent minimum settings (the
// same work as N = 2^17, p = 1), at 16 MiB of memory, under the 32 MiB that OpenSSL allows
// scrypt by default when it reads a key, so `openssl pkey` opens the file too. About a
// quarter of a second for each sign or release.
constexpr std::uint64_t kScryptN = 1u << 14;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 5;
constexpr int kSaltBytes = 16;

struct Asking {
    const PassphraseSource* source = nullptr;
    std::string prompt;
    bool asked = false;
    std::string error;  // why no passphrase was given to OpenSSL
};

extern "C" int GivePassphrase(char* buffer, int size, int, void* user) {
    Asking& asking = *static_cast<Asking*>(user);
    asking.asked = true;
    Passphrase passphrase;
    if (!ReadPassphrase(*asking.source, asking.prompt, passphrase, asking.error))
        return -1;
    if (passphrase.empty()) {
        asking.error = "the passphrase is empty";
        return -1;
    }
    if (passphrase.size() > static_cast<std::size_t>(size)) {
        asking.error = "the passphrase is longer than OpenSSL takes";
        return -1;
    }
    std::memcpy(buffer, passphrase.data(), passphrase.size());
    return static_cast<int>(passphrase.size());
}

bool PemOf(BIO* bio, Bytes& pem) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    pem.assign(data, data + length);
    OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    return length > 0;
}

}  // namespace

Pkey LoadSigningKey(const char* name, const std::string& path, const PassphraseSource& source,
                    std::string& error) {
    Bytes pem;
    if (!ReadFileBytes(path, pem)) {
        error = "cannot read key file " + path + ": " + std::strerror(errno);
        return {};
    }
    Asking asking;
    asking.source = &source;
    asking.prompt = "Passphrase for " + path + ": ";
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, GivePassphrase, &asking) : nullptr);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key && asking.asked) {
        error = asking.error.empty() ? "wrong passphrase for " + path : asking.error;
    } else if (!key) {
        error = path + " is not a PEM private key";
    } else if (!IsP256(key.get())) {
        error = path + " is not an ECDSA P-256 (prime256v1) key";
        key.reset();
    } else if (!asking.asked) {
        std::fprintf(stderr,
                     "tolbex-publish %s: warning: %s is not encrypted; whoever copies it can "
                     "sign releases (keygen makes an encrypted key)\n",
                     name, path.c_str());
    }
    return key;
}

bool EncryptedKeyPem(EVP_PKEY* key, const Passphrase& passphrase, Bytes& pem) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1)
        return false;
    KeyInfo info(EVP_PKEY2PKCS8(key));
    X509_ALGOR* kdf = info ? PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), salt, sizeof salt, nullptr,
                                                   kScryptN, kScryptR, kScryptP)
                           : nullptr;
    // PKCS8_set0_pbe takes kdf over only when it succeeds.
    EncryptedInfo encrypted(kdf ? PKCS8_set0_pbe(passphrase.data(),
                                                 static_cast<int>(passphrase.size()), info.get(),
                                                 kdf)
                                : nullptr);
    if (!encrypted) {
        X509_ALGOR_free(kdf);
        return false;
    }
    Bio bio(BIO_new(BIO_s_mem()));
    return bio && PEM_write_bio_PKCS8(bio.get(), encrypted.get()) && PemOf(bio.get(), pem);
}

bool PlainKeyPem(EVP_PKEY* key, Bytes& pem) {
    Bio bio(BIO_new(BIO_s_mem()));
    return bio &&
           PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                nullptr) &&
           PemOf(bio.get(), pem);
}
