// printf-style formatting into std::string, for the program's own fixed
// format strings (checked by the compiler), and a safe formatter for
// language texts, whose placeholders come from a data file and are never
// trusted to match the arguments.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

namespace kestrun {

std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One argument for FormatText: an integer, a float or a string.
using TextArg = std::variant<int64_t, uint64_t, double, std::string>;

// Formats a language text. Supports %[flags][width][.prec][length]{d,i,u,x,X,c,s,f,g,%}.
// A placeholder without a matching argument, or of another kind than the
// argument, is filled sensibly (numbers as numbers, strings as strings), never
// by reading a missing argument; width and precision are capped.
std::string FormatText(const std::string& fmt, std::initializer_list<TextArg> args);

}  // namespace kestrun
