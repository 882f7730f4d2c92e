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
    // One line each: a stray line break would split a diagnostic in two.
    QString single = line;
    single.replace(QLatin1Char('\n'), QLatin1Char(' '));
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
