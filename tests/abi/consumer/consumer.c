/* A program outside the tree, built against an installed libfcp. With no
 * daemon to answer, a query reports the failed exchange. */
#include <stdio.h>
#include <string.h>

#include <fcp.h>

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
  printf("consumer: ok\n");
  return 0;
}
