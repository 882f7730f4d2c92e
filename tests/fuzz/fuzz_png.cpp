// The images of a slice answer as raw bytes, straight to every PNG decoder the client has, judged by Qt's general
// reader (see fuzz::checkPngDecoders).

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The heat-map views are decoded to 32 bits; which of the two an input is read as is the input's to pick.
    fuzz::checkPngDecoders(fuzz::bodyOf(data, size), size % 2 == 1);
    return 0;
}
