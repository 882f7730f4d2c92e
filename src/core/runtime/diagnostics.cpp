#include "diagnostics.h"

#include <cstdio>

namespace diagnostics {
namespace {
Sink &currentSink()
{
    static Sink sink;
    return sink;
}
} // namespace

void printLine(const QString &line)
{
    // One line each, and nothing a terminal would act on: server bodies are printed as they came, and a line
    // break, carriage return or escape sequence in them would split or overwrite the diagnostic.
    QString single = line;
    for (QChar &c : single) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    }
    if (const Sink &sink = currentSink()) {
        sink(single);
        return;
    }
    const QByteArray utf8 = single.toUtf8() + '\n';
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fflush(stdout);
}

Sink setSink(Sink sink)
{
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

} // namespace diagnostics
