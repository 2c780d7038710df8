// The metrics report tree: its shape and order as written, the per-instance
// element names, the two setter forms' presence rules. Prints are read back
// with tinyxml2; the one reviewed golden print is compared whole.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics_event.h"
#include "model_test_util.h"

using namespace KvaPluginAm;

namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Prints the object and parses the text back with tinyxml2. Element pointers obtained from Root()
// or At() belong to the document inside, so they are valid only while the Doc lives. The helpers
// below copy names and values into strings, which lets a temporary Doc be used within one
// expression.
struct Doc {
    explicit Doc(const KvaCore::XMLObject &o) : text(Print(o)) {
        EXPECT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    }
    const tinyxml2::XMLElement *Root() const { return doc.RootElement(); }
    // The element at a path of child names from the root ("Platform/AM").
    const tinyxml2::XMLElement *At(const std::string &path) const {
        // Takes one path segment per round. For "Platform/AM" the first slash is at 8, giving
        // "Platform" and a new start of 9; the next search finds none, so the rest, "AM", is used
        // and the start moves to 11, the length, which ends the loop. An empty path returns the
        // root, and a missing step returns null.
        const tinyxml2::XMLElement *e = Root();
        size_t from = 0;
        while (e != nullptr && from < path.size()) {
            size_t slash = path.find('/', from);
            std::string name = path.substr(from, slash - from);
            // Where siblings share a name, the first one is taken.
            e = e->FirstChildElement(name.c_str());
            from = slash == std::string::npos ? path.size() : slash + 1;
        }
        return e;
    }
    std::string text;
    tinyxml2::XMLDocument doc;
};

std::vector<std::string> ChildNames(const tinyxml2::XMLElement *e) {
    std::vector<std::string> names;
    for (auto *c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
        names.push_back(c->Name());
    return names;
}

Attrs AttrsOf(const tinyxml2::XMLElement *e) {
    Attrs a;
    for (auto *at = e->FirstAttribute(); at != nullptr; at = at->Next())
        a.emplace_back(at->Name(), at->Value());
    return a;
}

// The element itself counts as one, so an element without children gives 1.
size_t CountElements(const tinyxml2::XMLElement *e) {
    size_t n = 1;
    for (auto *c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
        n += CountElements(c);
    return n;
}

// Every attribute anywhere below e, as "path/@name=value".
void CollectAttrs(const tinyxml2::XMLElement *e, const std::string &path,
                  std::vector<std::string> &out) {
    // An element's own attributes come before those of its children, so the result is in document
    // order and can be compared as a whole vector.
    for (auto *at = e->FirstAttribute(); at != nullptr; at = at->Next())
        out.push_back(path + "/@" + at->Name() + "=" + at->Value());
    for (auto *c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
        CollectAttrs(c, path + "/" + c->Name(), out);
}

using Names = std::vector<std::string>;
// This is the written order, with the base pair first, and not merely a set of names.
const Names kFourItem = {"count", "totalTimeInUs", "otherNsCount", "otherNsTotalTimeInUs"};
// The order matters here too, since the tests compare it with the children of each per-event item.
const Names kModules = {"Am", "Ac", "Im", "Sensor", "BmEngine", "Catalog", "Tally"};

Names NamesOf(const Attrs &a) {
    Names n;
    for (const auto &p : a)
        n.push_back(p.first);
    return n;
}

} // namespace

// ---- the fresh tree ----

TEST(MetricsTree, FreshPrintIsTheReviewedGolden) {
    auto tree = std::make_unique<CMetricsEvent>();
    EXPECT_EQ(Print(*tree, true), ReadInput("MetricsEvent.fresh.xml"));
}

TEST(MetricsTree, FreshTreeWritesOnlyPlatformName) {
    auto tree = std::make_unique<CMetricsEvent>();
    Doc d(*tree);
    std::vector<std::string> attrs;
    CollectAttrs(d.Root(), "MetricsEvent", attrs);
    // Comparing the complete list, not just looking for the name, makes the test fail if any
    // constructor starts to mark another attribute present.
    EXPECT_EQ(attrs, std::vector<std::string>{"MetricsEvent/Platform/@name=Solaris"});
}

TEST(MetricsTree, ChildrenAndAttributesInWrittenOrder) {
    auto tree = std::make_unique<CMetricsEvent>();
    // Presence marked in reverse: the written order is the registration order.
    for (int64_t *m : {&tree->m_currentTimeInUs, &tree->m_startTimeInUs, &tree->m_KvspState})
        tree->SetAttributeNull(m, false);
    Doc d(*tree);
    EXPECT_EQ(ChildNames(d.Root()), (Names{"IM", "Sensor", "AC", "AM", "Platform", "Catalog"}));
    EXPECT_EQ(NamesOf(AttrsOf(d.Root())), (Names{"KvspState", "startTimeInUs", "currentTimeInUs"}));

    // Each case lists all the children at one path in order. A new child anywhere on the listed
    // paths needs a change here as well as in the golden print.
    struct Case {
        const char *path;
        Names children;
    };
    const Case cases[] = {
        {"AM", {"scanConfiguration", "scorra"}},
        {"AM/scanConfiguration", {"realtimeScan"}},
        {"AM/scanConfiguration/realtimeScan", {"behaviorMonitor", "machineLearning"}},
        {"AM/scorra", {"scorraEngine"}},
        {"Platform",
         {"AM", "Telemetry", "EventProvider", "ProcessStatus", "ThreadPoolEvent", "IPCStatus",
          "RealTimeHook", "Bm", "Config"}},
        {"Platform/AM", {"OdsScan"}},
        {"Platform/ThreadPoolEvent",
         {"syncThreadPool", "asyncThreadPool", "singleThreadPool", "syncProcessThreadPool",
          "syncFileThreadPool", "asyncCommonThreadPool"}},
        {"Platform/Config", {"Container", "KernelExclusion"}},
        {"Platform/EventProvider", {"Sync", "Async"}},
        {"Platform/EventProvider/Sync", {"FileEvents", "ProcessEvents", "NetworkEvents"}},
        {"Platform/EventProvider/Async/FileEvents",
         {"fileCreated", "fileTryOpen", "fileOpened", "fileModified", "fileTryDelete",
          "fileDeleted", "fileTryChmod", "fileChmoded", "fileTryChown", "fileChowned",
          "fileTryRename", "fileRenamed"}},
        {"Platform/EventProvider/Sync/ProcessEvents",
         {"procCommon", "procCreatePre", "procCreatePost", "procClonePre", "procClonePost",
          "procTerminatePre", "procTerminatePost", "procMmapPre", "procMmapPost", "procModifyPre",
          "procModifyMemPre", "procModifyRegsPre", "procModifyProcPre"}},
        {"Platform/EventProvider/Async/NetworkEvents",
         {"netDnsQueryPre", "netConnectPre", "netListenPost", "netAcceptPost"}},
        {"Platform/EventProvider/Async/ProcessEvents/procModifyProcPre", kModules},
        {"Platform/EventProvider/Sync/FileEvents/fileCreated", kModules},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const tinyxml2::XMLElement *e = d.At(c.path);
        // ChildNames dereferences its argument, so a path that does not exist has to stop the
        // test.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ChildNames(e), c.children);
    }
}

TEST(MetricsTree, EventProviderHas473ElementsSyncAndAsyncAlike) {
    auto tree = std::make_unique<CMetricsEvent>();
    Doc d(*tree);
    const tinyxml2::XMLElement *ep = d.At("Platform/EventProvider");
    ASSERT_NE(ep, nullptr);
    // The number follows from the shape. Each half has 12 file, 13 process and 4 network items, 29
    // in all; an item with its seven modules makes 8 elements, so 232. Adding three groups and the
    // half's own element gives 236. Two halves make 472, and EventProvider itself brings it to
    // 473.
    EXPECT_EQ(CountElements(ep), 473u);
    const std::string sync = Print(tree->m_platform.m_eventProvider.m_sync);
    std::string async = Print(tree->m_platform.m_eventProvider.m_async);
    // Checked first, because the replacements below cut by length: the opening tag has 7
    // characters and the closing tag 8.
    ASSERT_EQ(async.rfind("<Async>", 0), 0u);
    async.replace(0, 7, "<Sync>");
    // The size is read again after the first replacement, which shortened the text by one
    // character, so the last 8 characters are still the closing tag.
    async.replace(async.size() - 8, 8, "</Sync>");
    EXPECT_EQ(async, sync);
    // Every per-event item holds the seven modules, in order.
    for (auto *group = d.At("Platform/EventProvider/Sync")->FirstChildElement(); group;
         group = group->NextSiblingElement())
        for (auto *item = group->FirstChildElement(); item; item = item->NextSiblingElement())
            EXPECT_EQ(ChildNames(item), kModules) << item->Name();
}

// ---- application control ----

TEST(MetricsTree, AcRegistersTheBaseTwoThenItsNinetyEight) {
    CAcMetricsEvent ac;
    std::vector<std::string> names;
    std::vector<std::string> odd; // attributes that are not int64, with their kind
    ac.EnumAttributes([&](const KvaCore::AttrInfo &a) {
        std::string n;
        // Each wide character is narrowed by a plain cast, which works as long as the attribute
        // names are ASCII.
        for (const wchar_t *c = a.name; *c; ++c)
            n += static_cast<char>(*c);
        names.push_back(n);
        // Collecting just the exceptions keeps the expected list to three entries, while the 97
        // remaining attributes are still checked to be 64-bit integers.
        if (a.kind != KvaCore::AttrKind::Int64)
            odd.push_back(n + (a.kind == KvaCore::AttrKind::Int32  ? ":int32"
                               : a.kind == KvaCore::AttrKind::Bool ? ":bool"
                                                                   : ":text"));
        EXPECT_FALSE(a.present) << n;
    });
    // The stop guards the fixed indexes below, which go up to 99. The 100 names are the base's 2
    // followed by the class's own 98.
    ASSERT_EQ(names.size(), 100u);
    EXPECT_EQ(names[0], "eventId");
    EXPECT_EQ(names[1], "recordTime");
    EXPECT_EQ(names[2], "inventoryBuildStatus");
    // Three neighbours from the middle are pinned besides both ends, so an insertion balanced by a
    // removal elsewhere would still shift something that is checked.
    EXPECT_EQ(names[25], "evtPreCreateProcess");
    EXPECT_EQ(names[26], "evtPreCreateProcessEx");
    EXPECT_EQ(names[27], "evtPreCreateProcessHandled");
    EXPECT_EQ(names[99], "acScanFailedDirs");
    EXPECT_EQ(odd, (Names{"inventoryBuildStatus:int32", "acengine:text", "acScanSuccess:bool"}));
    // A list has two names: its own element name and the name it gives to its members.
    EXPECT_EQ(std::wstring(CAcMetricsEvents().ChildElementName()), L"AC");
    EXPECT_EQ(std::wstring(CAcMetricsEvents::ElementName()), L"AcMetricsEvents");
    EXPECT_EQ(std::wstring(CMetricsEvents().ChildElementName()), L"MetricsEvent");
}

// ---- counters ----

TEST(MetricsItems, GroupsSayTotalCountWhereItemsSayCount) {
    auto tree = std::make_unique<CMetricsEvent>();
    CProviderLinuxNetMetricsEvent &net = tree->m_platform.m_eventProvider.m_async.m_net;
    net.SetMetrics(1, 2);
    net.SetOtherNsMetrics(3, 4);
    // Index 3 is netAcceptPost, the last of the four network items. Every number from 1 to 10 is
    // used once, so a value that ends up in the wrong place can be traced to its call.
    net.m_items[3].SetMetrics(5, 6);
    net.m_items[3].SetOtherNsMetrics(7, 8);
    net.m_items[3].m_modules[kTally].SetOtherNsMetrics(9, 10);
    Doc d(*tree);
    const std::string at = "Platform/EventProvider/Async/NetworkEvents";
    // Group and item share the time names but not the count names: the group writes totalCount and
    // otherNsTotalCount where the item writes count and otherNsCount.
    EXPECT_EQ(AttrsOf(d.At(at)), (Attrs{{"totalCount", "1"},
                                        {"totalTimeInUs", "2"},
                                        {"otherNsTotalCount", "3"},
                                        {"otherNsTotalTimeInUs", "4"}}));
    EXPECT_EQ(AttrsOf(d.At(at + "/netAcceptPost")), (Attrs{{"count", "5"},
                                                           {"totalTimeInUs", "6"},
                                                           {"otherNsCount", "7"},
                                                           {"otherNsTotalTimeInUs", "8"}}));
    // Only the other-namespace pair was set on this module, so only that pair appears. Each setter
    // marks its own attributes and leaves the other pair null.
    EXPECT_EQ(AttrsOf(d.At(at + "/netAcceptPost/Tally")),
              (Attrs{{"otherNsCount", "9"}, {"otherNsTotalTimeInUs", "10"}}));
    // Filling the group or one item must not mark sibling items or the modules beneath them.
    EXPECT_TRUE(AttrsOf(d.At(at + "/netListenPost")).empty());
    EXPECT_TRUE(AttrsOf(d.At(at + "/netAcceptPost/Am")).empty());
}

// A measured zero and a counter that was never filled must look different in the report: the
// setter marks its attributes present whatever the value is.
TEST(MetricsItems, ZerosAreWrittenWhereUnfilledItemsWriteNothing) {
    CProviderLinuxFileMetricsEvent group;
    group.SetMetrics(0, 0);
    group.m_items[0].SetMetrics(0, 0);
    Doc d(group);
    EXPECT_EQ(AttrsOf(d.Root()), (Attrs{{"totalCount", "0"}, {"totalTimeInUs", "0"}}));
    auto *first = d.Root()->FirstChildElement();
    EXPECT_EQ(AttrsOf(first), (Attrs{{"count", "0"}, {"totalTimeInUs", "0"}}));
    // The second item was not filled and so writes no attributes, although its element is still
    // there.
    EXPECT_TRUE(AttrsOf(first->NextSiblingElement()).empty());
}

TEST(MetricsItems, SetMetricsStoresInTableOrder) {
    CMetricsCacheItemPerf cache;
    // These items start with an empty element name, so one has to be given before printing;
    // otherwise the text would not parse.
    cache.initElementName("cache");
    // The arguments are all different, so two parameters swapped inside the setter would change
    // the result.
    cache.SetMetrics(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(AttrsOf(Doc(cache).Root()), (Attrs{{"count", "1"},
                                                 {"totalSizeInBytes", "2"},
                                                 {"numOfCacheHit", "3"},
                                                 {"numOfCacheCheck", "4"},
                                                 {"numOfCacheDroppedItem", "5"},
                                                 {"cacheHitRate", "6"}}));
    CMetricsFilteringItemPerf filtering;
    filtering.initElementName("filtering");
    // The negative last value shows that the counters are signed and are written without clamping.
    filtering.SetMetrics(1, 2, 3, 4, 5, 6, 7, 8, -9);
    EXPECT_EQ(AttrsOf(Doc(filtering).Root()), (Attrs{{"activeFilteringCount", "1"},
                                                     {"totalFilteredCount", "2"},
                                                     {"processActTotalFilteredCount", "3"},
                                                     {"fileActTotalFilteredCount", "4"},
                                                     {"registryActTotalFilteredCount", "5"},
                                                     {"connectionActTotalFilteredCount", "6"},
                                                     {"dnsQueryActTotalFilteredCount", "7"},
                                                     {"portlistenActTotalFilteredCount", "8"},
                                                     {"userAccountActTotalFilteredCount", "-9"}}));
    CScanCommonMetrics scan;
    scan.initElementName("scan");
    // The two ends of the signed 64-bit range show that the values pass through the setter and the
    // print without being narrowed or rounded.
    scan.SetMetrics(INT64_MAX, INT64_MIN);
    EXPECT_EQ(AttrsOf(Doc(scan).Root()),
              (Attrs{{"totalFileScanCount", "9223372036854775807"},
                     {"totalFileScanTimeInUs", "-9223372036854775808"}}));
    // The base's pair first, whichever is filled first.
    CMetricsLinuxItemPerf item;
    item.initElementName("item");
    // The derived pair is filled before the base's pair, yet the written order stays the same
    // because it comes from registration.
    item.SetOtherNsMetrics(3, 4);
    item.SetMetrics(1, 2);
    EXPECT_EQ(NamesOf(AttrsOf(Doc(item).Root())), kFourItem);
}

// ---- per-instance names ----

// Each class whose owner names its instances, behind one interface.
struct NamedCase {
    const char *cls;
    std::function<std::unique_ptr<KvaCore::XMLObject>()> make;
    std::function<void(KvaCore::XMLObject &, const char *)> name;
};

template <class T> NamedCase Named(const char *cls) {
    return {cls, [] { return std::make_unique<T>(); },
            [](KvaCore::XMLObject &o, const char *n) { static_cast<T &>(o).initElementName(n); }};
}

TEST(MetricsItems, InstanceNamesFromInitElementName) {
    const NamedCase cases[] = {
        Named<CMetricsItemPerf>("CMetricsItemPerf"),
        Named<CMetricsLinuxItemPerf>("CMetricsLinuxItemPerf"),
        Named<CMetricsCacheItemPerf>("CMetricsCacheItemPerf"),
        Named<CMetricsFilteringItemPerf>("CMetricsFilteringItemPerf"),
        Named<CScanCommonMetrics>("CScanCommonMetrics"),
        Named<CPlatformSpecifiedThreadPoolObject>("CPlatformSpecifiedThreadPoolObject"),
        Named<CProviderLinuxPluginMetricsEvent>("CProviderLinuxPluginMetricsEvent"),
    };
    for (const NamedCase &c : cases) {
        SCOPED_TRACE(c.cls);
        auto a = c.make();
        // A second instance is named differently, which shows that the name belongs to the object
        // and not to its class.
        auto b = c.make();
        EXPECT_EQ(std::wstring(a->GetElementName()), L"");
        c.name(*a, "first");
        c.name(*b, "other");
        EXPECT_EQ(std::wstring(a->GetElementName()), L"first");
        EXPECT_EQ(std::wstring(b->GetElementName()), L"other");
        c.name(*a, "second");
        EXPECT_EQ(std::wstring(a->GetElementName()), L"second");
        // A null name puts the object back to the empty name instead of keeping "second".
        c.name(*a, nullptr);
        EXPECT_EQ(std::wstring(a->GetElementName()), L"");
    }
}

TEST(MetricsItems, NameIsAskedAtEveryPrintNotAtRegistration) {
    CPlatformSpecifiedThreadPoolEvent pools;
    // The constructor has already registered the pool as a child when it is renamed here. A print
    // using a name saved at registration would still show singleThreadPool; only the third name
    // may change.
    pools.m_pools[kSingleThreadPool].initElementName("renamed");
    Doc d(pools);
    EXPECT_EQ(ChildNames(d.Root()),
              (Names{"syncThreadPool", "asyncThreadPool", "renamed", "syncProcessThreadPool",
                     "syncFileThreadPool", "asyncCommonThreadPool"}));
}

// ---- texts ----

struct TextCase {
    // The part before "/@" is a path for Doc::At and the part after it is the attribute name. The
    // setter beside it must write to that same attribute, since the test reads the value back from
    // there.
    const char *attr; // path/@name
    std::function<void(CMetricsEvent &, const char *)> set;
};

TEST(MetricsTexts, NullAndInvalidUtf8GiveAnEmptyPresentValue) {
    const TextCase cases[] = {
        {"IM/@imengine", [](CMetricsEvent &t, const char *v) { t.m_im.SetIMEngine(v); }},
        {"AC/@acengine", [](CMetricsEvent &t, const char *v) { t.m_ac.SetACEngine(v); }},
        {"Catalog/@engineVersion",
         [](CMetricsEvent &t, const char *v) { t.m_catalog.SetEngineVersion(v); }},
        {"Catalog/@processTableVersion",
         [](CMetricsEvent &t, const char *v) { t.m_catalog.SetProcessTableVersion(v); }},
        {"Sensor/@metricsReport",
         [](CMetricsEvent &t, const char *v) { t.m_sensor.SetMetricsReport(v); }},
        {"AM/scanConfiguration/realtimeScan/@scanSchedule",
         [](CMetricsEvent &t, const char *v) {
             t.m_am.m_scanConfiguration.m_realtimeScan.SetScanSchedule(v);
         }},
        {"AM/scorra/scorraEngine/@metrics",
         [](CMetricsEvent &t, const char *v) { t.m_am.m_scorra.m_scorraEngine.SetMetrics(v); }},
        {"AM/scorra/scorraEngine/@telemetry",
         [](CMetricsEvent &t, const char *v) { t.m_am.m_scorra.m_scorraEngine.SetTelemetry(v); }},
        {"Platform/Telemetry/@topNScannedFiles",
         [](CMetricsEvent &t, const char *v) { t.m_platform.m_telemetry.SetTopNScannedFiles(v); }},
        {"Platform/Telemetry/@topNBusyProcess",
         [](CMetricsEvent &t, const char *v) { t.m_platform.m_telemetry.SetTopNBusyProcess(v); }},
        {"Platform/Telemetry/@topNDirPath",
         [](CMetricsEvent &t, const char *v) { t.m_platform.m_telemetry.SetTopNDirPath(v); }},
    };
    struct Value {
        const char *in;
        const char *out;
    };
    // As with the other text setters, one bad byte empties the whole value: "ok \xff tail" keeps
    // neither half. The last row shows that valid text with markup characters survives escaping in
    // the print and unescaping in the parser.
    const Value values[] = {
        {nullptr, ""},
        {"ok \xff tail", ""}, // not UTF-8
        {"\xc3\x28", ""},     // a broken two-byte form
        {"\xed\xa0\x80", ""}, // a surrogate
        {"", ""},             // empty, still present
        {"caf\xc3\xa9 <&>\"", "caf\xc3\xa9 <&>\""},
    };
    for (const TextCase &c : cases) {
        for (const Value &v : values) {
            // The null row needs its own label, because a null pointer cannot be appended to a
            // std::string.
            SCOPED_TRACE(std::string(c.attr) + " <- " + (v.in ? v.in : "NULL"));
            auto tree = std::make_unique<CMetricsEvent>();
            // The earlier value makes sure that a setter which returned early on null or bad text
            // would be caught with "replaced" still in place. It also means that the attribute is
            // already present, and must stay so.
            c.set(*tree, "replaced");
            c.set(*tree, v.in);
            Doc d(*tree);
            std::string path(c.attr);
            // For "IM/@imengine" the marker is at 2, so the path is "IM" and the attribute name
            // starts at 4.
            size_t at = path.find("/@");
            const tinyxml2::XMLElement *e = d.At(path.substr(0, at));
            ASSERT_NE(e, nullptr);
            const char *got = e->Attribute(path.substr(at + 2).c_str());
            // Attribute() returns null when the attribute is absent and "" when it is there but
            // empty, and the test depends on that difference.
            ASSERT_NE(got, nullptr) << d.text;
            EXPECT_STREQ(got, v.out);
        }
    }
}

TEST(MetricsTexts, PsmetricIsNeverWritten) {
    auto tree = std::make_unique<CMetricsEvent>();
    CScorraEngineMetrics &e = tree->m_am.m_scorra.m_scorraEngine;
    e.SetMetrics("{}");
    e.SetTelemetry(nullptr);
    // The three flags were never assigned, so they print as 0 once marked present.
    for (int32_t *m : {&e.m_scanFlag, &e.m_disableReason, &e.m_telemetryEnable})
        e.SetAttributeNull(m, false);
    Doc d(*tree);
    // The exact list of five is what excludes any further attribute. The flags come before the
    // texts although the texts were set first, and the null telemetry is written as an empty
    // value.
    EXPECT_EQ(AttrsOf(d.At("AM/scorra/scorraEngine")), (Attrs{{"scanFlag", "0"},
                                                              {"disableReason", "0"},
                                                              {"telemetryEnable", "0"},
                                                              {"metrics", "{}"},
                                                              {"telemetry", ""}}));
}

TEST(MetricsTree, ModelToolPrintsTheFreshTree) {
    // KVA_MODEL_TOOL has to expand to a string literal, because it is joined to the arguments when
    // the code is compiled. The command runs through the shell.
    FILE *p = popen(KVA_MODEL_TOOL " fresh MetricsEvent --indent", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    // The pipe is read to its end before pclose, so the tool cannot block on a full pipe or be cut
    // off while writing.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose returns the tool's exit status, so a tool that printed the right text but then failed
    // is still caught.
    EXPECT_EQ(pclose(p), 0);
    // This is the same golden file that the in-process print is compared with, so the tool and
    // Print with its second argument true must agree byte for byte.
    EXPECT_EQ(out, ReadInput("MetricsEvent.fresh.xml"));
}
