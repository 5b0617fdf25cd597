/* Preloaded into a host of the plug-in (LD_PRELOAD): holds a download's
 * worker after its done call went out, as the plug-in asks a host that
 * defines VLNativeDownloadDoneHold.
 *   VLTEST_HOLD_AFTER_DONE_MS  how long the worker is held (unset: not held);
 *                              the worker's cancel (the plug-in's unload)
 *                              ends the hold at once
 *   VLTEST_HOLD_TRACE          a file that gets one line per hold when it
 *                              ends: "held" when it lasted its whole time,
 *                              "cancelled" when the cancel ended it */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long ElapsedMs(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start->tv_sec) * 1000L + (now.tv_nsec - start->tv_nsec) / 1000000L;
}

__attribute__((visibility("default"))) void VLNativeDownloadDoneHold(int (*cancelled)(void*), void* worker) {
  const char* text = getenv("VLTEST_HOLD_AFTER_DONE_MS");
  if (text == NULL || *text == '\0') return;
  const long ms = strtol(text, NULL, 10);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const struct timespec step = {0, 2000000};
  int wasCancelled = 0;
  while (ElapsedMs(&start) < ms) {
    if (cancelled(worker)) {
      wasCancelled = 1;
      break;
    }
    nanosleep(&step, NULL);
  }
  const char* trace = getenv("VLTEST_HOLD_TRACE");
  if (trace != NULL) {
    FILE* file = fopen(trace, "a");
    if (file != NULL) {
      fputs(wasCancelled ? "cancelled\n" : "held\n", file);
      fclose(file);
    }
  }
}
