/* The yardstick of the records' figures: `stridecipher -a` written the
   straightforward way, with stdio, a byte at a time, a record at a time,
   and every pass run as it is described. bench/figures.sh checks that its
   output is the program's, byte for byte, before it times either.

   Build: cc -O2 -o yardstick bench/yardstick.c */
#include <limits.h>
#include <stdio.h>
#include <string.h>

enum { kLineMax = 10000, kArea = 100 };

static int isWhite(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* Reads a number as scanf's "%d" would, a value past the int range held at
   its bound; 0 where there are no digits. */
static long readStride(void) {
  int c = getchar();
  int negative = c == '-';
  long value = 0;
  if (c == '-' || c == '+') c = getchar();
  while (c >= '0' && c <= '9') {
    if (value <= (long)INT_MAX + 1) value = value * 10 + (c - '0');
    c = getchar();
  }
  if (c != EOF) ungetc(c, stdin);
  if (negative) return value > (long)INT_MAX + 1 ? INT_MIN : -value;
  return value > INT_MAX ? INT_MAX : value;
}

/* Reads the bytes of a line before its newline, at most kLineMax, and
   consumes the newline, also right after kLineMax bytes; returns how many
   it stored. */
static size_t readLine(char *line) {
  size_t size = 0;
  int c;
  while (size < kLineMax && (c = getchar()) != EOF && c != '\n')
    line[size++] = (char)c;
  if (size == kLineMax && (c = getchar()) != EOF && c != '\n') ungetc(c, stdin);
  return size;
}

int main(void) {
  static char line[kLineMax], text[kLineMax + 1], area[kArea];
  for (;;) {
    int c;
    do c = getchar();
    while (isWhite(c));
    if (c == EOF) break;
    ungetc(c, stdin);
    const long stride = readStride();
    (void)getchar(); /* the byte after the number */
    const size_t size = readLine(line);
    /* The text ends at a zero byte; its spaces go. */
    size_t length = 0;
    for (size_t i = 0; i < size && line[i] != '\0'; ++i)
      if (line[i] != ' ') text[length++] = line[i];
    fwrite(text, 1, length, stdout);
    putchar('\n');
    /* Pass p writes positions 0, stride + p, 2(stride + p), ... below the
       length, each with the next character; past the text's end, a zero
       byte. Once the passes have taken the whole text, each further pass
       only writes position 0 with a zero, so they stop there. */
    memset(area, 0, sizeof area);
    long next = 0;
    for (long pass = 0; pass < stride && length > 0 && next <= (long)length;
         ++pass) {
      for (long pos = 0; pos < (long)length; pos += stride + pass) {
        const char taken = next < (long)length ? text[next] : '\0';
        if (pos < kArea) area[pos] = taken;
        ++next;
      }
    }
    fwrite(area, 1, sizeof area, stdout);
  }
  return 0;
}
