/* Content manager: AES-256-GCM transform of installed content files (the
 * feature mapping file). The stored form is the bare cipher text, same length
 * as the plain text, no tag. The key and IV are supplied by the host. */
#ifndef VESK_CONTENT_MGR_H
#define VESK_CONTENT_MGR_H

#include <stddef.h>

#include "vesk_defs.h"

class VESK_EXPORT ContentMgr {
  public:
    enum { KEY_SIZE = 32, IV_SIZE = 16 };

    static ContentMgr *GetInstance();

    /* Installs the content key (32 bytes) and IV (16 bytes; the cipher uses
     * the first 12). Until this is called every transform fails. */
    void SetContentKey(const unsigned char key[KEY_SIZE], const unsigned char iv[IV_SIZE]);
    /* Same from hexadecimal texts (64 and 32 digits); false when malformed. */
    bool SetContentKeyHex(const char *keyHex, const char *ivHex);
    /* Reads "key=<64 hex>" and "iv=<32 hex>" lines from a file that only its
     * owner may read or write; false (logged) otherwise. */
    bool LoadContentKeyFile(const char *path);
    void ClearContentKey();
    bool HasContentKey() const { return m_keySet; }

    /* outLen must be 0 on entry (it is reset) and holds the bytes produced;
     * out holds at least inLen bytes. */
    bool EncryptContentAES256GCM(const unsigned char *in, int inLen, unsigned char *out,
                                 int *outLen);
    bool DecryptContentAES256GCM(const unsigned char *in, int inLen, unsigned char *out,
                                 int *outLen);

    /* On success *buf is malloc'd (plain length + 32 bytes, not terminated). */
    bool DecryptFileToBuffer(const char *path, unsigned char **buf, int *len);
    /* Whole-file transforms; the output is replaced only on success. */
    bool EncryptFile(const char *inPath, const char *outPath);
    bool DecryptFile(const char *inPath, const char *outPath);

    virtual ~ContentMgr();

  private:
    ContentMgr() = default;
    ContentMgr(const ContentMgr &) = delete;
    ContentMgr &operator=(const ContentMgr &) = delete;

    bool Transform(bool encrypt, const unsigned char *in, int inLen, unsigned char *out,
                   int *outLen);
    bool TransformFile(bool encrypt, const char *inPath, const char *outPath);
    bool ReadWholeFile(const char *path, unsigned char **data, int *size);
    bool ReadAndTransform(bool encrypt, const char *path, unsigned char **out, int *outLen);

    unsigned char m_key[KEY_SIZE] = {};
    unsigned char m_iv[IV_SIZE] = {};
    bool m_keySet = false;
};

#endif
