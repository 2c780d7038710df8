// The on-demand scan stand-in's reading of a configuration's directory list,
// by scan control's rule: items separated by commas, every third comma of a
// run a literal one, empty items kept only when asked, and a list with an
// item over 1023 characters dropped whole.
#ifndef ODSCAN_LISTS_H
#define ODSCAN_LISTS_H

#include <string>
#include <vector>

inline std::vector<std::string> OdscanSplitList(const char *list, int keep_empty) {
    constexpr size_t kItemMax = 1023;
    std::vector<std::string> items;
    if (list == nullptr)
        return items;
    std::string item;
    int commas = 0;
    auto close = [&](const std::string &text) {
        if (!text.empty() || keep_empty)
            items.push_back(text);
    };
    for (const char *p = list; *p != '\0'; ++p) {
        char c = *p;
        if (c == ',') {
            if (++commas != 3)
                continue;
            commas = 0;
        } else if (commas > 0) {
            close(item);
            item.clear();
            commas = 0;
        }
        if (item.size() >= kItemMax)
            return {};
        item.push_back(c);
    }
    bool last_nonempty = !item.empty();
    close(item);
    if (commas > 0 && last_nonempty)
        close(std::string());
    return items;
}

#endif
