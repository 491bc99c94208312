/*
 * Turns comma-separated configuration text into areas of interest and gaze-calibration
 * coefficients, giving the same numbers under any process locale. parse_areas walks the stream and
 * hands each line that is neither comment nor blank to parse_area_line, while
 * parse_gaze_calibration converts its fields through stod_classic. A refused areas text adds
 * nothing to the caller's list, but a refused calibration keeps the coefficients read before the
 * bad line.
 */
#include "components/KVAttentionConfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tvk::attention_config {

namespace {

// Files written on Windows end their lines with CR LF.
void strip_carriage_return(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool parse_area_line(const std::string& line, bool mirror, ObjectPosition& area) {
    area = ObjectPosition{};
    std::istringstream in(line);
    in.imbue(std::locale::classic());
    std::getline(in, area.name, ',');
    for (int i = 0; i < 12; ++i) {
        float value = 0.0f;
        // A number the stream cannot read (a word, "nan", nothing left) or one beyond the float
        // range refuses the whole line: its missing corners would otherwise read as zeros.
        if (!(in >> value) || !std::isfinite(value)) return false;
        // i / 3 picks the corner and i % 3 the axis: the eighth number, i = 7, is the y of corner
        // 2.
        area.corners[static_cast<size_t>(i / 3)][static_cast<size_t>(i % 3)] = value;
        in.get();  // the separator, whatever it is
    }
    if (mirror) {
        for (auto& corner : area.corners) corner[1] = -corner[1];
    }
    return true;
}

size_t parse_areas(std::istream& in, bool mirror, std::vector<ObjectPosition>& out, std::string* bad_line) {
    std::string line;
    if (!std::getline(in, line)) return 0;  // the header, whatever it holds
    std::vector<ObjectPosition> areas;
    size_t number = 1;
    while (std::getline(in, line)) {
        ++number;
        strip_carriage_return(line);
        if (!line.empty() && line[0] == '#') continue;
        if (std::all_of(line.begin(), line.end(), is_blank)) continue;
        ObjectPosition area;
        if (!parse_area_line(line, mirror, area)) {
            if (bad_line != nullptr) *bad_line = line;
            return number;
        }
        areas.push_back(std::move(area));
    }
    // The areas are collected aside and moved over only once every line has parsed, so a late
    // failure leaves out untouched.
    out.insert(out.end(), std::make_move_iterator(areas.begin()), std::make_move_iterator(areas.end()));
    return 0;
}

double stod_classic(const std::string& text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end && is_blank(*p)) ++p;
    bool negative = false;
    // std::from_chars accepts neither a leading plus nor a 0x prefix, so both are consumed by hand
    // and the sign is put back at the end.
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // from_chars would itself take a minus here, so without this check "+-5" would read as -5.
    if (p != end && (*p == '+' || *p == '-')) throw std::invalid_argument("stod");
    std::chars_format format = std::chars_format::general;
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        format = std::chars_format::hex;
        p += 2;
    }
    double value = 0.0;
    const auto [stop, error] = std::from_chars(p, end, value, format);
    if (error == std::errc::result_out_of_range) throw std::out_of_range("stod");
    if (error != std::errc() || stop == p) throw std::invalid_argument("stod");
    return negative ? -value : value;
}

// With the default coefficients the first set returns x and the second returns y, so an unloaded
// calibration changes nothing.
double GazeCalibration::calibrate_value(double x, double y, int set) const {
    const auto& c = set == 0 ? first : second;
    return c[0] + c[1] * x + c[2] * y + c[3] * x * x + c[4] * x * y + c[5] * y * y;
}

int parse_gaze_calibration(std::istream& in, GazeCalibration& cal, int& line_index, std::string& reason) {
    std::string line;
    if (!std::getline(in, line)) return 1;  // the header
    for (int i = 0; i < 6 && std::getline(in, line); ++i) {
        strip_carriage_return(line);
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
        if (fields.size() < 3) continue;
        try {
            // Both fields are converted before either is stored, so a line that throws leaves
            // coefficient i of both sets as it was.
            const double a = stod_classic(fields[1]);
            const double b = stod_classic(fields[2]);
            cal.first[static_cast<size_t>(i)] = a;
            cal.second[static_cast<size_t>(i)] = b;
        } catch (const std::exception& e) {
            line_index = i;
            reason = e.what();
            return 2;
        }
    }
    return 0;
}

}  // namespace tvk::attention_config
