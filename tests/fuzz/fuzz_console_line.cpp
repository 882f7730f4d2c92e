// Console lines: whatever text a server sends ends up in one, so diagnostics::cleanLine is fed any UTF-16 text.
// The first byte picks how the rest is read (UTF-8 or raw UTF-16 units) and how many times it is repeated, so
// that lines reach past the 2,000-character cut.

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const QByteArray rest = fuzz::bodyOf(data + 1, size - 1);
    const QString piece = mode & 1 ? QString(reinterpret_cast<const QChar *>(rest.constData()), rest.size() / 2)
                                   : QString::fromUtf8(rest);
    const QString line = piece.repeated(1 + (mode >> 1) % 8);
    fuzz::checkedCleanLine(line);
    return 0;
}
