// The host's scan command end to end: the real kv_am executable loads a
// stand-in scan engine at 0x47d000 from an encrypted mapping and sends it one
// request per regular file of a folder; the stand-in's trace shows what each
// request carried and read through its I/O plug-in, the host's output what
// came back. Also a burst of droppable reports over the in-flight limit, as
// the event core logs and counts it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::vector<std::string> Lines(const std::string &text, const std::string &prefix = "") {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (prefix.empty() || line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

size_t Count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class ScanCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = m_dir.Path();
        ASSERT_EQ(g_mkdir_with_parents((m_root + "/opt/kv_agent").c_str(), 0755), 0);
        ASSERT_EQ(g_mkdir_with_parents((m_root + "/var/opt/kv_agent/am").c_str(), 0755), 0);
        ASSERT_EQ(symlink(PROBE_DIR, (m_root + "/opt/kv_agent/lib").c_str()), 0);
        WriteText(m_root + "/var/opt/kv_agent/am/kv_am.shm", std::string(164, '\0'));
        ASSERT_EQ(chmod((m_root + "/var/opt/kv_agent/am/kv_am.shm").c_str(), 0600), 0);
        m_work = m_root + "/work";
        ASSERT_EQ(mkdir(m_work.c_str(), 0755), 0);
    }

    // The modules of CORE, encrypted with the host's own tool.
    void InstallMapping(const std::string &modules) {
        std::string plain = m_root + "/mapping.xml";
        std::string mapping = m_work + "/feature_set_mapping.cfg";
        WriteText(plain, "<FeatureSetMapping><Product platform=\"1\"><Feature name=\"CORE\">" +
                             modules + "</Feature></Product></FeatureSetMapping>");
        std::string out;
        ASSERT_EQ(
            RunAll({KV_AM_BIN, "--key", TEST_KEY, "--encrypt", plain, "--encrypt", mapping}, &out),
            0)
            << out;
        ASSERT_EQ(chmod(mapping.c_str(), 0600), 0);
    }

    // Runs the host on a script; its output in m_out, its log in m_log.
    int Run(const std::string &script, const std::vector<std::string> &more = {}) {
        std::string file = m_root + "/script";
        WriteText(file, script);
        std::vector<std::string> args = {KV_AM_BIN, "--root",   m_root,   "--workdir",
                                         m_work,    "--key",    TEST_KEY, "--log-mask",
                                         "255",     "--script", file};
        args.insert(args.end(), more.begin(), more.end());
        int rc = RunAll(args, &m_out);
        m_log = ReadText(m_work + "/kv_am.log");
        return rc;
    }

    std::vector<std::string> ProbeTrace() {
        std::string text = ReadText(m_work + "/scan-probe.trace");
        return text == "<missing>" ? std::vector<std::string>{} : Lines(text);
    }

    TempDir m_dir;
    std::string m_root, m_work, m_out, m_log;
};

using V = std::vector<std::string>;

// Every regular file of the folder, in name order, neither the subfolder nor
// a link; each request with the chosen id, fields and the file's own
// plug-in; the verdict printed from the placed result, the scan result from
// the result slot.
TEST_F(ScanCommandTest, RequestsCarryTheFileAndWhatCameBackIsPrinted) {
    InstallMapping("<Module name=\"libkvam_scan_probe.so\" id=\"0x47d000\"/>");
    const std::string dir = m_root + "/files";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteText(dir + "/a-clean.txt", "hello");
    WriteText(dir + "/b-bad.bin", std::string("BAD\0stuff", 9));
    WriteText(dir + "/d-empty", "");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    WriteText(dir + "/sub/inner.txt", "BAD inside");
    ASSERT_EQ(symlink("b-bad.bin", (dir + "/c-link").c_str()), 0);

    ASSERT_EQ(Run("scan " + dir + "/\n" + "scan " + dir +
                  " id=ffffc0d profile=2 event=2 option=0x4000 uuid=guest-Uuid-7\n" + "scan " +
                  dir + " id=0ffffc0e profile=3 event=4 option=17\n"),
              0)
        << m_out;

    const std::string a = dir + "/a-clean.txt", b = dir + "/b-bad.bin", d = dir + "/d-empty";
    EXPECT_EQ(Lines(m_out, "scan "),
              (V{
                  "scan " + a + " verdict=allow status=1 scan_rc=1 cpu_limit=0 scanned=1",
                  "scan " + b + " verdict=deny status=3 scan_rc=2 cpu_limit=-1 scanned=1",
                  "scan " + d + " verdict=allow status=1 scan_rc=1 cpu_limit=0 scanned=1",
                  "scan " + a +
                      " result result_code=1 nr_virus=0 act_1st=0 act_2nd=0 error_code=0 "
                      "detections=-",
                  "scan " + b +
                      " result result_code=2 nr_virus=1 act_1st=2 act_2nd=25 error_code=0 "
                      "detections=PROBE.BAD@inner.txt",
                  "scan " + d +
                      " result result_code=1 nr_virus=0 act_1st=0 act_2nd=0 error_code=0 "
                      "detections=-",
                  "scan " + a + " sent",
                  "scan " + b + " sent",
                  "scan " + d + " sent",
              }))
        << m_out;
    auto line = [](const char *type, const char *uuid, const char *fields, int id,
                   const std::string &path, int size, const char *read, const char *placed) {
        return std::string("type=") + type + " src=0x00100400 sync=1 uuid=" + uuid + " " + fields +
               " scan_id=" + std::to_string(id) + " path=" + path +
               " size=" + std::to_string(size) + " plugin_size=" + std::to_string(size) +
               " read=" + read + " placed=" + placed;
    };
    const char *dflt = "profile=1 event=1 option=0x0";
    const char *second = "profile=2 event=2 option=0x4000";
    const char *third = "profile=3 event=4 option=0x11";
    EXPECT_EQ(ProbeTrace(),
              (V{
                  line("0x0047d00c", "0000-0000-0000", dflt, 1, a, 5, "hello", "type1"),
                  line("0x0047d00c", "0000-0000-0000", dflt, 2, b, 9, "BAD.stuff", "type1"),
                  line("0x0047d00c", "0000-0000-0000", dflt, 3, d, 0, "", "type1"),
                  line("0x0ffffc0d", "guest-Uuid-7", second, 4, a, 5, "hello", "none"),
                  line("0x0ffffc0d", "guest-Uuid-7", second, 5, b, 9, "BAD.stuff", "none"),
                  line("0x0ffffc0d", "guest-Uuid-7", second, 6, d, 0, "", "none"),
                  line("0x0ffffc0e", "0000-0000-0000", third, 7, a, 5, "hello", "none"),
                  line("0x0ffffc0e", "0000-0000-0000", third, 8, b, 9, "BAD.stuff", "none"),
                  line("0x0ffffc0e", "0000-0000-0000", third, 9, d, 0, "", "none"),
              }));
}

// Without an engine module nobody answers: the verdict says so, and the
// result slot stays empty.
TEST_F(ScanCommandTest, NoEngineNoAnswer) {
    InstallMapping("<Module name=\"libvesk_dispatcher.so\" id=\"0x119000\"/>");
    const std::string dir = m_root + "/files";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteText(dir + "/f", "x");
    ASSERT_EQ(Run("scan " + dir + "\nscan " + dir + " id=ffffc0d\n"), 0) << m_out;
    EXPECT_EQ(Lines(m_out, "scan "),
              (V{
                  "scan " + dir + "/f verdict=none status=0 scan_rc=0 cpu_limit=0 scanned=0",
                  "scan " + dir + "/f result none",
              }))
        << m_out;
}

// A malformed scan line is refused whole: nothing is sent.
TEST_F(ScanCommandTest, BadArgumentsSendNothing) {
    InstallMapping("<Module name=\"libkvam_scan_probe.so\" id=\"0x47d000\"/>");
    const std::string dir = m_root + "/files";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteText(dir + "/f", "x");
    const std::vector<std::string> bad = {
        "scan",
        "scan " + dir + " id=47d010",
        "scan " + dir + " id=zz",
        "scan " + dir + " profile=65536",
        "scan " + dir + " event=-1",
        "scan " + dir + " option=abc",
        "scan " + dir + " option=0x100000000",
        "scan " + dir + " uuid=",
        "scan " + dir + " uuid=" + std::string(48, 'u'),
        "scan " + dir + " frob=1",
    };
    std::string script;
    for (const std::string &l : bad)
        script += l + "\n";
    script += "scan " + m_root + "/missing\n";
    // 47 characters is the longest uuid that fits with its NUL.
    script += "scan " + dir + " uuid=" + std::string(47, 'u') + "\n";
    ASSERT_EQ(Run(script), 0) << m_out;
    for (const std::string &l : bad)
        EXPECT_NE(m_out.find("bad command: " + l + "\n"), std::string::npos) << l << "\n" << m_out;
    EXPECT_NE(m_out.find("scan " + m_root +
                         "/missing: cannot open the folder: No such file or directory\n"),
              std::string::npos)
        << m_out;
    V trace = ProbeTrace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_NE(trace[0].find(" uuid=" + std::string(47, 'u') + " "), std::string::npos) << trace[0];
}

// A burst of droppable reports while the in-flight limit is 1 and the
// receiver is slow: the first drop and every 1000th are logged, and the
// counters line agrees with the log and with what was delivered.
TEST_F(ScanCommandTest, DroppedBurstIsLoggedFirstAndEveryThousandth) {
    InstallMapping(
        "<Module name=\"libprobe_cmdhandler.so\" id=\"0x132000\" args=\"delay_us=50000\"/>");
    const int sent = 1500;
    std::string script;
    for (int i = 0; i < sent; ++i)
        script += "send 132000:132006 async flags=6\n";
    script += "wait\ncounters\n";
    ASSERT_EQ(Run(script, {"--max-event", "1"}), 0) << m_out;

    V counters = Lines(m_out, "counters in_flight=0 dropped=");
    ASSERT_FALSE(counters.empty()) << m_out;
    const int dropped = atoi(counters[0].c_str() + strlen("counters in_flight=0 dropped="));
    const std::string trace = ReadText(m_work + "/probe-00132000.trace");
    const int delivered = (int)Count(trace, "receive type=0x00132006");
    EXPECT_EQ(dropped + delivered, sent) << counters[0];
    ASSERT_GE(dropped, 1000) << counters[0];

    const std::string head = "Dropped event 0x00132006 from 0x00100400 to 0x00132000: ";
    EXPECT_EQ(Count(m_log, head), (size_t)(1 + dropped / 1000)) << m_log;
    EXPECT_EQ(Count(m_log, "[kv_am/4] | " + head + "2 in flight, limit 1, 1 dropped |"), 1u)
        << m_log;
    EXPECT_EQ(Count(m_log, "in flight, limit 1, 1000 dropped |"), 1u) << m_log;
    EXPECT_EQ(Count(m_log, "in flight, limit 1, 999 dropped |"), 0u) << m_log;
    EXPECT_EQ(Count(m_log, "in flight, limit 1, 2 dropped |"), 0u) << m_log;
}

} // namespace
