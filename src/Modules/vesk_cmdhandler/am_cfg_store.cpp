// The stored copies of the global and machine configurations (secrets
// encrypted), their replay, and the pattern links in the working folder.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <KvaCore/Crypt.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "am_cfg_store.h"
#include "am_config_convert.h"
#include "am_file_util.h"
#include "cmd_handler.h"
#include "vesk_log.h"
#include "vesk_prefix.h"

namespace KvaPluginAm {

namespace {

std::mutex storedConfigMutex; // two writers never share a temporary file
std::mutex amReloadMutex;     // two reloads never overlap

// Marks a stored value as encrypted. encrypt puts it in front and decrypt looks for it, so
// changing it would make values already stored pass through as plain text.
constexpr const char kCryptoPrefix[] = "$crypto$";

std::string utf8(const wxString &text) {
    const wxScopedCharBuffer b = text.utf8_str();
    return b.data() != nullptr ? std::string(b.data(), b.length()) : std::string();
}

// "$crypto$" + lower-case hex of the blob; false when the library fails.
bool encrypt(const wxString &value, wxString &out) {
    // A separate UTF-8 copy, so that the plain text handed to the library can be wiped afterwards.
    std::string plain = utf8(value);
    wxMemoryOutputStream blob;
    const bool ok = KvaCore::Crypt_SymmKeyOp_and_Cleanse(
        reinterpret_cast<unsigned char *>(plain.empty() ? nullptr : &plain[0]), plain.size(), blob,
        true, false, KvaCore::kSecretKeySelector);
    // Wiped before the result is tested, so the failure path clears it too. explicit_bzero is used
    // because a compiler may drop a plain memset on a buffer that is no longer read.
    explicit_bzero(plain.data(), plain.size());
    if (!ok)
        return false;
    const size_t n = blob.GetSize();
    std::string bytes(n, '\0');
    blob.CopyTo(bytes.data(), n);
    // The blob is binary; hex digits let it be stored as text inside the XML file.
    out = wxString(kCryptoPrefix) +
          KvaCore::toHexString(reinterpret_cast<const unsigned char *>(bytes.data()), n, false);
    return true;
}

// Values without the prefix (an older clear file) are used as they are; a
// value that does not decrypt becomes empty, never cipher text in force.
bool decrypt(wxString &value) {
    if (!value.StartsWith(kCryptoPrefix))
        return true;
    wxMemoryBuffer bytes;
    // Text after the prefix that isn't valid hex is treated like a failed decryption: the value is
    // emptied and the caller gets false.
    if (!KvaCore::fromHexString(value.Mid(strlen(kCryptoPrefix)), bytes)) {
        value.clear();
        return false;
    }
    wxMemoryOutputStream plain;
    if (!KvaCore::Crypt_SymmKeyOp(static_cast<unsigned char *>(bytes.GetData()), bytes.GetDataLen(),
                                  plain, false, false, KvaCore::kSecretKeySelector)) {
        value.clear();
        return false;
    }
    std::string text(plain.GetSize(), '\0');
    plain.CopyTo(text.data(), text.size());
    value = wxString::FromUTF8(text.data(), text.size());
    // The decrypted bytes are now in value, so this intermediate copy is cleared before its memory
    // is given back.
    explicit_bzero(text.data(), text.size());
    return true;
}

// One row per secret held directly in the global configuration. The member pointer lets
// encrypt_secrets and decrypt_secrets walk the same table, so a new row is covered in both
// directions. With always set, an empty value is encrypted as well; otherwise an empty value is
// left as it is. The name appears in log lines.
struct Secret {
    wxString CAmGlobalConfig::*member;
    bool always;
    const char *name;
};
// In the stored order, after the proxy passwords.
const Secret kSecrets[] = {
    {&CAmGlobalConfig::m_databaseKey, true, "dbKey"},
    {&CAmGlobalConfig::m_pynHardcodeDeviceKey, true, "pynHardcodeDeviceKey"},
    {&CAmGlobalConfig::m_pynDeviceKey, true, "pynDeviceKey"},
    {&CAmGlobalConfig::m_pynServerKey, true, "pynServerKey"},
    {&CAmGlobalConfig::m_agentHardenPassword, false, "agentHardenPassword"},
};

// Changes cfg in place, so it must be given a copy meant for storing, not the configuration in
// use. A value that can't be encrypted is emptied, so its clear text doesn't reach the file.
void encrypt_secrets(CAmGlobalConfig &cfg) {
    KvaCore::CProxyConfigurations &proxies = cfg.m_proxyConfigurations;
    for (size_t i = 0; i < proxies.Count(); ++i) {
        KvaCore::CProxyConfiguration &p = proxies.At(i);
        if (p.m_password.empty())
            continue;
        wxString out;
        if (!encrypt(p.m_password, out)) {
            VESK_LOG(3, "[AMCMDIPC] encrypting psw failed");
            out.clear();
        }
        p.SetPassword(out);
    }
    for (const Secret &s : kSecrets) {
        wxString &value = cfg.*s.member;
        // An empty optional secret stays empty instead of becoming the cipher text of an empty
        // string.
        if (!s.always && value.empty())
            continue;
        wxString out;
        if (!encrypt(value, out)) {
            VESK_LOG(3, "[AMCMDIPC] encrypting %s failed", s.name);
            out.clear();
        }
        value = out;
        cfg.SetAttributeNull(&value, false);
    }
    CAmTESSELSetting &t = cfg.m_tesselSetting;
    if (!t.m_proxyPasswd.empty()) {
        wxString out;
        if (!encrypt(t.m_proxyPasswd, out))
            out.clear();
        t.m_proxyPasswd = out;
        t.SetAttributeNull(&t.m_proxyPasswd, false);
    }
}

// The counterpart of encrypt_secrets. A value that fails is emptied by decrypt and the loop
// carries on, so one bad secret doesn't keep the rest of the configuration from being applied.
void decrypt_secrets(CAmGlobalConfig &cfg) {
    KvaCore::CProxyConfigurations &proxies = cfg.m_proxyConfigurations;
    for (size_t i = 0; i < proxies.Count(); ++i)
        if (!decrypt(proxies.At(i).m_password))
            VESK_LOG(3, "[AMCMDIPC] could not decrypt psw");
    for (const Secret &s : kSecrets)
        if (!decrypt(cfg.*s.member))
            VESK_LOG(3, "[AMCMDIPC] could not decrypt %s", s.name);
    (void)decrypt(cfg.m_tesselSetting.m_proxyPasswd);
}

// Reads the whole file into out. An empty file is a success with empty text; after a read error
// the result is false and out may hold the part read so far.
bool read_file(const std::string &path, std::string &out) {
    FILE *f = KvaCore::kvFopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char buf[65536];
    size_t n;
    out.clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    const bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

// The id becomes a folder name below ../guests, so it must be a single path component: "a/b", ".",
// ".." and an empty id are refused.
bool usable_vm_id(const char *id) {
    return id != nullptr && *id != '\0' && strcmp(id, ".") != 0 && strcmp(id, "..") != 0 &&
           strchr(id, '/') == nullptr;
}

} // namespace

// Must run before secrets are stored or replayed, since values encrypted under one key file can't
// be read back with another.
void am_cfg_store_use_work_dir_key() {
    const std::string dir = VESKPrefix::GetInstance()->GetWorkDir();
    KvaCore::Crypt_SetKeyFile((dir + "/kvacore.key").c_str());
}

int store_global_config(const char *body, size_t len) {
    CAmGlobalConfig cfg;
    // A missing body or one that doesn't parse ends here with -1, before the stored file is
    // touched.
    if (body == nullptr || cfg.FromXML(body, len) != 0)
        return -1;
    // From here on cfg holds cipher text, so the printed document does too. The caller's body is
    // not modified.
    encrypt_secrets(cfg);
    std::string text;
    cfg.PrintTo(text, 0, false);
    // Parsing, encrypting and printing work on local data; the lock covers just the shared
    // temporary and final files.
    std::lock_guard<std::mutex> lock(storedConfigMutex);
    const char *what = nullptr;
    const int rc =
        replace_file(kGlobalConfigTmp, kGlobalConfigFile, text.data(), text.size(), &what);
    explicit_bzero(text.data(), text.size());
    if (rc == 0)
        return 0;
    // what names the failed step, which separates a failed replacement from a failed write in the
    // log.
    if (what != nullptr && strcmp(what, "rename") == 0)
        VESK_LOG(3, "[AMCMDIPC] replace cfg(%s->%s) failed", kGlobalConfigTmp, kGlobalConfigFile);
    else
        VESK_LOG(3, "[AMCMDIPC] write am global cfg (%s) failed", kGlobalConfigTmp);
    return rc;
}

int store_vm_config(const char *vm_id, const char *body, size_t len) {
    char tmp[512], fin[512];
    // Both names are built before the id is checked, because the refusal below logs the path.
    // snprintf cuts an overlong id to fit the buffer.
    snprintf(tmp, sizeof tmp, "../guests/%s/amvmcfg.xml.tmp", vm_id != nullptr ? vm_id : "");
    snprintf(fin, sizeof fin, "../guests/%s/amvmcfg.xml", vm_id != nullptr ? vm_id : "");
    // usable_vm_id comes first since it rejects null, which strlen can't take. With 400 bytes of
    // id the longer name has 10 + 400 + 16 = 426 characters, well within the 512-byte buffers, so
    // an accepted id is never cut.
    if (!usable_vm_id(vm_id) || strlen(vm_id) > 400) {
        VESK_LOG(3, "[AMCMDIPC] write am vm cfg (%s) failed", tmp);
        return -EINVAL;
    }
    std::lock_guard<std::mutex> lock(storedConfigMutex);
    const char *what = nullptr;
    // The body is stored without being parsed; a document that doesn't parse is noticed when
    // kvam_reload_now reads it.
    const int rc = replace_file(tmp, fin, body, len, &what);
    if (rc == 0)
        return 0;
    if (what != nullptr && strcmp(what, "rename") == 0)
        VESK_LOG(3, "[AMCMDIPC] replace cfg(%s->%s) failed", tmp, fin);
    else
        VESK_LOG(3, "[AMCMDIPC] write am vm cfg (%s) failed", tmp);
    return rc;
}

// The global configuration is applied before the machines' ones. If it can't be loaded, that is
// logged and the machines are still replayed.
void kvam_reload_now() {
    std::lock_guard<std::mutex> lock(amReloadMutex);
    // Silences wxWidgets' own log output until this function returns; failures are reported
    // through VESK_LOG instead.
    wxLogNull quiet;
    std::string text;
    CAmGlobalConfig cfg;
    if (!read_file(kGlobalConfigFile, text) || cfg.FromXML(text.data(), text.size()) != 0) {
        VESK_LOG(3, "[AMCMDIPC] could not load global config");
    } else {
        decrypt_secrets(cfg);
        // The timeout is taken over only when the configuration was accepted, so a refused one
        // leaves the previous timeout in force.
        if (am_set_global_config(cfg, nullptr, 0) == 0) {
            // Values below 1 fall back to 570: a stored 0 gives 570, a stored 30 stays 30.
            const int32_t t = cfg.m_timeoutEpsecScanRequest;
            timeoutEpsecScanRequest = t < 1 ? 570 : t;
        }
    }
    // An older file may hold its secrets in clear, so the text is wiped whether or not it was
    // loaded.
    explicit_bzero(text.data(), text.size());
    DIR *dir = opendir("../guests");
    if (dir == nullptr)
        return;
    while (struct dirent *e = readdir(dir)) {
        // Skips "." and ".." and also hidden entries.
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("../guests/") + e->d_name;
        struct stat st;
        // lstat reports a symbolic link as a link, so a link to a folder is passed over just like
        // a plain file.
        if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        const std::string path = base + "/amvmcfg.xml";
        std::string doc;
        CAmVmConfig vm;
        if (!read_file(path, doc) || vm.FromXML(doc.data(), doc.size()) != 0) {
            VESK_LOG(3, "[AMCMDIPC] could not load vm config from %s", path.c_str());
            // A folder without a readable configuration costs a log line and the loop goes on with
            // the next machine.
            continue;
        }
        // Room for 47 bytes and the closing NUL, the same limit CopyVmId applies to ids in scan
        // requests.
        char id[48];
        snprintf(id, sizeof id, "%s", e->d_name);
        am_set_vm_config(id, vm, 0);
    }
    closedir(dir);
}

} // namespace KvaPluginAm

// Works in two passes over the current folder: first remove the links that point into ../patterns,
// then link each entry found there now. Without the first pass, links to deleted patterns would
// remain and symlink would fail on names that already exist.
int build_pattern_softlinks() {
    if (DIR *cwd = opendir(".")) {
        while (struct dirent *e = readdir(cwd)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            // One byte more than the longest allowed path needs, so each link made by the second
            // pass fits here and is found again on the next run.
            char path[KvaPluginAm::kLinkPathMaxLen + 2];
            if (snprintf(path, sizeof path, "%s/%s", ".", e->d_name) >= (int)sizeof path)
                continue;
            char target[KvaPluginAm::kLinkPathMaxLen + 2];
            // Doubles as the type test: readlink fails on anything that isn't a symbolic link, and
            // such entries are kept. It writes no closing NUL, hence the byte held back and the
            // line that sets it.
            const ssize_t n = readlink(path, target, sizeof target - 1);
            if (n < 0)
                continue;
            target[n] = '\0';
            // Compares the 11 characters of "../patterns", so links that point elsewhere are left
            // in place.
            if (strncmp(target, "../patterns", 11) != 0)
                continue;
            VESK_LOG(7, "remove existing symbolic link=%s", path);
            unlink(path);
        }
        closedir(cwd);
    }
    DIR *dir = opendir("../patterns");
    // No pattern folder is not an error: the old links are gone by now and there is nothing to
    // link.
    if (dir == nullptr)
        return 0;
    int rc = 0;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        // The target is stored as relative text and resolved from the folder holding the link,
        // which is the current folder. Its 12-character prefix leaves 115 bytes for the name
        // within the limit of 127.
        const std::string oldpath = std::string("../patterns/") + e->d_name;
        const std::string newpath = std::string("./") + e->d_name;
        // A name that does not fit is skipped, never linked under a cut name.
        if (oldpath.size() > KvaPluginAm::kLinkPathMaxLen ||
            newpath.size() > KvaPluginAm::kLinkPathMaxLen) {
            VESK_LOG(3, "pattern link for %s skipped: path longer than %d", e->d_name,
                     (int)KvaPluginAm::kLinkPathMaxLen);
            continue;
        }
        const int r = symlink(oldpath.c_str(), newpath.c_str());
        if (r == 0) {
            VESK_LOG(7, "oldpath=%s, newpath=%s symlink() succeeded", oldpath.c_str(),
                     newpath.c_str());
            continue;
        }
        const int err = errno;
        VESK_LOG(3, "%s(%d), oldpath=%s, newpath=%s symlink() failed, rc=%d", strerror(err), err,
                 oldpath.c_str(), newpath.c_str(), r);
        // The first failure ends the pass. Links already made stay and the remaining entries get
        // none.
        rc = -1;
        break;
    }
    closedir(dir);
    return rc;
}
