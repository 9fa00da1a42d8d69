/* The output side both limit programs share: CSV through one 1 MiB buffer
 * written with write(2), as KESTREL writes its files.  Each thread has a
 * buffer and a file of its own. */
#ifndef BENCH_CSV_OUT_H
#define BENCH_CSV_OUT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Collects CSV text in a static buffer that is written to out_fd when more room is needed; out_fd
   must be open before that, and a last flush_buffer call must send the tail. */
#define BUFFER_SIZE (1 << 20)

static _Thread_local char buffer[BUFFER_SIZE];
static _Thread_local size_t used;
static _Thread_local int out_fd = -1;

static void flush_buffer(void) {
  size_t done = 0;
  while (done < used) {
    ssize_t n = write(out_fd, buffer + done, used - done);
    if (n < 0) {
      perror("write");
      exit(1);
    }
    done += (size_t)n;
  }
  used = 0;
}

static void put(const char *text, size_t n) {
  /* Text that fits exactly leaves the buffer full and unflushed, so put_char has to check before
     it stores. */
  while (n > BUFFER_SIZE - used) {
    size_t part = BUFFER_SIZE - used;
    memcpy(buffer + used, text, part);
    used += part;
    text += part;
    n -= part;
    flush_buffer();
  }
  memcpy(buffer + used, text, n);
  used += n;
}

static void put_char(char c) {
  if (used == BUFFER_SIZE) flush_buffer();
  buffer[used++] = c;
}

static void put_quoted(const char *text, size_t n) {
  put_char('"');
  const char *q;
  while ((q = memchr(text, '"', n)) != NULL) {
    /* The count includes the quote found, so put copies it and put_char doubles it: a"b becomes
       "a""b". */
    size_t upto = (size_t)(q - text) + 1;
    put(text, upto);
    put_char('"');
    text += upto;
    n -= upto;
  }
  put(text, n);
  put_char('"');
}

#endif
