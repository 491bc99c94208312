// Comma-separated values with standard double-quote quoting (RFC 4180): the
// first row is the header; each following row becomes header name -> text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvdesk {

// Parses rows; throws CommandError with the reader's text (record and line of
// the fault) when a row has a different number of fields than the header, when
// a quote is left open, or when the text is not UTF-8. Blank lines are skipped;
// a UTF-8 byte-order mark at the start is dropped.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

// The same reading, one record at a time: `record` gets each record's fields
// (the header first) and may take them; nothing else is kept. Throws as
// parse_csv does, after the records before the fault were handed on.
void for_each_csv_record(std::string_view text, const std::function<void(std::vector<std::string>& fields)>& record);

// The rows after the header as JSON objects (header name -> row text). A
// header that names one column twice is refused with a CommandError naming the
// column and both positions.
nlohmann::json csv_to_objects(std::string_view text);

// csv_to_objects written as JSON text record by record (keys in ascending byte
// order, as the JSON tree writes them; invalid UTF-8 cannot occur, the text is
// checked first). The same answer, without holding every row and a JSON tree
// of the whole file at once.
std::string csv_to_objects_text(std::string_view text);

}  // namespace kvdesk
