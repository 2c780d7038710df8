// The stored configurations: secrets encrypted at rest and decrypted on
// replay, the replay order, and the pattern links of the working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <KvaCore/Crypt.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "am_cfg_store.h"
#include "am_config_convert.h"
#include "cmd_handler.h"
#include "cmdhandler_fixture.h"
#include "test_support.h"

using namespace KvaPluginAm;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the text can be read
// back at once. An existing file is truncated, and a link is followed to its target.
void write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The stored value of an attribute (first occurrence after from).
std::string attr(const std::string &doc, const std::string &name, size_t from = 0) {
    // The leading space and the trailing quote tie the match to a whole attribute name, so a
    // longer name ending in the same letters is not found.
    const std::string key = " " + name + "=\"";
    const size_t at = doc.find(key, from);
    // Differs from the empty string on purpose, so an attribute that was dropped is not taken for
    // one stored empty.
    if (at == std::string::npos)
        return "(absent)";
    const size_t start = at + key.size();
    return doc.substr(start, doc.find('"', start) - start);
}

// Covers the cases of the encryption rules: an empty databaseKey, an empty agentHardenPassword,
// filled secrets, and a third proxy with an empty password. The callers pass sizeof minus 1 to
// leave out the closing zero byte.
const char kGlobal[] =
    "<AmGlobalConfig databaseKey=\"\" agentHardenPassword=\"\" pynDeviceKey=\"dk-secret\">"
    "<TesselSetting lumaScanProxyIDForGlobal=\"1\" proxyPasswd=\"tp-secret\"/>"
    "<ProxyConfigurations><ProxyConfiguration id=\"1\" address=\"a\" user=\"u\" "
    "password=\"p1-secret\"/><ProxyConfiguration id=\"2\" address=\"b\" user=\"v\" "
    "password=\"p2-secret\"/><ProxyConfiguration id=\"3\" address=\"c\" password=\"\"/>"
    "</ProxyConfigurations></AmGlobalConfig>";

// A working folder below a root of its own, with its key file.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir("work", 0700), 0);
        ASSERT_EQ(mkdir("guests", 0700), 0);
        // The working folder sits beside guests, so the code under test reaches the machine
        // folders as ../guests and the pattern folder as ../patterns.
        ASSERT_EQ(chdir("work"), 0);
        // The key path is shared by the whole process; it is saved here and put back in TearDown
        // so that later tests do not use a path inside a removed folder.
        m_savedKey = KvaCore::Crypt_GetKeyFile();
        KvaCore::Crypt_SetKeyFile((std::string(m_dir.Path()) + "/test.key").c_str());
        // While this flag is set, requests 1 and 2 are refused with -1, so a value left by an
        // earlier test would spoil the request test.
        am_cmd_handler_stop.store(0);
    }
    void TearDown() override {
        KvaCore::Crypt_SetKeyFile(m_savedKey.c_str());
        // Leaves the work folder again, so that the current folder is the fixture's root before
        // m_dir is destroyed.
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    }
    TempDir m_dir;
    std::string m_savedKey;
};

} // namespace

TEST_F(StoreTest, GlobalSecretsAreEncryptedAtRest) {
    // Captures the log from before the store, because the last loop checks that no secret was
    // logged on the way.
    LogCapture log;
    ASSERT_EQ(store_global_config(kGlobal, sizeof kGlobal - 1), 0);
    const std::string stored = slurp("amgblcfg.xml");
    for (const char *clear : {"p1-secret", "p2-secret", "dk-secret", "tp-secret"})
        EXPECT_EQ(stored.find(clear), std::string::npos) << clear;
    struct stat st;
    ASSERT_EQ(stat("amgblcfg.xml", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access("amgblcfg.xml.tmp", F_OK), 0);
    // Always encrypted, even when empty.
    for (const char *name : {"databaseKey", "pynHardcodeDeviceKey", "pynDeviceKey", "pynServerKey"})
        EXPECT_EQ(attr(stored, name).rfind("$crypto$", 0), 0u) << name << ": " << stored;
    // Only when not empty.
    EXPECT_EQ(attr(stored, "agentHardenPassword"), "");
    // Each proxy has an attribute of the same name, so the position of its id is where attr starts
    // to search; without it every lookup would return the first password.
    const size_t p1 = stored.find("id=\"1\""), p2 = stored.find("id=\"2\""),
                 p3 = stored.find("id=\"3\"");
    ASSERT_NE(p1, std::string::npos);
    const std::string c1 = attr(stored, "password", p1), c2 = attr(stored, "password", p2);
    EXPECT_EQ(c1.rfind("$crypto$", 0), 0u);
    EXPECT_EQ(c2.rfind("$crypto$", 0), 0u);
    EXPECT_NE(c1, c2);
    EXPECT_EQ(attr(stored, "password", p3), "");
    EXPECT_EQ(attr(stored, "proxyPasswd").rfind("$crypto$", 0), 0u);
    // Lower-case hex only after the prefix.
    for (char c : c1.substr(8))
        EXPECT_TRUE(isdigit((unsigned char)c) || (c >= 'a' && c <= 'f')) << c1;
    for (const char *clear : {"p1-secret", "p2-secret", "dk-secret", "tp-secret"})
        EXPECT_FALSE(log.Has(clear)) << clear;
}

TEST_F(StoreTest, AFailingEncryptionStoresEmpty) {
    // A key file that is refused: a link.
    const std::string target = std::string(m_dir.Path()) + "/real.key";
    write(target, std::string(32, 'k'));
    // The target is given 32 bytes and mode 0600, which leaves the link itself as the reason for
    // the refusal.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    const std::string link = std::string(m_dir.Path()) + "/link.key";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    KvaCore::Crypt_SetKeyFile(link.c_str());
    LogCapture log;
    // A failed encryption does not fail the store: it still returns 0 and the secret is written
    // empty, never in clear.
    ASSERT_EQ(store_global_config(kGlobal, sizeof kGlobal - 1), 0);
    const std::string stored = slurp("amgblcfg.xml");
    EXPECT_TRUE(log.Has("[AMCMDIPC] encrypting dbKey failed"));
    EXPECT_TRUE(log.Has("[AMCMDIPC] encrypting psw failed"));
    EXPECT_EQ(attr(stored, "databaseKey"), "");
    EXPECT_EQ(attr(stored, "pynDeviceKey"), "");
    // The part "secret" is common to all four clear values, so a single search covers them.
    EXPECT_EQ(stored.find("secret"), std::string::npos) << stored;
}

// Replay through the real appliers, with receivers for the dispatcher.
class ReloadTest : public StoreTest {
  protected:
    // The dispatcher's receiver is registered once for the binary (with the
    // install root, in global_config_test.cpp).
    void SetUp() override {
        StoreTest::SetUp();
        // The receivers live as long as the process, so events recorded by earlier tests have to
        // go before any are counted.
        Receivers::Get().Clear();
    }
    // Keeps only the events sent to this one module id, in order of arrival; other receivers
    // registered in the binary would otherwise upset the counts.
    static std::vector<Received> Dispatched() {
        std::vector<Received> out;
        for (const Received &r : Receivers::Get().All())
            if (r.dst == 0x119000)
                out.push_back(r);
        return out;
    }
};

TEST_F(ReloadTest, ReplaysGlobalThenEachMachineWithClearSecrets) {
    ASSERT_EQ(store_global_config(kGlobal, sizeof kGlobal - 1), 0);
    const std::string vm = "<AmSecurityConfig><AntiMalwares><AntiMalware id=\"1\"/></AntiMalwares>"
                           "<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId=\"1\" "
                           "antiMalwareType=\"1\"/></AntiMalwareAssignments></AmSecurityConfig>";
    for (const char *id : {"vm-a", ".hidden", "vm-bad", "vm-b"})
        ASSERT_EQ(mkdir((std::string("../guests/") + id).c_str(), 0700), 0);
    ASSERT_EQ(store_vm_config("vm-a", vm.data(), vm.size()), 0);
    ASSERT_EQ(store_vm_config("vm-b", vm.data(), vm.size()), 0);
    // This configuration is valid, so its absence from the replay shows that the folder was passed
    // over for its name and not for its content.
    write("../guests/.hidden/amvmcfg.xml", vm);
    write("../guests/vm-bad/amvmcfg.xml", "<AmSecurityConfig><broken");
    // A machine's document is stored byte for byte, unlike the global one, which is rewritten with
    // encrypted secrets.
    EXPECT_EQ(slurp("../guests/vm-a/amvmcfg.xml"), vm);

    LogCapture log;
    kvam_reload_now();
    const auto got = Dispatched();
    // One global event and one for each of the two good machines. The broken one costs only its
    // own event; it does not end the replay.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, 0x11900du);
    vesk_global_config g;
    ASSERT_EQ(got[0].payload.size(), sizeof g);
    EXPECT_EQ(got[1].type, 0x11900eu);
    EXPECT_EQ(got[2].type, 0x11900eu);
    // The payload starts with the machine id ended by a zero byte, so c_str gives just the id. The
    // ids are sorted because the order in which a folder is read is not fixed.
    std::vector<std::string> ids = {got[1].payload.c_str(), got[2].payload.c_str()};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"vm-a", "vm-b"}));
    EXPECT_TRUE(log.Has("[AMCMDIPC] could not load vm config from ../guests/vm-bad/amvmcfg.xml"));
    EXPECT_FALSE(log.Has(".hidden"));
    EXPECT_FALSE(log.Has("secret"));
}

TEST_F(ReloadTest, ATamperedSecretIsDroppedWithItsLine) {
    ASSERT_EQ(store_global_config(kGlobal, sizeof kGlobal - 1), 0);
    const std::string text = slurp("amgblcfg.xml");
    LogCapture log;
    std::string tampered = text;
    const size_t at = tampered.find("$crypto$", tampered.find("pynDeviceKey"));
    ASSERT_NE(at, std::string::npos);
    // The changed character is the 13th after the 8-character prefix. It is swapped for another
    // hex digit, so the value stays well formed and only decryption can notice the change.
    tampered[at + 20] = tampered[at + 20] == '0' ? '1' : '0';
    write("amgblcfg.xml", tampered);
    Receivers::Get().Clear();
    kvam_reload_now();
    EXPECT_TRUE(log.Has("[AMCMDIPC] could not decrypt pynDeviceKey"));
    // The global configuration is still applied, once, without the secret that could not be read.
    EXPECT_EQ(Dispatched().size(), 1u);
}

TEST_F(ReloadTest, MissingGlobalFileStillReplaysMachines) {
    const std::string vm = "<AmSecurityConfig/>";
    ASSERT_EQ(mkdir("../guests/vm-c", 0700), 0);
    ASSERT_EQ(store_vm_config("vm-c", vm.data(), vm.size()), 0);
    LogCapture log;
    kvam_reload_now();
    EXPECT_TRUE(log.Has("[AMCMDIPC] could not load global config"));
    const auto got = Dispatched();
    // The missing global file gives no event of its own and does not hold back the machine's.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 0x11900eu);
}

TEST_F(StoreTest, MachineIdsThatAreNotOneComponentAreNotStored) {
    ASSERT_EQ(mkdir("../guests/ok", 0700), 0);
    // The guests folder exists, so "", "." and ".." would all lead to real folders; only a check
    // of the id itself can refuse them.
    for (const char *id : {"", ".", "..", "../x", "a/b"}) {
        SCOPED_TRACE(id);
        LogCapture log;
        EXPECT_NE(store_vm_config(id, "<x/>", 4), 0);
        EXPECT_TRUE(log.Has("[AMCMDIPC] write am vm cfg ("));
    }
    // From the work folder this is where ../guests/../x would end up.
    EXPECT_NE(access("../x", F_OK), 0);
    // No folder: nothing stored, the write line.
    LogCapture log;
    // The store does not create a machine's folder; a folder that is not there makes the write of
    // the temporary file fail.
    EXPECT_NE(store_vm_config("nofolder", "<x/>", 4), 0);
    EXPECT_TRUE(log.Has("[AMCMDIPC] write am vm cfg (../guests/nofolder/amvmcfg.xml.tmp) failed"));
    // The text is no security configuration, yet it is stored: the store does not judge the
    // content, which is left to its caller.
    EXPECT_EQ(store_vm_config("ok", "<x/>", 4), 0);
    EXPECT_EQ(slurp("../guests/ok/amvmcfg.xml"), "<x/>");
}

TEST_F(StoreTest, PatternLinks) {
    EXPECT_EQ(build_pattern_softlinks(), 0); // no pattern folder
    ASSERT_EQ(mkdir("../patterns", 0700), 0);
    write("../patterns/p1.ptn", "1");
    write("../patterns/p2.ptn", "2");
    write("other.target", "o");
    ASSERT_EQ(symlink("other.target", "elsewhere"), 0);
    ASSERT_EQ(build_pattern_softlinks(), 0);
    // The second run meets its own links from the first and has to accept them as they are.
    ASSERT_EQ(build_pattern_softlinks(), 0);
    char buf[256];
    for (const char *name : {"p1.ptn", "p2.ptn"}) {
        // readlink adds no closing zero, so one byte of the buffer is held back for it.
        const ssize_t n = readlink(name, buf, sizeof buf - 1);
        ASSERT_GT(n, 0) << name;
        buf[n] = '\0';
        EXPECT_EQ(std::string(buf), std::string("../patterns/") + name);
    }
    EXPECT_EQ(slurp("elsewhere"), "o"); // a link pointing elsewhere stays

    // A name too long for a link path is skipped with its line.
    const std::string longname(130, 'n');
    write("../patterns/" + longname, "x");
    LogCapture log;
    EXPECT_EQ(build_pattern_softlinks(), 0);
    // Looks for a shortened name, which a link path cut to fit could have left behind.
    EXPECT_NE(access(longname.substr(0, 120).c_str(), F_OK), 0);
    EXPECT_TRUE(log.Has("skipped"));
    ASSERT_EQ(unlink(("../patterns/" + longname).c_str()), 0);

    // A regular file in the way: -1, and the links made before it stay.
    ASSERT_EQ(unlink("p2.ptn"), 0);
    write("p2.ptn", "regular");
    EXPECT_EQ(build_pattern_softlinks(), -1);
    EXPECT_EQ(slurp("p2.ptn"), "regular");
}

// Requests 1 and 2 through the dispatcher: stored only after the gate and a
// good parse, stored before the apply, and the reply of request 1.
TEST_F(ReloadTest, RequestsStoreOnlyWhatTheyApply) {
    // Builds a request header around the body and calls the dispatcher directly, without a socket.
    // The binary reply belongs to the caller and is freed here; it is null when none was made.
    auto run = [](int32_t code, const char *vm, const std::string &body, std::string &text) {
        KvAmRqHdr hdr{};
        hdr.code = code;
        snprintf(hdr.vm_id, sizeof hdr.vm_id, "%s", vm);
        hdr.data_len = static_cast<uint32_t>(body.size());
        char *bin = nullptr;
        int32_t binLen = 0;
        const int rc = do_rq(&hdr, body.data(), hdr.data_len, text, &bin, &binLen);
        free(bin);
        return rc;
    };
    std::string text;
    EXPECT_EQ(run(1, "", "<AmGlobalConfig><broken", text), -1);
    EXPECT_NE(access("amgblcfg.xml", F_OK), 0);
    // Now the body is good and the gate alone refuses the request, so the checks below show that
    // the gate comes before the store.
    am_cmd_handler_stop.store(1);
    EXPECT_EQ(run(1, "", "<AmGlobalConfig/>", text), -1);
    ASSERT_EQ(mkdir("../guests/vm-r", 0700), 0);
    EXPECT_EQ(run(2, "vm-r", "<AmSecurityConfig/>", text), -1);
    am_cmd_handler_stop.store(0);
    EXPECT_NE(access("amgblcfg.xml", F_OK), 0);
    EXPECT_NE(access("../guests/vm-r/amvmcfg.xml", F_OK), 0);
    EXPECT_TRUE(Dispatched().empty());

    // Forgets the global configuration applied so far, so the first request below counts as a
    // change whichever tests ran before.
    am_global_config_reset_for_test();
    const int32_t saved = timeoutEpsecScanRequest;
    text.clear();
    EXPECT_EQ(
        run(1, "", "<AmGlobalConfig timeoutEpsecScanRequest=\"0\" threadPoolMode=\"1\"/>", text),
        0);
    EXPECT_EQ(text, "UpdateComponent");
    // A timeout of 0 is replaced by 570, while 90 is taken as it stands further down.
    EXPECT_EQ(timeoutEpsecScanRequest.load(), 570);
    EXPECT_EQ(attr(slurp("amgblcfg.xml"), "threadPoolMode"), "1");
    text.clear();
    EXPECT_EQ(
        run(1, "", "<AmGlobalConfig timeoutEpsecScanRequest=\"90\" threadPoolMode=\"1\"/>", text),
        0);
    // threadPoolMode is the same as in the previous request, and this time no component update is
    // asked for.
    EXPECT_EQ(text, "");
    EXPECT_EQ(timeoutEpsecScanRequest.load(), 90);
    timeoutEpsecScanRequest = saved;

    // A machine id that is not one path component is applied, not stored.
    Receivers::Get().Clear();
    LogCapture log;
    EXPECT_EQ(run(2, "../x", "<AmSecurityConfig/>", text), 0);
    EXPECT_TRUE(log.Has("[AMCMDIPC] write am vm cfg (../guests/../x/amvmcfg.xml.tmp) failed"));
    EXPECT_NE(access("../x", F_OK), 0);
    // The apply went ahead although the store had failed: the request returned 0 and one event was
    // sent.
    EXPECT_EQ(Dispatched().size(), 1u);
    EXPECT_EQ(run(2, "vm-r", "<AmSecurityConfig/>", text), 0);
    EXPECT_EQ(slurp("../guests/vm-r/amvmcfg.xml"), "<AmSecurityConfig/>");
}
