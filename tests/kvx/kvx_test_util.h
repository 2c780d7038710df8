// Helpers of the rule compiler tests: child processes, files, a root
// folder with the pass-phrase setting, and in-process compiles.
#pragma once

#include <string>
#include <vector>

#include "kvx_records.h"

struct RunResult {
    int rc = -1;
    std::string out, err;
};
// Runs a program with arguments in the folder cwd.
RunResult run_prog(const std::vector<std::string> &argv, const std::string &cwd);

void write_file(const std::string &path, const std::string &data, int mode = 0644);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// A temporary folder, removed with its contents at the end of the test;
// it holds root/<pass-phrase path> with the default pass phrase.
// The shipped pass-phrase setting, as the build copied it.
std::string default_passphrase();

struct TempRoot {
    TempRoot();
    ~TempRoot();
    std::string dir;      // the folder
    std::string root;     // dir + "/root"
    std::string passfile; // pass-phrase file below root
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

// Encrypts with kvc-encrypt; salt_hex empty: a random salt.
void encrypt_file(const TempRoot &t, const std::string &in, const std::string &out,
                  const std::string &salt_hex = "", const std::string &passfile = "");

// The compile state of the in-process compiles of a test (one per test
// process), kept so that a test can look into it after a compile.
struct kvx_pinfo;
kvx_pinfo *test_state();

// Parses a plain document in this process with test_state() (reset first).
void compile_doc(const std::string &xml, kvx_topcfg *top);

// A document wrapped in <fset>.
std::string fset(const std::string &body);

// The packet filters of the document itself (not the built-in ones).
uint32_t document_filters(const kvx_topcfg &top);
