/* A small C library for the native-thread tests: its own threads allocate and
   hold memory, it starts threads with attributes the system refuses, and it
   forks from C while its threads allocate. Built by the tests with cc. */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_HOLDERS 64

static pthread_barrier_t held;
static size_t hold_bytes;
static pthread_mutex_t hold_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t hold_changed = PTHREAD_COND_INITIALIZER;
static int holding, released;

static void sleep_ms(unsigned ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static void* holder(void* unused) {
  (void)unused;
  char* block = malloc(hold_bytes);
  if (block != NULL) memset(block, 1, hold_bytes);
  pthread_barrier_wait(&held); /* every block is alive together */
  pthread_mutex_lock(&hold_lock);
  ++holding;
  pthread_cond_broadcast(&hold_changed);
  while (!released) pthread_cond_wait(&hold_changed, &hold_lock);
  pthread_mutex_unlock(&hold_lock);
  return block;
}

/* `count` threads each allocate `bytes` and hold them until another thread
   calls release_holders(); the blocks are freed after all threads ended.
   Returns 0 on success. */
int hold_on_threads(int count, size_t bytes) {
  pthread_t threads[MAX_HOLDERS];
  void* blocks[MAX_HOLDERS];
  if (count < 1 || count > MAX_HOLDERS) return -1;
  hold_bytes = bytes;
  pthread_barrier_init(&held, NULL, (unsigned)count);
  for (int i = 0; i < count; ++i) {
    if (pthread_create(&threads[i], NULL, holder, NULL) != 0) return -2;
  }
  for (int i = 0; i < count; ++i) pthread_join(threads[i], &blocks[i]);
  for (int i = 0; i < count; ++i) free(blocks[i]);
  pthread_barrier_destroy(&held);
  return 0;
}

/* Returns once `count` holders hold their blocks together. */
void wait_for_holders(int count) {
  pthread_mutex_lock(&hold_lock);
  while (holding < count) pthread_cond_wait(&hold_changed, &hold_lock);
  pthread_mutex_unlock(&hold_lock);
}

void release_holders(void) {
  pthread_mutex_lock(&hold_lock);
  released = 1;
  pthread_cond_broadcast(&hold_changed);
  pthread_mutex_unlock(&hold_lock);
}

static atomic_int refused_thread_ran;

static void* note_run(void* unused) {
  (void)unused;
  atomic_store(&refused_thread_ran, 1);
  return NULL;
}

/* Asks `times` times for a thread whose stack cannot be mapped. Returns the
   last error number (0 if a thread was started). */
int create_refused(int times) {
  int result = 0;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, (size_t)1 << 46); /* 64 TiB */
  for (int i = 0; i < times; ++i) {
    pthread_t thread;
    result = pthread_create(&thread, &attributes, note_run, NULL);
    if (result == 0) {
      pthread_join(thread, NULL);
      break;
    }
  }
  pthread_attr_destroy(&attributes);
  return result;
}

int refused_thread_started(void) { return atomic_load(&refused_thread_ran); }

size_t bytes_in_use(void) { return mallinfo2().uordblks; }

/* Threads that end through pthread_exit and through cancellation. */
static void* exits_early(void* unused) {
  (void)unused;
  void* block = malloc(2 << 20);
  free(block);
  pthread_exit((void*)7);
  return NULL;
}

static void* waits_for_cancel(void* unused) {
  (void)unused;
  for (;;) sleep_ms(10);
  return NULL;
}

/* Returns 0 when both threads ended as asked. */
int exit_and_cancel(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    pthread_t a, b;
    void* result = NULL;
    if (pthread_create(&a, NULL, exits_early, NULL) != 0) return -1;
    pthread_join(a, &result);
    if (result != (void*)7) return -2;
    if (pthread_create(&b, NULL, waits_for_cancel, NULL) != 0) return -3;
    pthread_cancel(b);
    pthread_join(b, &result);
    if (result != PTHREAD_CANCELED) return -4;
  }
  return 0;
}

/* Threads that end in every way: for each of returning (joined),
   pthread_exit, cancellation and returning detached, `count` threads alive
   together (so each with a handle of its own) that then end so. Returns 0
   when every thread has run to its end (the detached ones may still be on
   their way out of their kernel threads). */
#define MAX_ENDING 256
enum { END_RETURN, END_EXIT, END_CANCEL, END_DETACHED, END_WAYS };
static pthread_barrier_t all_started;
static atomic_int detached_ended;

static void* ends(void* way) {
  pthread_barrier_wait(&all_started);
  switch ((intptr_t)way) {
    case END_EXIT: pthread_exit(NULL);
    case END_CANCEL:
      for (;;) sleep_ms(10); /* nanosleep is a cancellation point */
    case END_DETACHED: atomic_fetch_add(&detached_ended, 1); return NULL;
    default: return NULL;
  }
}

int end_threads(int count) {
  pthread_t threads[MAX_ENDING];
  if (count < 1 || count > MAX_ENDING) return -1;
  for (intptr_t way = 0; way < END_WAYS; ++way) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (way == END_DETACHED) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    atomic_store(&detached_ended, 0);
    pthread_barrier_init(&all_started, NULL, (unsigned)count + 1);
    for (int i = 0; i < count; ++i) {
      if (pthread_create(&threads[i], &attributes, ends, (void*)way) != 0) return -2;
    }
    pthread_attr_destroy(&attributes);
    pthread_barrier_wait(&all_started);
    for (int i = 0; way == END_CANCEL && i < count; ++i) pthread_cancel(threads[i]);
    for (int i = 0; way != END_DETACHED && i < count; ++i) pthread_join(threads[i], NULL);
    while (atomic_load(&detached_ended) < (way == END_DETACHED ? count : 0)) sleep_ms(1);
    pthread_barrier_destroy(&all_started);
  }
  return 0;
}

/* One thread that waits until stop_keeper(); started after end_threads, it
   likely gets the handle of a thread that ended. */
static pthread_t keeper;
static atomic_int stop_keeping;

static void* keep(void* unused) {
  (void)unused;
  while (!atomic_load(&stop_keeping)) sleep_ms(5);
  return NULL;
}

int start_keeper(void) {
  atomic_store(&stop_keeping, 0);
  return pthread_create(&keeper, NULL, keep, NULL);
}

void stop_keeper(void) {
  atomic_store(&stop_keeping, 1);
  pthread_join(keeper, NULL);
}

/* Busy threads for the fork test: they allocate sampled blocks and start
   short threads without pause until told to stop. */
static atomic_int stop_busy;

static void* short_thread(void* arg) {
  free(malloc(3 << 20));
  return arg;
}

static void* busy(void* unused) {
  (void)unused;
  while (!atomic_load(&stop_busy)) {
    void* block = malloc(2 << 20);
    free(block);
    pthread_t t;
    if (pthread_create(&t, NULL, short_thread, NULL) == 0) pthread_join(t, NULL);
  }
  return NULL;
}

/* The child of a fork from C: allocates, starts a thread and exits. */
static void child_work(void) {
  for (int i = 0; i < 8; ++i) {
    char* block = malloc(4 << 20);
    if (block == NULL) _exit(3);
    memset(block, 2, 4 << 20);
    free(block);
  }
  pthread_t t;
  if (pthread_create(&t, NULL, short_thread, NULL) != 0) _exit(4);
  pthread_join(t, NULL);
  exit(0);
}

/* Forks `forks` times while `busy_threads` threads allocate. Returns the
   number of children that exited with status 0 within 10 s each; a child
   that hangs is killed. */
int fork_while_allocating(int forks, int busy_threads) {
  pthread_t threads[MAX_HOLDERS];
  if (busy_threads > MAX_HOLDERS) return -1;
  atomic_store(&stop_busy, 0);
  for (int i = 0; i < busy_threads; ++i) pthread_create(&threads[i], NULL, busy, NULL);
  int good = 0;
  for (int i = 0; i < forks; ++i) {
    sleep_ms(5);
    pid_t child = fork();
    if (child == 0) child_work();
    if (child < 0) break;
    int status = 0;
    int waited = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (++waited > 1000) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        break;
      }
      sleep_ms(10);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++good;
  }
  atomic_store(&stop_busy, 1);
  for (int i = 0; i < busy_threads; ++i) pthread_join(threads[i], NULL);
  return good;
}
