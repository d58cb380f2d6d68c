"""velk: a sans-IO HTTP/1.1, HTTP/2 and HTTP/3 protocol engine."""
