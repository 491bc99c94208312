/*
 * Turns CSV text into records and looks up fields by column name, so that tests can check a
 * results file without the writer's own code. read_table loads a file, passes its text to parse
 * and takes the first record as the header; Table then resolves names against that header.
 * Malformed input surfaces as an exception: an unclosed quote in parse, an unknown column or a
 * short row in Table::at.
 */
#pragma once

// A small, independent reader for the tests: RFC 4180 records (quoted fields with doubled
// quotes, line breaks inside quotes), "\n" line ends.

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvtest/files.h"
#include "output/CSVWriter.h"

namespace tvk::testing_csv {

using Record = std::vector<std::string>;

// A results-file configuration with every column group on.
inline KVCSVConfig all_groups() {
    KVCSVConfig c;
    c.frame_info = c.face_id = c.face_detection = c.head_position = c.head_orientation = c.face_landmarks = c.gaze =
        c.action_units = c.affect = c.imho = c.face_image_quality = c.emotion_zone = c.vvad = c.avad = c.attention =
            c.confusion = c.interaction_engagement = true;
    return c;
}

inline std::vector<Record> parse(const std::string& text) {
    std::vector<Record> records;
    Record record;
    std::string field;
    bool quoted = false;
    bool field_started = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        // A quote opens a quoted field only at the field's start; in ab"c it is kept as an
        // ordinary character.
        if (c == '"' && field.empty()) {
            quoted = true;
            field_started = true;
        } else if (c == ',') {
            record.push_back(field);
            field.clear();
            field_started = true;
        } else if (c == '\n') {
            // An empty line gives a record with one empty field, not an empty record.
            record.push_back(field);
            records.push_back(record);
            record.clear();
            field.clear();
            field_started = false;
        } else {
            field += c;
            field_started = true;
        }
    }
    if (quoted) throw std::runtime_error("unterminated quoted field");
    // Text without a final line end still yields its last record: "a," gives two fields, while
    // "a\n" adds nothing more here.
    if (field_started || !record.empty()) {
        record.push_back(field);
        records.push_back(record);
    }
    return records;
}

using kvtest::read_file;

// Rows keyed by header name.
struct Table {
    Record header;
    std::vector<Record> rows;

    size_t column(const std::string& name) const {
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return i;
        throw std::out_of_range("no column " + name);
    }
    const std::string& at(size_t row, const std::string& name) const { return rows.at(row).at(column(name)); }
    std::map<std::string, std::string> row_map(size_t row) const {
        std::map<std::string, std::string> m;
        // A short row gives a smaller map, and a repeated column name keeps its last value.
        for (size_t i = 0; i < header.size() && i < rows.at(row).size(); ++i) m[header[i]] = rows[row][i];
        return m;
    }
};

inline Table read_table(const std::string& path) {
    auto records = parse(read_file(path));
    Table t;
    if (records.empty()) return t;
    t.header = records.front();
    t.rows.assign(records.begin() + 1, records.end());
    return t;
}

}  // namespace tvk::testing_csv
