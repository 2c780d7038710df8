// The input pass phrase setting and the key derivation shared by the
// compiler's input chain and the tool that encrypts rule documents.
#ifndef KVC_SECRET_H
#define KVC_SECRET_H

#include <stddef.h>

enum { KVC_PASS_LEN = 32, KVC_SALT_LEN = 16, KVC_KEY_LEN = 32, KVC_IV_LEN = 16 };

// The pass-phrase file the build installs (below the install root), or the
// one named by kvc_set_passphrase_file.
const char *kvc_passphrase_path(void);
// The programs of the build tree read the build tree's copy of the setting.
void kvc_set_passphrase_file(const char *path);
const char *kvc_install_root(void);

// Reads 32 bytes written as 64 hexadecimal digits (a line end may follow)
// from a regular file owned by the running user and readable by nobody
// else. Returns 0, or -1 with a reason in err (the value is never shown).
int kvc_read_passphrase(const char *path, unsigned char out[KVC_PASS_LEN], char *err,
                        size_t errlen);

// PBKDF2-HMAC-SHA-512, 1000 iterations: key then IV. Returns 0 or -1.
int kvc_derive(const unsigned char pass[KVC_PASS_LEN], const unsigned char salt[KVC_SALT_LEN],
               unsigned char key[KVC_KEY_LEN], unsigned char iv[KVC_IV_LEN]);

#endif
