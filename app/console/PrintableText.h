#pragma once
// Text from outside (an update server, a file) made safe to print on a terminal or write to the
// debug log, which is often read on one.

#include <string>

// `text` made safe for a terminal: every control character (C0, DEL and C1) and every byte
// that is not part of a well-formed UTF-8 sequence becomes "?", so that text from a server or a
// file can neither move the cursor nor start an escape sequence. Printable characters, UTF-8
// ones included, stay as they are.
std::string _printable(const std::string& text);

// The same for text of several lines: each line made printable, the line feeds between them
// kept, so that a multi-line answer stays readable in the debug log.
std::string _printable_lines(const std::string& text);
