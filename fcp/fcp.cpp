// libfcp: the client side of the switch's FCP daemon.
//
// One file, in subsystem order: request layer, probe and port diagnostics,
// link status, event log, SCSI device queries. Every message field is read
// and written through fcp_wire at its byte offset; received buffers are never
// cast to structures.

#include "fcp.h"
#include "fcp_internal.h"
#include "fcp_platform.h"
#include "fcp_wire.h"

// ---------------------------------------------------------------------------
// Request layer
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Probe and port diagnostics
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Link status
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Event log
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// SCSI device queries
// ---------------------------------------------------------------------------
