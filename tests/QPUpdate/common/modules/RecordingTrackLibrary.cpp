// A stand-in for the usage-tracking library: TrackCustomData appends its
// texts to the file named by $QP_TRACK_RECORD, one line per call:
//   a \t b \t c \t data
// and leaves "taken" in the caller's buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) void TrackCustomData(const char* a, const char* b, const char* c,
                                                                        char** data) {
  const char* file = std::getenv("QP_TRACK_RECORD");
  if (!file) return;
  if (FILE* out = std::fopen(file, "ab")) {
    std::fprintf(out, "%s\t%s\t%s\t%s\n", a, b, c, *data);
    std::fclose(out);
  }
  std::strcpy(*data, "taken");
}
