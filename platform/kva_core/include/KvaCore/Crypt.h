// Secret values (authenticated encryption under the library's key file),
// hex conversion and the file-open helper of the agent core library.
#ifndef KVACORE_CRYPT_H
#define KVACORE_CRYPT_H

#include <cstddef>
#include <cstdio>
#include <string>

#include <wx/buffer.h>
#include <wx/stream.h>
#include <wx/string.h>

namespace KvaCore {

// The one valid key selector.
constexpr int kSecretKeySelector = 2;

// Where the key file lives unless the host sets another path.
constexpr const char *kDefaultKeyFile = "/var/opt/kv_agent/am/kvacore.key";

// Sets the key file path; the key is read (or created, mode 0600) on the next
// use. The file must be a regular file of the caller's user, not readable by
// group or others, holding exactly 32 bytes.
void Crypt_SetKeyFile(const char *path);
std::string Crypt_GetKeyFile();

// Encrypts (encrypt true) or decrypts len bytes of data and writes the result
// to out. Blob: version 0x01, 12-byte random nonce, cipher text, 16-byte tag
// (AES-256-GCM). False on any failure: a wrong selector, no key, a short or
// unknown blob, a tag that does not match, a write error.
bool Crypt_SymmKeyOp(unsigned char *data, size_t len, wxOutputStream &out, bool encrypt, bool f2,
                     int keySel);
// The same, then wipes data.
bool Crypt_SymmKeyOp_and_Cleanse(unsigned char *data, size_t len, wxOutputStream &out, bool encrypt,
                                 bool f2, int keySel);

wxString toHexString(const unsigned char *data, size_t len, bool upper);
// False on odd length or a character that is not a hex digit; out is then
// left empty.
bool fromHexString(const wxString &hex, wxMemoryBuffer &out);

// fopen that never follows a symbolic link and creates files with mode 0600.
// Modes: r, r+, w, w+, a, a+ (a 'b' is ignored). NULL with errno on failure.
FILE *kvFopen(const char *path, const char *mode);

} // namespace KvaCore

#endif
