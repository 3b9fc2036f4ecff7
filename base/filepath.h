// Lexical file-path operations with "/" as the separator. Pure.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace web {

// The shortest path naming the same file by lexical rules alone: repeated
// slashes collapse, "." elements go, "x/.." pairs go, ".." at the start of a
// rooted path goes, no trailing slash; "" becomes ".". A relative path stays relative.
std::string CleanFilePath(std::string_view path);

// Whether CleanFilePath(path) is `path` itself, as it is for nearly every
// path a program builds; answering so costs no allocation.
bool IsCleanFilePath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" if all are empty.
std::string JoinFilePath(std::initializer_list<std::string_view> elements);

}  // namespace web
