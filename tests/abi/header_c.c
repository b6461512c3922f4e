/* SPDX-License-Identifier: Apache-2.0 */
/* The installed headers as a C caller of each supported dialect sees them:
 * compiling under -pedantic -Werror is the check. */
#include "fcp.h"
#ifdef FCP_CHECK_HOST_HEADER
#include "fcp_host.h"
#endif

int fcp_header_c_check(void);
int fcp_header_c_check(void) {
  return (int)sizeof(fcp_log_entry);
}
