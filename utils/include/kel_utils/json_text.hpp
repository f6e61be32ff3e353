#pragma once
// Reading JSON text into nlohmann trees for the libraries that keep values as nlohmann::json
// (the key-value store, the expiring cache). Two rules nlohmann's own parse leaves out:
// - all of the given bytes are read: its lexer takes a NUL byte for the end of input, so a
//   document followed by NUL and anything would be accepted; here a NUL anywhere is an error;
// - error texts carry no content of the document: nlohmann quotes what it last read
//   ("; last read: '...'"), and stored values hold credentials.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kel_utils {

// Exactly one JSON document, white space around it allowed; a byte order mark is refused (JSON
// text does not allow one). Errors read "<what> at line L, column C".
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// nlohmann's exception text without the excerpt of the input it quotes.
std::string json_error_text(std::string_view what);

}  // namespace kel_utils
