// The lines of the server's and the launcher's text files.
#pragma once

#include <string>
#include <vector>

// The lines of a text, each without its line end ("\n" or "\r\n") and
// without a "\r" before it; a last line without a line end counts when it
// is not empty.
std::vector<std::string> SplitLines(const std::string& text);

// The items of a configured list (mirror addresses, release keys): blanks
// separate them, and commas and semicolons, which publishers write between
// them too, count as blanks.
std::vector<std::string> SplitListValue(const std::string& value);
