/* SPDX-License-Identifier: Apache-2.0 */
/* An empty function in a shared library of its own: the cost of a call
   across a library boundary, which every trace point of libfcp pays. */
void fcp_bench_empty_call(void);
void fcp_bench_empty_call(void) {}
