// The standard anti-malware test string, built at run time from two halves
// so that no file of the repository holds it whole.
#pragma once

#include <string>

inline std::string standard_test_string() {
    std::string a = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    std::string b = "EICAR-STANDARD-ANTIVIRUS-";
    return a + b + "TEST-FILE!$H+H*";
}
