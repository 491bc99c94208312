#pragma once

#include <array>
#include <istream>
#include <string>
#include <vector>

#include "runtime/KVExport.h"

namespace tvk {

// One area of interest: a name and four corners (x, y, z) in the attention world frame, going
// around the area in order.
struct ObjectPosition {
    std::string name;
    std::array<std::array<float, 3>, 4> corners{};
};

namespace attention_config {

// One area line: the name up to the first ",", then 12 numbers (x, y, z of each corner), each
// followed by one separator character whatever it is; characters after the twelfth number are
// ignored. Numbers are read in the classic locale, whatever the process locale is. False when any
// of the twelve numbers cannot be read or is not finite (the line describes no area). With mirror
// set, the y of all four corners is negated.
bool parse_area_line(const std::string& line, bool mirror, ObjectPosition& area);

// An areas text: the first line is a header, lines starting with "#" and blank lines are skipped,
// every other line is one area. Returns 0 and appends the areas to out in file order, or returns
// the 1-based line number of the first line that is not an area (out is then unchanged, and
// bad_line, when given, receives that line).
size_t parse_areas(std::istream& in, bool mirror, std::vector<ObjectPosition>& out, std::string* bad_line = nullptr);

// std::stod in the classic locale: leading blanks skipped, the longest number prefix read.
// Throws std::invalid_argument("stod") when nothing can be read and std::out_of_range("stod") when
// the value does not fit a double.
double stod_classic(const std::string& text);

// The two coefficient sets of the gaze calibration.
struct GazeCalibration {
    std::array<double, 6> first{0, 1, 0, 0, 0, 0};
    std::array<double, 6> second{0, 0, 1, 0, 0, 0};

    // c0 + c1 x + c2 y + c3 x^2 + c4 x y + c5 y^2 with the set chosen by `set` (0 first, else second).
    double calibrate_value(double x, double y, int set) const;
};

// Reads a gaze calibration text into cal: header, then up to six lines whose second and third
// comma-separated fields are coefficient i of the first and second set (lines with fewer than
// three fields are skipped but counted). 0 read; 1 empty (no header line); 2 a field that is no
// number, line_index and reason then say where and why (the lines before it are kept).
int parse_gaze_calibration(std::istream& in, GazeCalibration& cal, int& line_index, std::string& reason);

}  // namespace attention_config
}  // namespace tvk
