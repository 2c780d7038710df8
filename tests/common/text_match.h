// Regular-expression checks for test texts through GLib's GRegex (PCRE
// syntax, as std::regex's ECMAScript for the patterns used here). std::regex
// makes GCC warn (-Wmaybe-uninitialized) in the sanitizer build.
#ifndef VESK_TESTS_COMMON_TEXT_MATCH_H
#define VESK_TESTS_COMMON_TEXT_MATCH_H

#include <glib.h>

#include <string>
#include <vector>

namespace textmatch {

// Every match of pattern in text, each as its groups (0: the whole match);
// at most `limit` matches. A pattern that does not compile gives one match
// whose group 0 is the compile error, so that the check fails visibly.
inline std::vector<std::vector<std::string>>
Matches(const std::string &text, const std::string &pattern, size_t limit = (size_t)-1) {
    std::vector<std::vector<std::string>> out;
    GError *err = nullptr;
    GRegex *re = g_regex_new(pattern.c_str(), G_REGEX_RAW, (GRegexMatchFlags)0, &err);
    if (re == nullptr) {
        out.push_back({std::string("bad pattern: ") + err->message});
        g_error_free(err);
        return out;
    }
    GMatchInfo *info = nullptr;
    g_regex_match_full(re, text.data(), (gssize)text.size(), 0, (GRegexMatchFlags)0, &info,
                       nullptr);
    while (out.size() < limit && g_match_info_matches(info)) {
        std::vector<std::string> groups;
        for (gint i = 0; i < g_match_info_get_match_count(info); ++i) {
            gchar *g = g_match_info_fetch(info, i);
            groups.emplace_back(g != nullptr ? g : "");
            g_free(g);
        }
        out.push_back(groups);
        g_match_info_next(info, nullptr);
    }
    g_match_info_free(info);
    g_regex_unref(re);
    return out;
}

// True when pattern matches somewhere in text; its groups go to groups.
inline bool Search(const std::string &text, const std::string &pattern,
                   std::vector<std::string> *groups = nullptr) {
    auto m = Matches(text, pattern, 1);
    if (m.empty() || m[0][0].rfind("bad pattern: ", 0) == 0)
        return false;
    if (groups != nullptr)
        *groups = m[0];
    return true;
}

// True when pattern matches the whole of text.
inline bool FullMatch(const std::string &text, const std::string &pattern) {
    return Search(text, "^(?:" + pattern + ")\\z");
}

} // namespace textmatch

#endif
