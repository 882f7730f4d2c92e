#include "diagnostics.h"

#include <cstdio>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace diagnostics {
namespace {
Sink &currentSink()
{
    static Sink sink;
    return sink;
}

// Characters a terminal or a text view would act on instead of showing: control characters of both ranges (C0,
// DEL, C1, with U+009B a one-byte escape introducer), line and paragraph separators, and the bidirectional
// embeddings, overrides and isolates, which can make a line read differently from what it holds.
bool isActing(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString cleanLine(const QString &line)
{
    // Server bodies are printed as they came: one line each, nothing a terminal would act on, and no longer than
    // a reader can take in.
    constexpr qsizetype kMaxCharacters = 2000;
    QString single = line;
    if (single.size() > kMaxCharacters) {
        qsizetype cut = kMaxCharacters;
        if (single.at(cut - 1).isHighSurrogate())
            --cut; // never half a character
        single.truncate(cut);
        single.append(QChar(0x2026));
    }
    for (QChar &c : single) {
        if (isActing(c.unicode()))
            c = QLatin1Char(' ');
    }
    return single;
}

void printLine(const QString &line)
{
    const QString single = cleanLine(line);
    if (const Sink &sink = currentSink()) {
        sink(single);
        return;
    }
    const QByteArray utf8 = single.toUtf8() + '\n';
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fflush(stdout);
}

#ifdef _WIN32

void setUpConsole()
{
    const auto unset = [](DWORD which) {
        const HANDLE handle = ::GetStdHandle(which);
        return handle == nullptr || handle == INVALID_HANDLE_VALUE;
    };
    const bool outUnset = unset(STD_OUTPUT_HANDLE);
    const bool errorUnset = unset(STD_ERROR_HANDLE);
    if ((outUnset || errorUnset) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        FILE *reopened = nullptr;
        if (outUnset)
            ::freopen_s(&reopened, "CONOUT$", "w", stdout);
        if (errorUnset)
            ::freopen_s(&reopened, "CONOUT$", "w", stderr);
    }
    // A Traditional Chinese Windows console shows code page 950 otherwise, and the lines are UTF-8.
    ::SetConsoleOutputCP(CP_UTF8);
}

QByteArray consoleBytes(const QString &text)
{
    return text.toUtf8();
}

#else

void setUpConsole() {}

QByteArray consoleBytes(const QString &text)
{
    return text.toLocal8Bit();
}

#endif

Sink setSink(Sink sink)
{
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

} // namespace diagnostics
