// The key is loaded once however many threads ask for it first.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/mstream.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <KvaCore/Crypt.h>

// Eight threads encrypt "value" while no key has been loaded yet, and the main thread then
// decrypts every blob with the key that remains. Had two threads made different keys, some blob
// would fail to decrypt.
TEST(KeyLoad, ConcurrentFirstUseSharesOneKey) {
    char tmpl[] = "/tmp/kvacore-tsan.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    KvaCore::Crypt_SetKeyFile((dir + "/k").c_str());
    std::vector<std::string> blobs(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < blobs.size(); ++t)
        threads.emplace_back([&blobs, t] {
            unsigned char v[] = "value";
            wxMemoryOutputStream out;
            if (KvaCore::Crypt_SymmKeyOp(v, 5, out, true, false, KvaCore::kSecretKeySelector)) {
                // Each thread touches just its own element, and the vector is not resized while
                // they run, so no lock is needed.
                blobs[t].resize(out.GetSize());
                out.CopyTo(&blobs[t][0], blobs[t].size());
            }
        });
    for (auto &th : threads)
        th.join();
    for (std::string &b : blobs) {
        // An empty blob means that encryption failed in that thread.
        ASSERT_FALSE(b.empty());
        wxMemoryOutputStream out;
        ASSERT_TRUE(KvaCore::Crypt_SymmKeyOp(reinterpret_cast<unsigned char *>(&b[0]), b.size(),
                                             out, false, false, KvaCore::kSecretKeySelector));
        EXPECT_EQ(out.GetSize(), 5u);
    }
    KvaCore::Crypt_SetKeyFile(nullptr);
    std::filesystem::remove_all(dir);
}
