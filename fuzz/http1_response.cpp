// libFuzzer target: the HTTP/1.1 response parser and body decoder (client
// role, after a GET, HEAD, CONNECT or POST chosen by the input).
#include "http1_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velk::fuzz::run(true, data, size);
    return 0;
}
