/* SPDX-License-Identifier: MIT */
/* Control of the test-only interposer (libkvor_faults.so). It stands in front
 * of libc for the calls libkvor.so makes and counts only those: calls made by
 * the test itself, gtest or glibc's own internals pass straight through.
 *
 * A rule names a function and a window of its calls, counted from the last
 * kvf_reset() (1 = the next call): calls nth .. nth + times - 1 (times < 0:
 * every call from nth on) misbehave as the action says. */
#ifndef KVOR_FAULTS_H
#define KVOR_FAULTS_H

#ifdef __cplusplus
extern "C" {
#endif

enum kvf_action {
	KVF_FAIL = 1, /* fail with errno = value (close: after really closing) */
	KVF_SKIP,     /* report success without making the call */
	KVF_DELAY,    /* wait value microseconds, then make the call */
	KVF_HOLD      /* write one byte to descriptor value, wait for one byte
	                 back from it, then make the call: the test decides when */
};

/* Forgets every rule, counter and the trace of this process. */
void kvf_reset(void);
void kvf_arm(const char *fn, int nth, int times, int action, int value);
/* Calls of fn made by libkvor since the last reset. */
int kvf_calls(const char *fn);
/* Faults injected so far, summed over this process and every process forked
 * from it after the shim loaded (the count lives in shared memory). */
int kvf_injected(void);
/* Every call from libkvor since the last reset, "fn(arg) " each. */
const char *kvf_trace(void);

#ifdef __cplusplus
}
#endif

#endif
