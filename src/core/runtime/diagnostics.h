#pragma once

#include <QString>

#include <functional>

namespace diagnostics {

// Prints one developer diagnostic line as UTF-8 on standard output, as cleanLine makes it. Every console line of
// the client goes through here so that tests can capture it.
void printLine(const QString &line);

// line as it is printed: every control character (C0, DEL, C1), line or paragraph separator and bidirectional
// embedding, override or isolate becomes a space, and a line longer than 2,000 characters is cut there and
// ends with "…".
QString cleanLine(const QString &line);

// Once at start-up, before anything is printed. On Windows the client is a desktop program without a console
// of its own: started from a command prompt, its standard output and error go to that prompt's console (unless
// they were redirected to a file or a pipe), and the console shows UTF-8. Does nothing elsewhere.
void setUpConsole();

// text in the bytes the console shows as text: UTF-8 on Windows (see setUpConsole), the locale's encoding
// elsewhere.
QByteArray consoleBytes(const QString &text);

// Replaces where lines go (tests); an empty function restores standard output. Returns the previous sink.
using Sink = std::function<void(const QString &)>;
Sink setSink(Sink sink);

} // namespace diagnostics
