/* Preloaded into a program (LD_PRELOAD), kills it with SIGKILL at a chosen
 * file-changing call on one name: the calls of the C library that create,
 * rename, link, unlink, truncate or change the mode or attributes of a file
 * whose folder is VLTEST_KILL_FOLDER and whose name is VLTEST_KILL_NAME (or
 * ".<name>.copy-...", a copy on its way to that name), counted from 1.
 *   VLTEST_KILL_PROGRAM  the file name of the program it acts in; any other
 *                        program it is loaded into goes on untouched
 *   VLTEST_KILL_AT       the number of the call: the process dies before it
 *                        (0 or unset: never)
 *   VLTEST_KILL_AFTER    "1": the process dies right after that call instead
 *   VLTEST_KILL_TRACE    a file that gets one line per counted call:
 *                        "<number> <call> <path>"
 * Calls on a descriptor (fchmod, ftruncate, fsetxattr) count by the name the
 * descriptor has. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

/* 0: not yet read, 1: acting, 2: not this program. */
static int g_state;
static const char* g_folder;
static const char* g_name;
/* Calls are numbered from 1, so the 0 that an unset or non-numeric value gives never matches. */
static long g_at;
static int g_after;
static const char* g_trace;
/* Kept per process: a program started by exec begins at 1 again, while a forked child goes on from
   the parent's number at the fork. */
static long g_count;

/* Runs on the first intercepted call that needs the settings, not at load; once g_state is 1 or 2
   the environment is not read again. */
static void ReadSettings(void) {
  if (__atomic_load_n(&g_state, __ATOMIC_ACQUIRE) != 0) return;
  int state = 2;
  const char* program = getenv("VLTEST_KILL_PROGRAM");
  char exe[PATH_MAX];
  /* The link names the file really running, so a start through a symlink is compared by its
     target's name and a script by its interpreter's. readlink adds no NUL, hence the byte held
     back. */
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (program != NULL && n > 0) {
    exe[n] = '\0';
    const char* base = strrchr(exe, '/');
    base = base != NULL ? base + 1 : exe;
    g_folder = getenv("VLTEST_KILL_FOLDER");
    g_name = getenv("VLTEST_KILL_NAME");
    const char* at = getenv("VLTEST_KILL_AT");
    const char* after = getenv("VLTEST_KILL_AFTER");
    g_at = at != NULL ? strtol(at, NULL, 10) : 0;
    g_after = after != NULL && strcmp(after, "1") == 0;
    g_trace = getenv("VLTEST_KILL_TRACE");
    /* Watched measures and compares both strings, so state 1 must imply that neither is NULL. */
    if (strcmp(base, program) == 0 && g_folder != NULL && g_name != NULL) state = 1;
  }
  /* The release store publishes the settings with the state: a thread whose acquire load sees a
     non-zero state sees them too. */
  __atomic_store_n(&g_state, state, __ATOMIC_RELEASE);
}

/* The path `path` names relative to the folder descriptor `dirfd`. */
static void Resolve(int dirfd, const char* path, char* out, size_t size) {
  /* A path that cannot be resolved stays empty; it has no slash, so Watched answers 0 and the call
     goes uncounted. */
  out[0] = '\0';
  if (path == NULL) return;
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) return;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t n = readlink(link, base, sizeof base - 1);
    if (n <= 0) return;
    base[n] = '\0';
  }
  /* An empty path, as AT_EMPTY_PATH permits, means the descriptor's own file, so no slash may be
     added. */
  if (path[0] == '\0') {
    snprintf(out, size, "%s", base);
  } else {
    snprintf(out, size, "%s/%s", base, path);
  }
}

/* Compares spelling only: Resolve joins paths without normalising them, so VLTEST_KILL_FOLDER has
   to be written as the program writes it, without a trailing slash. */
static int Watched(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == NULL) return 0;
  const size_t folder = strlen(g_folder);
  /* The last slash must stand right after the folder. With "/d/app" (6 characters), "/d/app/x" has
     it at 6 and passes; "/d/app/sub/x" has it at 10 and does not. */
  if ((size_t)(slash - path) != folder || strncmp(path, g_folder, folder) != 0) return 0;
  const char* name = slash + 1;
  if (strcmp(name, g_name) == 0) return 1;
  const size_t length = strlen(g_name);
  /* With the name "prog" this accepts ".prog.copy-1". The order matters: only after the name has
     matched is it known that the text reaches as far as the offset of the last comparison. */
  return name[0] == '.' && strncmp(name + 1, g_name, length) == 0 && strncmp(name + 1 + length, ".copy-", 6) == 0;
}

static void Trace(long number, const char* call, const char* path) {
  if (g_trace == NULL) return;
  char line[PATH_MAX + 64];
  const int n = snprintf(line, sizeof line, "%ld %s %s\n", number, call, path);
  /* The raw system call goes round this library's own openat, which would otherwise count the
     trace file if it matched. O_APPEND and a single write keep lines of several processes from
     overwriting one another. */
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, g_trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (n > 0 && write(fd, line, (size_t)n) < 0) {
    /* nothing to do */
  }
  close(fd);
}

/* SIGKILL cannot be caught: no exit handlers run and no stdio buffers are flushed, so the files
   stay as the calls so far left them. */
static void Die(void) { syscall(SYS_kill, getpid(), SIGKILL); }

/* The number of the call when it is counted (0: not counted); dies before
 * it when that is asked. */
static long Before(const char* call, int dirfd1, const char* path1, int dirfd2, const char* path2) {
  ReadSettings();
  if (g_state != 1) return 0;
  char one[PATH_MAX + 8], two[PATH_MAX + 8];
  Resolve(dirfd1, path1, one, sizeof one);
  Resolve(dirfd2, path2, two, sizeof two);
  /* A call counts once even when both of its names match. Renaming "/d/.prog.copy-1" to "/d/prog"
     takes one number, and the trace shows the source. */
  const char* hit = Watched(one) ? one : (path2 != NULL && Watched(two)) ? two : NULL;
  if (hit == NULL) return 0;
  /* The atomic step gives concurrent calls different numbers, so just one of them can equal g_at. */
  const long number = __atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST);
  Trace(number, call, hit);
  /* The trace line is already written here, so it includes the call the process dies at, even
     though that call is never carried out. */
  if (number == g_at && !g_after) Die();
  return number;
}

/* Asks /proc for the descriptor's present name and passes that absolute path to Before. A
   descriptor without a readable link goes uncounted. */
static long BeforeFd(const char* call, int fd) {
  ReadSettings();
  if (g_state != 1) return 0;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return Before(call, AT_FDCWD, path, AT_FDCWD, NULL);
}

static void After(long number) {
  /* The test for 0 is needed: uncounted calls carry 0, which is also g_at when VLTEST_KILL_AT is
     unset, so VLTEST_KILL_AFTER alone would otherwise kill at the first of them. */
  if (number != 0 && number == g_at && g_after) Die();
}

/* RTLD_NEXT finds the definition behind this library's own; a plain call by name would come back
   to the wrapper and recurse. */
#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

/* The pattern of all wrappers: number the call, carry it out, perhaps die, return the result.
   Numbers are given before the outcome is known, so failing calls count too. When After does not
   kill, it makes no call that could change errno. */
int rename(const char* from, const char* to) {
  const long number = Before("rename", AT_FDCWD, from, AT_FDCWD, to);
  const int r = REAL("rename", int (*)(const char*, const char*))(from, to);
  After(number);
  return r;
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  const long number = Before("renameat", fromfd, from, tofd, to);
  const int r = REAL("renameat", int (*)(int, const char*, int, const char*))(fromfd, from, tofd, to);
  After(number);
  return r;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  const long number = Before("renameat2", fromfd, from, tofd, to);
  const int r =
      REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned int))(fromfd, from, tofd, to, flags);
  After(number);
  return r;
}

int link(const char* from, const char* to) {
  const long number = Before("link", AT_FDCWD, from, AT_FDCWD, to);
  const int r = REAL("link", int (*)(const char*, const char*))(from, to);
  After(number);
  return r;
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  const long number = Before("linkat", fromfd, from, tofd, to);
  /* A file opened unnamed with O_TMPFILE is first counted here, by the name it is given. */
  const int r = REAL("linkat", int (*)(int, const char*, int, const char*, int))(fromfd, from, tofd, to, flags);
  After(number);
  return r;
}

int unlink(const char* path) {
  const long number = Before("unlink", AT_FDCWD, path, AT_FDCWD, NULL);
  const int r = REAL("unlink", int (*)(const char*))(path);
  After(number);
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  const long number = Before("unlinkat", dirfd, path, AT_FDCWD, NULL);
  const int r = REAL("unlinkat", int (*)(int, const char*, int))(dirfd, path, flags);
  After(number);
  return r;
}

int remove(const char* path) {
  const long number = Before("remove", AT_FDCWD, path, AT_FDCWD, NULL);
  const int r = REAL("remove", int (*)(const char*))(path);
  After(number);
  return r;
}

int chmod(const char* path, mode_t mode) {
  const long number = Before("chmod", AT_FDCWD, path, AT_FDCWD, NULL);
  const int r = REAL("chmod", int (*)(const char*, mode_t))(path, mode);
  After(number);
  return r;
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  const long number = Before("fchmodat", dirfd, path, AT_FDCWD, NULL);
  const int r = REAL("fchmodat", int (*)(int, const char*, mode_t, int))(dirfd, path, mode, flags);
  After(number);
  return r;
}

int fchmod(int fd, mode_t mode) {
  const long number = BeforeFd("fchmod", fd);
  const int r = REAL("fchmod", int (*)(int, mode_t))(fd, mode);
  After(number);
  return r;
}

int truncate(const char* path, off_t length) {
  const long number = Before("truncate", AT_FDCWD, path, AT_FDCWD, NULL);
  const int r = REAL("truncate", int (*)(const char*, off_t))(path, length);
  After(number);
  return r;
}

int ftruncate(int fd, off_t length) {
  const long number = BeforeFd("ftruncate", fd);
  const int r = REAL("ftruncate", int (*)(int, off_t))(fd, length);
  After(number);
  return r;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  const long number = BeforeFd("fsetxattr", fd);
  const int r = REAL("fsetxattr", int (*)(int, const char*, const void*, size_t, int))(fd, name, value, size, flags);
  After(number);
  return r;
}

/* Removing an attribute that is absent takes a number as well, so a run's numbering includes such
   failed attempts. */
int fremovexattr(int fd, const char* name) {
  const long number = BeforeFd("fremovexattr", fd);
  const int r = REAL("fremovexattr", int (*)(int, const char*))(fd, name);
  After(number);
  return r;
}

/* The mode argument exists only when a file may be created; reading it otherwise would be
   undefined. __O_TMPFILE is the bare flag bit, since O_TMPFILE also contains O_DIRECTORY and would
   match plain folder opens. */
static int OpenMode(int flags, va_list args) { return (flags & (O_CREAT | __O_TMPFILE)) != 0 ? va_arg(args, int) : 0; }

/* Plain opens for reading or writing change nothing yet and take no number. O_CREAT counts even if
   the file already exists. */
static int Changes(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0; }

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = OpenMode(flags, args);
  va_end(args);
  const long number = Changes(flags) ? Before("open", AT_FDCWD, path, AT_FDCWD, NULL) : 0;
  /* The mode is always passed on; without a creating flag it is 0 and ignored. */
  const int r = REAL("open", int (*)(const char*, int, ...))(path, flags, mode);
  After(number);
  return r;
}

/* Programs built for 64-bit file offsets may call this name instead of open, so it needs its own
   wrapper; both draw on the same count. */
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = OpenMode(flags, args);
  va_end(args);
  const long number = Changes(flags) ? Before("open64", AT_FDCWD, path, AT_FDCWD, NULL) : 0;
  const int r = REAL("open64", int (*)(const char*, int, ...))(path, flags, mode);
  After(number);
  return r;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = OpenMode(flags, args);
  va_end(args);
  /* An uncounted open keeps 0, which After ignores, and does not even read the settings. */
  const long number = Changes(flags) ? Before("openat", dirfd, path, AT_FDCWD, NULL) : 0;
  const int r = REAL("openat", int (*)(int, const char*, int, ...))(dirfd, path, flags, mode);
  After(number);
  return r;
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = OpenMode(flags, args);
  va_end(args);
  /* The folder descriptor matters for relative paths only: Resolve puts its folder in front of
     them, while an absolute path is taken as it is. */
  const long number = Changes(flags) ? Before("openat64", dirfd, path, AT_FDCWD, NULL) : 0;
  const int r = REAL("openat64", int (*)(int, const char*, int, ...))(dirfd, path, flags, mode);
  After(number);
  return r;
}
