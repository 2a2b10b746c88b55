// Small text helpers: quoting in the %q style, digit grouping, number formatting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo {

// The text in double quotes with backslash escapes for quotes, backslashes, control and
// unprintable characters, and bytes that are not valid UTF-8 (as \x..). Printable Unicode
// characters stay as they are.
std::string Quote(std::string_view s);

// Decimal text with "," between groups of three digits: 1234567 -> "1,234,567".
std::string Comma(uint64_t n);
std::string Comma(int64_t n);

// Decodes one UTF-8 sequence at s[i]: gives its length and code point, or 0 when the bytes there
// are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);
// Appends the UTF-8 encoding of a code point.
void AppendRune(std::string& out, uint32_t cp);

// Whitespace trimming as the command line and file readers use it (ASCII white space).
std::string_view TrimSpace(std::string_view s);

// ASCII lower case.
std::string Lower(std::string_view s);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// Strict decimal parsing of the whole text: optional '-' for the signed form, digits only,
// no overflow. Gives false when the text is not such a number.
bool ParseUint64(std::string_view s, uint64_t& out);
bool ParseInt64(std::string_view s, int64_t& out);

// Query escaping: blank as "+", every byte but letters, digits and "-_.~" as %XX (upper case).
std::string QueryEscape(std::string_view s);
// Path-segment escaping: every byte but letters, digits and "-_.~" as %XX (upper case).
std::string PathEscape(std::string_view s);

}  // namespace velmo
