/* Force-included (-include) into the serial library's sources for the fuzz
 * builds: every call of the clock, of a wait and of the device goes to the
 * virtual line of serial_model.cpp instead of the system, so the library's
 * waits and time-outs cost no real time and every reply, delay, hang-up and
 * short write comes from the fuzz input. The system headers are read first,
 * with their own names; the macros below then rename only the library's
 * calls. */
#ifndef QX5_FUZZ_VIRTUAL_OS_H
#define QX5_FUZZ_VIRTUAL_OS_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

int vos_open(const char* path, int flags, ...);
int vos_openat(int dirfd, const char* path, int flags, ...);
int vos_close(int fd);
ssize_t vos_read(int fd, void* buffer, size_t count);
ssize_t vos_write(int fd, const void* data, size_t count);
int vos_poll(struct pollfd* fds, nfds_t count, int timeoutMs);
int vos_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout,
              const sigset_t* mask);
int vos_select(int count, fd_set* readable, fd_set* writable, fd_set* failed,
               struct timeval* timeout);
int vos_ioctl(int fd, unsigned long request, ...);
int vos_fcntl(int fd, int command, ...);
int vos_flock(int fd, int operation);
int vos_isatty(int fd);
int vos_fstat(int fd, struct stat* st);
int vos_tcgetattr(int fd, struct termios* settings);
int vos_tcsetattr(int fd, int when, const struct termios* settings);
int vos_tcflush(int fd, int queue);
int vos_tcdrain(int fd);
int vos_tcsendbreak(int fd, int duration);
int vos_cfsetispeed(struct termios* settings, speed_t speed);
int vos_cfsetospeed(struct termios* settings, speed_t speed);
int vos_cfsetspeed(struct termios* settings, speed_t speed);
int vos_usleep(useconds_t microseconds);
unsigned vos_sleep(unsigned seconds);
int vos_nanosleep(const struct timespec* request, struct timespec* left);
int vos_clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                        struct timespec* left);
int vos_clock_gettime(clockid_t clock, struct timespec* now);
int vos_gettimeofday(struct timeval* now, void* zone);
time_t vos_time(time_t* now);
DIR* vos_opendir(const char* path);
struct dirent* vos_readdir(DIR* dir);
int vos_closedir(DIR* dir);
int vos_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int vos_puts(const char* text);
int vos_fputs(const char* text, FILE* stream);
int vos_putchar(int c);
int vos_fflush(FILE* stream);
void vos_perror(const char* text);

#ifdef __cplusplus
}
#endif

#define open vos_open
#define openat vos_openat
#define close vos_close
#define read vos_read
#define write vos_write
#define poll vos_poll
#define ppoll vos_ppoll
#define select vos_select
#define ioctl vos_ioctl
#define fcntl vos_fcntl
#define flock vos_flock
#define isatty vos_isatty
#define fstat vos_fstat
#define tcgetattr vos_tcgetattr
#define tcsetattr vos_tcsetattr
#define tcflush vos_tcflush
#define tcdrain vos_tcdrain
#define tcsendbreak vos_tcsendbreak
#define cfsetispeed vos_cfsetispeed
#define cfsetospeed vos_cfsetospeed
#define cfsetspeed vos_cfsetspeed
#define usleep vos_usleep
#define sleep vos_sleep
#define nanosleep vos_nanosleep
#define clock_nanosleep vos_clock_nanosleep
#define clock_gettime vos_clock_gettime
#define gettimeofday vos_gettimeofday
#define time(t) vos_time(t)
#define opendir vos_opendir
#define readdir vos_readdir
#define closedir vos_closedir
#define printf vos_printf
#define puts vos_puts
#define fputs vos_fputs
#define putchar vos_putchar
#define fflush vos_fflush
#define perror vos_perror

#endif
