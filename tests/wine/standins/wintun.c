/* wintun.c: a stand-in wintun.dll for the checks under Wine, which has no
 * Wintun driver. Test only: it never goes into a release. It exports the
 * functions of Wintun's documented interface over two in-memory rings, and
 * answers every ICMP echo request written into the adapter with the reply,
 * put into the receive ring, so that a ping through the tunnel comes back
 * through the program's whole read and write path.
 *
 * What it checks as Wintun would: a ring capacity that is a power of two
 * between 128 KiB and 64 MiB, packets of at most 0xFFFF bytes, and the
 * order of calls (a packet released or sent must be the one handed out).
 * With KESTRUNE_STANDIN_OVERFLOW_EVERY=n, every n-th WintunAllocateSendPacket
 * answers ERROR_BUFFER_OVERFLOW, as a full ring does.
 * Every call is appended as one line to the file named by the environment
 * variable KESTRUNE_STANDIN_LOG, if set. The adapter's LUID and GUID go to
 * HKCU\Software\Kestrune standins, where the stand-in iphlpapi.dll reads them,
 * and the adapter's TCP/IP key is made as Windows makes it. */
#include <winsock2.h>
#include <windows.h>
#include <ifdef.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MIN_RING 0x20000u
#define MAX_RING 0x4000000u
#define MAX_PACKET 0xFFFFu
#define QUEUE 256 /* packets waiting in each direction; more are dropped */
#define STANDIN_LUID 0x0035000123000000ull /* IF_TYPE_PROP_VIRTUAL (53), index 0x123 */

typedef void(CALLBACK *logger_fn)(int level, DWORD64 timestamp, const WCHAR *message);

typedef struct {
  DWORD size;
  BYTE data[MAX_PACKET];
} packet;

typedef struct {
  GUID guid;
  WCHAR name[128];
} adapter;

typedef struct {
  adapter *a;
  CRITICAL_SECTION mu;
  HANDLE readEvent; /* manual reset: set while the receive ring holds packets */
  packet *rx[QUEUE];
  int rxHead, rxCount;
  packet *handedOut; /* the received packet not yet released */
  packet *allocated; /* the send packet not yet sent */
  unsigned long allocations;
  int ended;
} session;

static logger_fn logger;

static void note(const char *fmt, ...) {
  char path[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("KESTRUNE_STANDIN_LOG", path, sizeof path);
  if (n == 0 || n >= sizeof path) return;
  FILE *f = fopen(path, "ab");
  if (f == NULL) return;
  va_list ap;
  va_start(ap, fmt);
  fputs("wintun ", f);
  vfprintf(f, fmt, ap);
  fputc('\n', f);
  va_end(ap);
  fclose(f);
}

static unsigned long overflowEvery(void) {
  char text[32];
  DWORD n = GetEnvironmentVariableA("KESTRUNE_STANDIN_OVERFLOW_EVERY", text, sizeof text);
  return n == 0 || n >= sizeof text ? 0 : strtoul(text, NULL, 10);
}

static void guidText(const GUID *g, char *out, size_t size) {
  snprintf(out, size, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (unsigned long)g->Data1,
           g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4],
           g->Data4[5], g->Data4[6], g->Data4[7]);
}

/* What the stand-in iphlpapi.dll needs to know of the adapter, and the key
 * Windows' TCP/IP gives every interface. */
static void publish(const GUID *g) {
  char text[64], key[160];
  unsigned long long luid = STANDIN_LUID;
  HKEY h;
  guidText(g, text, sizeof text);
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Kestrune standins", 0, NULL, 0, KEY_SET_VALUE,
                      NULL, &h, NULL) == ERROR_SUCCESS) {
    RegSetValueExA(h, "AdapterGuid", 0, REG_SZ, (const BYTE *)text, (DWORD)strlen(text) + 1);
    RegSetValueExA(h, "AdapterLuid", 0, REG_QWORD, (const BYTE *)&luid, sizeof luid);
    RegCloseKey(h);
  }
  snprintf(key, sizeof key,
           "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{%s}", text);
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, NULL, 0, KEY_SET_VALUE, NULL, &h, NULL) ==
      ERROR_SUCCESS)
    RegCloseKey(h);
}

__declspec(dllexport) adapter *WINAPI WintunCreateAdapter(const WCHAR *name, const WCHAR *type,
                                                          const GUID *requested) {
  adapter *a;
  char text[64] = "none";
  if (name == NULL || type == NULL || wcslen(name) >= 128) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  a = calloc(1, sizeof *a);
  if (requested != NULL) a->guid = *requested;
  wcscpy(a->name, name);
  if (requested != NULL) guidText(requested, text, sizeof text);
  note("WintunCreateAdapter name=%ls type=%ls guid=%s", name, type, text);
  publish(&a->guid);
  if (logger != NULL) logger(0, 0, L"stand-in adapter created");
  return a;
}

__declspec(dllexport) adapter *WINAPI WintunOpenAdapter(const WCHAR *name) {
  (void)name;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return NULL;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(adapter *a) {
  note("WintunCloseAdapter");
  free(a);
}

__declspec(dllexport) BOOL WINAPI WintunDeleteDriver(void) { return TRUE; }

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(adapter *a, NET_LUID *luid) {
  (void)a;
  luid->Value = STANDIN_LUID;
  note("WintunGetAdapterLUID");
}

__declspec(dllexport) DWORD WINAPI WintunGetRunningDriverVersion(void) { return 0x000e0000; }

__declspec(dllexport) void WINAPI WintunSetLogger(logger_fn fn) { logger = fn; }

__declspec(dllexport) session *WINAPI WintunStartSession(adapter *a, DWORD capacity) {
  session *s;
  if (a == NULL || capacity < MIN_RING || capacity > MAX_RING || (capacity & (capacity - 1))) {
    note("WintunStartSession capacity=%lu refused", (unsigned long)capacity);
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  s = calloc(1, sizeof *s);
  s->a = a;
  InitializeCriticalSection(&s->mu);
  s->readEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  note("WintunStartSession capacity=%lu", (unsigned long)capacity);
  return s;
}

__declspec(dllexport) void WINAPI WintunEndSession(session *s) {
  int i;
  note("WintunEndSession");
  for (i = 0; i < s->rxCount; ++i) free(s->rx[(s->rxHead + i) % QUEUE]);
  free(s->handedOut);
  free(s->allocated);
  CloseHandle(s->readEvent);
  DeleteCriticalSection(&s->mu);
  free(s);
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(session *s) {
  note("WintunGetReadWaitEvent");
  return s->readEvent;
}

__declspec(dllexport) BYTE *WINAPI WintunReceivePacket(session *s, DWORD *size) {
  packet *p;
  EnterCriticalSection(&s->mu);
  if (s->rxCount == 0) {
    ResetEvent(s->readEvent);
    LeaveCriticalSection(&s->mu);
    note("WintunReceivePacket none");
    SetLastError(ERROR_NO_MORE_ITEMS);
    return NULL;
  }
  if (s->handedOut != NULL) note("WintunReceivePacket before the last one was released");
  p = s->rx[s->rxHead];
  s->rxHead = (s->rxHead + 1) % QUEUE;
  --s->rxCount;
  s->handedOut = p;
  LeaveCriticalSection(&s->mu);
  *size = p->size;
  note("WintunReceivePacket size=%lu", (unsigned long)p->size);
  return p->data;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(session *s, const BYTE *data) {
  EnterCriticalSection(&s->mu);
  if (s->handedOut == NULL || s->handedOut->data != data) {
    note("WintunReleaseReceivePacket of a packet not handed out");
  } else {
    free(s->handedOut);
    s->handedOut = NULL;
  }
  LeaveCriticalSection(&s->mu);
}

__declspec(dllexport) BYTE *WINAPI WintunAllocateSendPacket(session *s, DWORD size) {
  if (size > MAX_PACKET) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  EnterCriticalSection(&s->mu);
  ++s->allocations;
  if (s->allocated != NULL || s->rxCount == QUEUE ||
      (overflowEvery() > 0 && s->allocations % overflowEvery() == 0)) {
    LeaveCriticalSection(&s->mu);
    note("WintunAllocateSendPacket overflow");
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return NULL;
  }
  s->allocated = calloc(1, sizeof(packet));
  s->allocated->size = size;
  LeaveCriticalSection(&s->mu);
  return s->allocated->data;
}

static WORD checksum(const BYTE *p, DWORD n) {
  DWORD sum = 0, i;
  for (i = 0; i + 1 < n; i += 2) sum += (DWORD)(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += (DWORD)(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (WORD)~sum;
}

/* An IPv4 ICMP echo request becomes its reply: addresses swapped, type 0. */
static int reflect(packet *p) {
  BYTE *d = p->data;
  DWORD ihl, tmp, i;
  WORD c;
  if (p->size < 28 || (d[0] >> 4) != 4 || d[9] != 1) return 0;
  ihl = (DWORD)(d[0] & 0x0F) * 4;
  if (ihl < 20 || p->size < ihl + 8 || d[ihl] != 8) return 0;
  for (i = 0; i < 4; ++i) {
    tmp = d[12 + i];
    d[12 + i] = d[16 + i];
    d[16 + i] = (BYTE)tmp;
  }
  d[ihl] = 0;
  d[ihl + 2] = d[ihl + 3] = 0;
  c = checksum(d + ihl, p->size - ihl);
  d[ihl + 2] = (BYTE)(c >> 8);
  d[ihl + 3] = (BYTE)c;
  return 1;
}

__declspec(dllexport) void WINAPI WintunSendPacket(session *s, const BYTE *data) {
  packet *p;
  int echoed;
  DWORD size;
  EnterCriticalSection(&s->mu);
  p = s->allocated;
  if (p == NULL || p->data != data) {
    LeaveCriticalSection(&s->mu);
    note("WintunSendPacket of a packet not allocated");
    return;
  }
  s->allocated = NULL;
  size = p->size;
  echoed = reflect(p);
  if (echoed) {
    s->rx[(s->rxHead + s->rxCount) % QUEUE] = p;
    ++s->rxCount;
    SetEvent(s->readEvent);
  }
  if (!echoed) free(p);
  LeaveCriticalSection(&s->mu);
  note("WintunSendPacket size=%lu%s", (unsigned long)size, echoed ? " echoed" : "");
}
