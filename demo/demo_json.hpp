// The JSON documents varnolt simulate and varnolt demo write (scene.json,
// demo_report.json), with nlohmann-json: members keep their insertion
// order, numbers are written in their shortest form that reads back to the
// same double, NaN and infinities as null.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace json {

using Value = nlohmann::ordered_json;

// An array of n numbers.
inline Value numbers(const double *x, int n) { return Value(std::vector<double>(x, x + n)); }

// The document's text: indented by two spaces, ending in a newline. A
// string that is not valid UTF-8 (a file name, say) is written with
// U+FFFD in place of its bad bytes, so the document stays readable.
inline std::string text(const Value &v) { return v.dump(2, ' ', false, Value::error_handler_t::replace) + "\n"; }

} // namespace json
