// The agent's JSON encoding. Its rules are fixed by what clients read:
// records in field order, maps with keys in ascending byte order, HTML-safe
// string escapes, every invalid UTF-8 byte as \ufffd, doubles in the shortest
// form that reads back as the same value. All functions append to `out`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "guard/records.hpp"

namespace quelvane {

void appendJsonString(std::string& out, std::string_view s);

// The shortest digits that read back as `d`, laid out as ECMAScript writes
// numbers: plain decimal when the magnitude is 0 or in [1e-6, 1e21), padded
// with zeros where the digits end before the decimal point
// (12345678901234567000), otherwise exponent notation with a signed exponent
// and no leading zeros (1e-7, 1e+21).
// REQUIRES: d is finite (JSON has no NaN or infinity).
void appendJsonNumber(std::string& out, double d);

void appendJsonInt(std::string& out, int64_t n);

// Any JSON value; objects are written with their keys in ascending byte order.
void appendJson(std::string& out, const boost::json::value& v);
void appendJson(std::string& out, const boost::json::object& o);

void appendJson(std::string& out, const Event& e);
// The same with the fields that the event stream and the event file carry
// beyond GET /events: "list" after "rule".
void appendEventLineJson(std::string& out, const Event& e);
void appendJson(std::string& out, const std::vector<Event>& events);
void appendJson(std::string& out, const Policy& p);

template <typename T>
std::string toJson(const T& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

}  // namespace quelvane
