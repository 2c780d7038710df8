// kva_model_tool: prints fresh documents of the object model, round-trips a
// document through it, and exercises the secret-value cipher.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <KvaCore/Crypt.h>
#include <wx/mstream.h>

#include "model_roots.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: kva_model_tool fresh ROOT [--present-all] [--indent]\n"
                 "         --present-all: one fresh member in each list, every attribute present\n"
                 "       kva_model_tool roundtrip ROOT [--indent]   (document on standard input)\n"
                 "       kva_model_tool secret [--key-file PATH] TEXT\n"
                 "         encrypts and decrypts TEXT under the key in PATH (made there when\n"
                 "         no file is), else under the installed daemon's key\n"
                 "       kva_model_tool roots\n");
    return 2;
}

bool HasFlag(int argc, char **argv, int from, const char *flag) {
    for (int i = from; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0)
            return true;
    return false;
}

std::unique_ptr<KvaCore::XMLObject> CreateRoot(const char *root) {
    auto obj = KvaPluginAm::CreateModelRoot(root);
    if (!obj)
        std::fprintf(stderr, "kva_model_tool: unknown root element %s\n", root);
    return obj;
}

void PrintDocument(const KvaCore::XMLObject &obj, bool indent) {
    std::string out;
    obj.PrintTo(out, 0, indent);
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (!indent)
        std::fputc('\n', stdout);
}

int Fresh(const char *root, bool presentAll, bool indent) {
    auto obj = CreateRoot(root);
    if (!obj)
        return 2;
    if (presentAll) {
        KvaPluginAm::AddMemberToEmptyLists(*obj);
        KvaPluginAm::MarkAllPresent(*obj);
    }
    PrintDocument(*obj, indent);
    return 0;
}

int Roundtrip(const char *root, bool indent) {
    auto obj = CreateRoot(root);
    if (!obj)
        return 2;
    // One byte over the cap is enough for the parser to refuse the document.
    std::string in;
    char chunk[65536];
    size_t got;
    while (in.size() <= KvaCore::kMaxDocumentBytes &&
           (got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0)
        in.append(chunk, got);
    if (obj->FromXML(in.data(), in.size()) != 0) {
        std::fprintf(stderr, "kva_model_tool: the document does not parse as %s\n", root);
        return 1;
    }
    PrintDocument(*obj, indent);
    return 0;
}

enum class KeyFileState { kMissing, kPresent, kUnknown };

KeyFileState Probe(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        return KeyFileState::kPresent;
    return errno == ENOENT ? KeyFileState::kMissing : KeyFileState::kUnknown;
}

int Secret(const char *keyFile, const char *text) {
    // The default key belongs to the installed daemon: the tool never makes
    // one there, it only uses one that exists.
    const std::string path = keyFile ? keyFile : KvaCore::Crypt_GetKeyFile();
    const KeyFileState before = Probe(path);
    if (!keyFile && before == KeyFileState::kMissing) {
        std::fprintf(stderr,
                     "kva_model_tool: no key file exists at %s; give one with --key-file PATH "
                     "(a new key is created at PATH when no file is there)\n",
                     path.c_str());
        return 1;
    }
    if (keyFile)
        KvaCore::Crypt_SetKeyFile(keyFile);
    std::string plain(text);
    wxMemoryOutputStream cipher;
    if (!KvaCore::Crypt_SymmKeyOp_and_Cleanse(reinterpret_cast<unsigned char *>(&plain[0]),
                                              plain.size(), cipher, true, false,
                                              KvaCore::kSecretKeySelector)) {
        if (before == KeyFileState::kMissing && Probe(path) == KeyFileState::kMissing)
            std::fprintf(stderr, "kva_model_tool: cannot create a key file at %s\n", path.c_str());
        else
            std::fprintf(stderr, "kva_model_tool: encryption failed (key file %s)\n", path.c_str());
        return 1;
    }
    if (before == KeyFileState::kMissing)
        std::fprintf(stderr, "kva_model_tool: created a new key file at %s\n", path.c_str());
    size_t n = cipher.GetSize();
    std::string blob(n, '\0');
    cipher.CopyTo(&blob[0], n);
    wxString hex =
        KvaCore::toHexString(reinterpret_cast<const unsigned char *>(blob.data()), n, false);
    std::printf("encrypted: $crypto$%s\n", static_cast<const char *>(hex.utf8_str()));

    wxMemoryBuffer back;
    wxMemoryOutputStream clear;
    if (!KvaCore::fromHexString(hex, back) ||
        !KvaCore::Crypt_SymmKeyOp(static_cast<unsigned char *>(back.GetData()), back.GetDataLen(),
                                  clear, false, false, KvaCore::kSecretKeySelector)) {
        std::fprintf(stderr, "kva_model_tool: decryption failed\n");
        return 1;
    }
    std::string out(clear.GetSize(), '\0');
    clear.CopyTo(&out[0], out.size());
    std::printf("decrypted: %s\n", out.c_str());
    return 0;
}

int Run(int argc, char **argv) {
    if (argc < 2)
        return Usage();
    std::string cmd = argv[1];
    if (cmd == "roots") {
        size_t n;
        const KvaPluginAm::ModelRoot *roots = KvaPluginAm::ModelRoots(&n);
        for (size_t i = 0; i < n; ++i)
            std::printf("%s\n", roots[i].element);
        return 0;
    }
    if (cmd == "fresh" && argc >= 3)
        return Fresh(argv[2], HasFlag(argc, argv, 3, "--present-all"),
                     HasFlag(argc, argv, 3, "--indent"));
    if (cmd == "roundtrip" && argc >= 3)
        return Roundtrip(argv[2], HasFlag(argc, argv, 3, "--indent"));
    if (cmd == "secret") {
        if (argc == 3)
            return Secret(nullptr, argv[2]);
        if (argc == 5 && std::strcmp(argv[2], "--key-file") == 0)
            return Secret(argv[3], argv[4]);
    }
    return Usage();
}

} // namespace

int main(int argc, char **argv) {
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "kva_model_tool: out of memory\n");
        return 1;
    }
}
