#include "module/ticket_store.h"

namespace velk {

IssuedTicketStore& issued_tickets() {
    // Never destroyed: a connection may still run while the process exits.
    static IssuedTicketStore* store = new IssuedTicketStore;
    return *store;
}

} // namespace velk
