/*
 * Tells a storage document's format from its first bytes and runs the matching parser over the
 * text only to learn whether it parses; nothing parsed is kept. On failure the reason goes into
 * why, on success why is left as it was. No state lasts between calls apart from the one-time
 * start of libxml2.
 */
#include "components/KVStorageText.h"

#include <limits>
#include <mutex>

#include <libxml/parser.h>
#include <nlohmann/json.hpp>
#include <yaml.h>

namespace tvk {

namespace {

// libxml2 ends its messages with a line break, which has to go so that the line number can follow
// on the same line.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// OpenCV writes (and requires) the non-standard first line "%YAML:1.0"; the standard parser
// is given the document without that line (its line break stays, so line numbers agree).
bool well_formed_yaml(const std::string& text, size_t start, std::string& why) {
    std::string document = text.substr(start);
    const size_t end = document.find('\n');
    document.replace(0, end == std::string::npos ? document.size() : end, "");
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) {
        why = "the YAML parser could not start";
        return false;
    }
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(document.data()), document.size());
    bool ok = true;
    // Events are pulled until the stream ends, because an error may sit anywhere in the text. A
    // successful parse fills an event that has to be deleted; a failed one does not.
    for (;;) {
        yaml_event_t event;
        if (yaml_parser_parse(&parser, &event) == 0) {
            ok = false;
            why = "not well-formed YAML: " + std::string(parser.problem != nullptr ? parser.problem : "parse error") +
                  " (line " + std::to_string(parser.problem_mark.line + 1) + ")";
            break;
        }
        const bool done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        if (done) break;
    }
    yaml_parser_delete(&parser);
    return ok;
}

bool well_formed_xml(const std::string& text, std::string& why) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    // xmlReadMemory takes its length as an int, so a larger size is turned away before the cast.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        why = "document too large";
        return false;
    }
    // Network access and entity substitution stay off.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "calibration.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc != nullptr) {
        xmlFreeDoc(doc);
        return true;
    }
    const xmlError* error = xmlGetLastError();
    why = "not well-formed XML: " +
          trimmed(error != nullptr && error->message != nullptr ? error->message : "parse error");
    if (error != nullptr && error->line > 0) why += " (line " + std::to_string(error->line) + ")";
    return false;
}

bool well_formed_json(const std::string& text, size_t start, std::string& why) {
    if (nlohmann::json::accept(text.begin() + static_cast<std::ptrdiff_t>(start), text.end())) return true;
    why = "not well-formed JSON";
    return false;
}

}  // namespace

bool storage_text_well_formed(const std::string& text, std::string& why) {
    // As OpenCV decides: an optional UTF-8 byte-order mark, then "%YAML", "{" or "<?xml".
    const size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    // start is 3 only when three bytes have matched, so compare never begins past the end. Empty
    // text fails all three tests and gets the reason below.
    if (text.compare(start, 5, "%YAML") == 0) return well_formed_yaml(text, start, why);
    if (text.compare(start, 1, "{") == 0) return well_formed_json(text, start, why);
    if (text.compare(start, 5, "<?xml") == 0) return well_formed_xml(text, why);
    why = "not a YAML, XML or JSON storage document";
    return false;
}

}  // namespace tvk
