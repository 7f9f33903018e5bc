/* The underwriting model workbook written with libxlsxwriter (Debian's
 * libxlsxwriter-dev), for comparison. It reads the cells and their styles
 * from a dump made by http_bench.py (so it writes exactly what openpyxl
 * writes), then builds and saves the workbook `runs` times in one warm
 * process and prints each run's time.
 *
 * Dump format, one record a line, fields separated by tabs:
 *   S <sheet name>
 *   C <row> <col> <kind> <style> <value>
 * rows and columns 0-based; kind s (text), n (number), b (boolean),
 * e (no value); style 0 none, 1 bold 14 pt, 2 bold 11 pt, 3 bold,
 * 4 "$#,##0"; text with \\, \t, \n and \r escaped.
 *
 *   xlsxwriter_model DUMP OUT.xlsx RUNS
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <xlsxwriter.h>

typedef struct {
  int sheet, row, col, style;
  char kind;
  double number;
  char *text;
} Cell;

static char *unescape(const char *s) {
  size_t n = strlen(s);
  char *out = malloc(n + 1), *o = out;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '\\' && i + 1 < n) {
      char c = s[++i];
      *o++ = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      *o++ = s[i];
    }
  }
  *o = '\0';
  return out;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: xlsxwriter_model DUMP OUT.xlsx RUNS\n");
    return 2;
  }
  FILE *in = fopen(argv[1], "r");
  if (!in) return 1;
  char *names[64];
  int nsheets = 0;
  size_t ncells = 0, cap = 1024;
  Cell *cells = malloc(cap * sizeof *cells);
  char *line = NULL;
  size_t len = 0;
  ssize_t got;
  while ((got = getline(&line, &len, in)) > 0) {
    if (line[got - 1] == '\n') line[--got] = '\0';
    if (line[0] == 'S') {
      if (nsheets == 64) return 1;
      names[nsheets++] = unescape(line + 2);
      continue;
    }
    Cell c = {nsheets - 1, 0, 0, 0, 'e', 0, NULL};
    char *p = line + 2;
    c.row = (int)strtol(p, &p, 10);
    c.col = (int)strtol(p + 1, &p, 10);
    c.kind = p[1];
    p += 2;
    c.style = (int)strtol(p + 1, &p, 10);
    const char *value = *p == '\t' ? p + 1 : "";
    if (c.kind == 's') c.text = unescape(value);
    else if (c.kind == 'n' || c.kind == 'b') c.number = strtod(value, NULL);
    if (ncells == cap) cells = realloc(cells, (cap *= 2) * sizeof *cells);
    cells[ncells++] = c;
  }
  fclose(in);
  int runs = atoi(argv[3]);
  for (int r = 0; r < runs; ++r) {
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    lxw_workbook *wb = workbook_new(argv[2]);
    lxw_format *styles[5] = {NULL};
    styles[1] = workbook_add_format(wb);
    format_set_bold(styles[1]);
    format_set_font_size(styles[1], 14);
    styles[2] = workbook_add_format(wb);
    format_set_bold(styles[2]);
    format_set_font_size(styles[2], 11);
    styles[3] = workbook_add_format(wb);
    format_set_bold(styles[3]);
    styles[4] = workbook_add_format(wb);
    format_set_num_format(styles[4], "$#,##0");
    lxw_worksheet *sheets[64];
    for (int s = 0; s < nsheets; ++s) sheets[s] = workbook_add_worksheet(wb, names[s]);
    for (size_t i = 0; i < ncells; ++i) {
      const Cell *c = &cells[i];
      lxw_worksheet *ws = sheets[c->sheet];
      lxw_format *f = styles[c->style];
      if (c->kind == 's') worksheet_write_string(ws, c->row, c->col, c->text, f);
      else if (c->kind == 'n') worksheet_write_number(ws, c->row, c->col, c->number, f);
      else if (c->kind == 'b') worksheet_write_boolean(ws, c->row, c->col, (int)c->number, f);
      else worksheet_write_blank(ws, c->row, c->col, f);
    }
    if (workbook_close(wb) != LXW_NO_ERROR) return 1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%.6f\n", (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
  }
  return 0;
}
