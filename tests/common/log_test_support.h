// Helpers of the logging and state-block tests: a private working folder,
// standard output into a file, reading files, waiting for the writer.
#ifndef LOG_TEST_SUPPORT_H
#define LOG_TEST_SUPPORT_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace logtest {

// A fresh folder under /tmp that is also the working directory.
class TempWorkDir {
  public:
    TempWorkDir() {
        char tmpl[] = "/tmp/vesk_test_XXXXXX";
        const char *made = mkdtemp(tmpl);
        path_ = made ? made : "";
        old_ = std::filesystem::current_path();
        if (!path_.empty())
            std::filesystem::current_path(path_);
    }
    ~TempWorkDir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
    std::filesystem::path old_;
};

// Points file descriptor 1 at a file until Stop.
class StdoutToFile {
  public:
    explicit StdoutToFile(const std::string &path) {
        fflush(stdout);
        saved_ = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutToFile() { Stop(); }
    void Stop() {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }

  private:
    int saved_ = -1;
};

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        out.push_back(line);
    return out;
}

inline size_t Count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// Polls until the condition holds; false after about ten seconds.
inline bool WaitFor(const std::function<bool()> &cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

} // namespace logtest

#endif
