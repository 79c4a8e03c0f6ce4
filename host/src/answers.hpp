// The JSON answer of every command: to_json writes each result type the
// command families return, in the form the page reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocklist_files.hpp"
#include "connection_monitor.hpp"
#include "context.hpp"
#include "daemon_link.hpp"
#include "result.hpp"

namespace ramparo {

std::string to_json(Done);                     // null
std::string to_json(size_t count);             // a number
std::string to_json(const std::string& text);  // a string
std::string to_json(const std::vector<std::string>& items);
std::string to_json(const std::vector<std::string_view>& items);
std::string to_json(const EntryList& list);
// The entries of a list file, written while the file is read block by block;
// "[]" when it can't be read or is not UTF-8 anywhere.
std::string to_json(const ListedFile& file);
std::string to_json(const Status& status);  // {"active","domainCount","lastUpdated"}
std::string to_json(const std::vector<ConnectionRecord>& records);
std::string to_json(const std::vector<LeakRecord>& records);
std::string to_json(const ScreenSize& size);  // {"width":1440.0,"height":900.0}

// Rewrites a JSON array of strings none of which needs an escape as its
// strings joined by LF (none holds one, as an LF would be escaped): the form
// in which the bridge carries a long list, which the page reads by splitting
// instead of parsing. False, with the text unchanged, for any other JSON text
// and for "[]". In place: a fresh buffer of a long list's size costs more in
// first-touch page faults than the rewrite itself.
bool to_lines_form(std::string& json);

// Where each part of an answer's text starts and ends, for carrying it in
// parts of about part_bytes: never cut inside a UTF-8 sequence, so that every
// part is valid text on its own. Text in lines form is cut only at an LF,
// which belongs to neither part, so that each part is whole strings that
// split on their own (a string longer than a part makes its part longer).
std::vector<std::pair<size_t, size_t>> answer_parts(std::string_view text, bool lines,
                                                    size_t part_bytes);

}  // namespace ramparo
