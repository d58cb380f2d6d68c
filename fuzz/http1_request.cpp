// libFuzzer target: the HTTP/1.1 request parser and body decoder (server role).
#include "http1_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velk::fuzz::run(false, data, size);
    return 0;
}
