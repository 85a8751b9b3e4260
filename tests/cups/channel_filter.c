/* A filter for the private spooler's tests: asks the queue's backend on the side channel what a
 * printer driver asks (connected, bidi, state, device ID, an SNMP value, drain), copies the job
 * to its output, sends the printer a status query and reads the answer from the back channel.
 * What it got goes to RESULTS_DIR/JOBID.txt, one "NAME STATUS VALUE" line a request (STATUS is
 * the side channel's status number, VALUE the answer with bytes outside printable ASCII as
 * \ooo). Built by scripts/test-cups against libcups:
 *   cc -DRESULTS_DIR='"/some/folder"' -DQUERY='"@STATUS QUERY\r\n"' channel_filter.c -lcups */
#include <cups/sidechannel.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static FILE *results;

static void show(const char *name, int status, const char *data, int len) {
  fprintf(results, "%s %d ", name, status);
  for (int i = 0; i < len; ++i) {
    unsigned char c = (unsigned char)data[i];
    if (c >= 0x20 && c < 0x7f && c != '\\')
      fputc(c, results);
    else
      fprintf(results, "\\%03o", c);
  }
  fputc('\n', results);
  fflush(results);
}

/* A request whose answer is a number in one byte (connected, bidi, state), shown as decimal. */
static void ask_byte(const char *name, cups_sc_command_t command) {
  char data[8];
  int len = sizeof data;
  cups_sc_status_t st = cupsSideChannelDoRequest(command, data, &len, 10.0);
  char text[16] = "";
  if (st == CUPS_SC_STATUS_OK && len == 1) snprintf(text, sizeof text, "%d", (unsigned char)data[0]);
  show(name, st, text, (int)strlen(text));
}

static void walk_one(const char *oid, const char *data, int len, void *context) {
  char line[256];
  snprintf(line, sizeof line, "walk %s", oid);
  show(line, CUPS_SC_STATUS_OK, data, len);
  ++*(int *)context;
}

int main(int argc, char **argv) {
  if (argc < 6) return 1;
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.txt", RESULTS_DIR, argv[1]);
  results = fopen(path, "w");
  if (results == NULL) return 1;

  ask_byte("connected-at-start", CUPS_SC_CMD_GET_CONNECTED);
  ask_byte("bidi", CUPS_SC_CMD_GET_BIDI);
  ask_byte("state", CUPS_SC_CMD_GET_STATE);
  char data[2048];
  int len = sizeof data;
  cups_sc_status_t st = cupsSideChannelDoRequest(CUPS_SC_CMD_GET_DEVICE_ID, data, &len, 10.0);
  show("device-id", st, data, st == CUPS_SC_STATUS_OK ? len : 0);
  len = sizeof data;
  st = cupsSideChannelSNMPGet("1.3.6.1.2.1.1.5.0", data, &len, 10.0); /* sysName */
  show("snmp-get", st, data, st == CUPS_SC_STATUS_OK ? len : 0);
  int walked = 0;
  st = cupsSideChannelSNMPWalk("1.3.6.1.2.1.43.11.1.1.6", 10.0, walk_one, &walked); /* supply names */
  fprintf(results, "walk-end %d %d\n", st, walked);

  /* The document, then the status query; the drain sends both to the printer. */
  FILE *in = argc > 6 ? fopen(argv[6], "rb") : stdin;
  size_t n;
  char buf[8192];
  while (in != NULL && (n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, stdout);
  fputs(QUERY, stdout);
  fflush(stdout);
  len = 0;
  st = cupsSideChannelDoRequest(CUPS_SC_CMD_DRAIN_OUTPUT, data, &len, 30.0);
  show("drain", st, "", 0);
  ask_byte("connected", CUPS_SC_CMD_GET_CONNECTED);

  /* The printer's answer to the query: read until the form feed that ends it, or 10 s. */
  int got = 0;
  while (got < (int)sizeof data && memchr(data, '\f', (size_t)got) == NULL) {
    ssize_t r = cupsBackChannelRead(data + got, sizeof data - (size_t)got, 10.0);
    if (r <= 0) break;
    got += (int)r;
  }
  show("back-channel", got > 0 ? CUPS_SC_STATUS_OK : CUPS_SC_STATUS_TIMEOUT, data, got);
  fclose(results);
  return 0;
}
