// Writes the action-unit names of QuorinActionUnits.h as a JSON array to the file named by its
// argument, for the parts of the product that do not read C++ headers (the desktop front-end).
#include <cstdio>
#include <fstream>
#include <iostream>

#include "api/QuorinActionUnits.h"

namespace {
// The names are written as they are, so they must need no escaping in JSON.
constexpr bool plainNames() {
    for (std::string_view name : kv::kActionUnitNames)
        for (char c : name)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}
static_assert(plainNames(), "action-unit names are letters and digits");
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <output.json>\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << '[';
    for (std::size_t i = 0; i < kv::kActionUnitNames.size(); ++i) {
        out << (i == 0 ? "" : ", ") << '"' << kv::kActionUnitNames[i] << '"';
    }
    out << "]\n";
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
