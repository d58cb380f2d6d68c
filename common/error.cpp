/*
 * Maps each error kind to static text with a switch generated from the same list as the enum.
 */
#include "common/error.h"

namespace velk {

const char* kind_name(Error e) {
    switch (e) {
    case Error::Ok:
        return "Ok";
#define VELK_X(name)                                                                               \
    case Error::name:                                                                              \
        return #name;
        VELK_ERROR_KINDS(VELK_X)
#undef VELK_X
    }
    // Reached only by values outside the list, such as a cast integer.
    return "Unknown";
}

} // namespace velk
