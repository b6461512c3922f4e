/* SPDX-License-Identifier: Apache-2.0 */
/* A program outside the tree, built against an installed libfcp. With no
 * daemon to answer, a query reports the failed exchange. */
#include <stdio.h>
#include <string.h>

#include <fcp.h>
#ifdef FCP_CONSUMER_HOST
#include <fcp_host.h>
#endif

int main(void) {
  fcp_rls_data rls;
  int rc = fcpRlsGet(0, 0, &rls);
  if (rc != 3) {
    fprintf(stderr, "consumer: fcpRlsGet gave %d, expected 3\n", rc);
    return 1;
  }
  if (strcmp(fcpEventStr(0), "NA") != 0) {
    fprintf(stderr, "consumer: fcpEventStr(0) gave \"%s\"\n", fcpEventStr(0));
    return 1;
  }
#ifdef FCP_CONSUMER_HOST
  /* The host platform's extras, callable from its installed header alone. */
  {
    char path[108];
    const char *tail = "/fcp.0.0.FCPIPC.sock";
    if (fcp_host_module_path(0, 0, "FCPIPC", path, sizeof path) != 0 ||
        strlen(path) < strlen(tail) || strcmp(path + strlen(path) - strlen(tail), tail) != 0) {
      fprintf(stderr, "consumer: fcp_host_module_path gave \"%s\"\n", path);
      return 1;
    }
    if (fcp_host_last_error() != FCP_HOST_ENODAEMON) {
      fprintf(stderr, "consumer: fcp_host_last_error gave %d\n", fcp_host_last_error());
      return 1;
    }
  }
#endif
  printf("consumer: ok\n");
  return 0;
}
