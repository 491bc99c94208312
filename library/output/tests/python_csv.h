#pragma once

// Reads a results file with Python's csv module (a standard parser independent of ours) and
// returns what the script printed, or nothing when Debian's Python is missing.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace tvk::testing_csv {

// The script prints one JSON document: {"columns": [...], "rows": [{name: value}, ...],
// "ragged": number of rows whose field count differs from the header's}.
inline std::optional<std::string> read_with_python(const std::string& path) {
    const char* python = "/usr/bin/python3";
    if (!std::filesystem::exists(python)) return std::nullopt;
    const std::string script =
        "import csv, json, sys\n"
        "with open(sys.argv[1], newline='') as f:\n"
        "    reader = csv.DictReader(f, strict=True)\n"
        "    rows = list(reader)\n"
        "ragged = sum(1 for r in rows if None in r or any(v is None for v in r.values()))\n"
        "print(json.dumps({'columns': reader.fieldnames, 'rows': rows, 'ragged': ragged}))\n";
    const std::string script_path = path + ".read.py";
    if (FILE* f = std::fopen(script_path.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    } else {
        return std::nullopt;
    }
    const std::string command = std::string(python) + " '" + script_path + "' '" + path + "'";
    std::string output;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
        ::pclose(p);
    }
    std::filesystem::remove(script_path);
    return output;
}

}  // namespace tvk::testing_csv
