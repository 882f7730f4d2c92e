#pragma once

#include <QString>

#include <functional>

namespace diagnostics {

// Prints one developer diagnostic line as UTF-8 on standard output. Every console line of the client goes
// through here so that tests can capture it.
void printLine(const QString &line);

// Replaces where lines go (tests); an empty function restores standard output. Returns the previous sink.
using Sink = std::function<void(const QString &)>;
Sink setSink(Sink sink);

} // namespace diagnostics
