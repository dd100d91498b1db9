// What the TLS client contexts of pair records cost this process.
#pragma once

#include <cstddef>

namespace ostrel {

// TLS client contexts built from pair records so far: one per record, kept
// and shared by the record's later sessions.
size_t tls_client_contexts_built();

}  // namespace ostrel
