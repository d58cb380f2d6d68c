// Internal to h3conn/: the layer made beside a transport.
#pragma once

#include "h3conn/h3conn.h"

namespace velk {

// Creates the HTTP/3 layer for the record's role; false when out of memory.
bool h3conn_create_layer(H3Conn& c);

} // namespace velk
