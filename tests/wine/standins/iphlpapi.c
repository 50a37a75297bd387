/* iphlpapi.c: a stand-in iphlpapi.dll for the checks under Wine, loaded in
 * place of Wine's own (WINEDLLOVERRIDES="iphlpapi=n,b", from the program's
 * folder). Test only. Wine 8 lacks the calls that configure an adapter; this
 * DLL supplies them for the stand-in Wintun adapter, keeps its addresses,
 * routes, interface rows and DNS settings in memory, and refuses what the
 * documentation calls invalid:
 *   - an address or route of another family than AF_INET or AF_INET6, a
 *     next hop of another family than its destination, a prefix longer than
 *     the family allows;
 *   - a route whose SitePrefixLength is longer than its destination prefix;
 *   - an address whose DadState is neither tentative nor preferred, and a
 *     preferred lifetime longer than the valid one;
 *   - an IPv4 interface row with a SitePrefixLength other than 0;
 *   - DNS settings of a version other than 1.
 * Fields that the documentation leaves unset after the Initialize calls are
 * filled with a pattern, so a row that relies on them is caught.
 * Every call is appended, with its row and result, to the file named by
 * KESTRUNE_STANDIN_LOG; each change of the adapter's routes adds a line
 * "iphlpapi routes:" with those now in place. KESTRUNE_STANDIN_FAIL names
 * one call that fails with ERROR_GEN_FAILURE. Everything else is Wine's own,
 * reached through wineiphl.dll, a copy of Wine's iphlpapi.dll beside it
 * (iphlpapi.def forwards to it). The variant built with
 * -DKESTRUNE_STANDIN_1909 has no SetInterfaceDnsSettings, as Windows 10 1909. */
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define MAX_ROWS 64
/* Each byte set this way reads as 165, which no valid prefix length reaches, so an untouched
   SitePrefixLength or DadState fails the checks in the Create and Set calls. */
#define UNSET_PATTERN 0xA5

/* Held while the tables below are searched or changed. findRoute and interfaceOf don't take it
   themselves, so their callers must hold it. */
static CRITICAL_SECTION mu;
/* Rows 0 to addressCount - 1 are in use, in no lasting order, because a deletion moves the last
   row into the gap. The routes table works the same way. */
static MIB_UNICASTIPADDRESS_ROW addresses[MAX_ROWS];
static int addressCount;
static MIB_IPFORWARD_ROW2 routes[MAX_ROWS];
static int routeCount;
static MIB_IPINTERFACE_ROW interfaces[2]; /* IPv4, IPv6 of the stand-in adapter */
static int interfacesMade;

BOOL WINAPI DllMain(HINSTANCE dll, DWORD reason, void *reserved) {
  (void)dll;
  (void)reserved;
  /* The lock has to exist before an exported call can enter it, and process attach runs ahead of
     them all. */
  if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&mu);
  return TRUE;
}

/* Opens, appends to and closes the log for each line, so a line is on file once the call returns
   and another DLL can append to the same file in between. Does nothing if the variable is unset or
   the file can't be opened. */
static void note(const char *fmt, ...) {
  char path[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("KESTRUNE_STANDIN_LOG", path, sizeof path);
  FILE *f;
  va_list ap;
  /* For a buffer that is too small, GetEnvironmentVariableA returns the size it needs and no
     usable path, hence the upper test. */
  if (n == 0 || n >= sizeof path) return;
  /* Binary append keeps the line end a bare newline; text mode would write a carriage return as
     well. */
  f = fopen(path, "ab");
  if (f == NULL) return;
  va_start(ap, fmt);
  fputs("iphlpapi ", f);
  vfprintf(f, fmt, ap);
  fputc('\n', f);
  va_end(ap);
  fclose(f);
}

/* True only if the variable holds exactly this call's name, case included. The variable is read
   anew on each call, and callers let this result win over their own checks, so even an invalid row
   then gets ERROR_GEN_FAILURE. */
static int failing(const char *call) {
  char name[128];
  DWORD n = GetEnvironmentVariableA("KESTRUNE_STANDIN_FAIL", name, sizeof name);
  return n > 0 && n < sizeof name && strcmp(name, call) == 0;
}

/* Looks up a function in the copy of Wine's DLL, which stays loaded after first use. The result is
   NULL if the DLL or the function is missing, so callers must test it before calling. */
static FARPROC wine(const char *name) {
  static HMODULE m;
  if (m == NULL) m = LoadLibraryA("wineiphl.dll");
  return m == NULL ? NULL : GetProcAddress(m, name);
}

/* The stand-in adapter, as the stand-in wintun.dll published it. */
static int adapterOf(ULONG64 luid, GUID *guid) {
  HKEY h;
  ULONG64 ours = 0;
  char text[64];
  DWORD size = sizeof ours, textSize = sizeof text;
  unsigned long d1;
  unsigned d[10];
  int ok;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Kestrune standins", 0, KEY_QUERY_VALUE, &h) !=
      ERROR_SUCCESS)
    return 0;
  /* The GUID is read only once the LUID matches, but a match without a stored GUID still counts as
     not found. That keeps callers that pass a null guid consistent with those that want it filled. */
  ok = RegQueryValueExA(h, "AdapterLuid", NULL, NULL, (BYTE *)&ours, &size) == ERROR_SUCCESS &&
       ours == luid &&
       RegQueryValueExA(h, "AdapterGuid", NULL, NULL, (BYTE *)text, &textSize) == ERROR_SUCCESS;
  RegCloseKey(h);
  if (!ok) return 0;
  if (guid != NULL) {
    /* Eleven fields must convert: d1, then d[0] and d[1] for the two 16-bit parts, then d[2] to
       d[9] for the eight bytes of Data4. The text has no braces around it. */
    if (sscanf(text, "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d[0], &d[1], &d[2], &d[3],
               &d[4], &d[5], &d[6], &d[7], &d[8], &d[9]) != 11)
      return 0;
    guid->Data1 = d1;
    guid->Data2 = (USHORT)d[0];
    guid->Data3 = (USHORT)d[1];
    for (int i = 0; i < 8; ++i) guid->Data4[i] = (UCHAR)d[2 + i];
  }
  return 1;
}

/* Gives one fixed spelling for each address, so log lines can be compared as text. IPv6 is written
   as eight groups without "::", so fd00::1 comes out as fd00:0:0:0:0:0:0:1. */
static void addrText(const SOCKADDR_INET *a, char *out, size_t size) {
  if (a->si_family == AF_INET6) {
    const BYTE *b = a->Ipv6.sin6_addr.s6_addr;
    snprintf(out, size, "%x:%x:%x:%x:%x:%x:%x:%x", b[0] << 8 | b[1], b[2] << 8 | b[3],
             b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9], b[10] << 8 | b[11],
             b[12] << 8 | b[13], b[14] << 8 | b[15]);
  } else if (a->si_family == AF_INET) {
    /* The address is stored in network order, so its bytes in memory are already in the order they
       are printed. */
    const BYTE *b = (const BYTE *)&a->Ipv4.sin_addr;
    snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  } else {
    snprintf(out, size, "family-%u", a->si_family);
  }
}

static int familyOk(ADDRESS_FAMILY f) { return f == AF_INET || f == AF_INET6; }
/* Answers 128 for any family but AF_INET, so familyOk has to be tested first. */
static int maxBits(ADDRESS_FAMILY f) { return f == AF_INET ? 32 : 128; }

/* Compares family and address bytes only; port, flow label and scope are ignored. */
static int sameAddress(const SOCKADDR_INET *a, const SOCKADDR_INET *b) {
  if (a->si_family != b->si_family) return 0;
  if (a->si_family == AF_INET) return a->Ipv4.sin_addr.s_addr == b->Ipv4.sin_addr.s_addr;
  return memcmp(&a->Ipv6.sin6_addr, &b->Ipv6.sin6_addr, 16) == 0;
}

static void noteRoutes(void) {
  char line[1024] = "", dest[64];
  for (int i = 0; i < routeCount; ++i) {
    /* CreateIpForwardEntry2 accepts any nonzero LUID, so the table can hold routes of other
       interfaces; these are left out here. */
    if (!adapterOf(routes[i].InterfaceLuid.Value, NULL)) continue;
    addrText(&routes[i].DestinationPrefix.Prefix, dest, sizeof dest);
    snprintf(line + strlen(line), sizeof line - strlen(line), " %s/%u", dest,
             routes[i].DestinationPrefix.PrefixLength);
  }
  note("routes:%s", line);
}

/* ---- Addresses ------------------------------------------------------------------------- */

__declspec(dllexport) void WINAPI InitializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW *row) {
  /* The pattern goes in first and the defined fields are then written over it. DadState keeps the
     pattern, so CreateUnicastIpAddressEntry refuses the row until the caller sets it. */
  memset(row, UNSET_PATTERN, sizeof *row);
  memset(&row->Address, 0, sizeof row->Address);
  row->InterfaceLuid.Value = 0;
  row->InterfaceIndex = 0;
  row->PrefixOrigin = IpPrefixOriginUnchanged;
  row->SuffixOrigin = IpSuffixOriginUnchanged;
  row->ValidLifetime = INFINITE;
  row->PreferredLifetime = INFINITE;
  /* 255 is beyond the limit of either family, so the caller must also choose a prefix length
     before creating the address. */
  row->OnLinkPrefixLength = 0xFF;
  row->SkipAsSource = FALSE;
}

__declspec(dllexport) DWORD WINAPI CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW *row) {
  char a[64];
  DWORD rc = NO_ERROR;
  /* The text is made before the lock is taken, and the log line is written after it is released,
     so file work stays outside the lock. */
  addrText(&row->Address, a, sizeof a);
  EnterCriticalSection(&mu);
  if (failing("CreateUnicastIpAddressEntry")) {
    rc = ERROR_GEN_FAILURE;
  } else if (!familyOk(row->Address.si_family) || row->OnLinkPrefixLength > maxBits(row->Address.si_family) ||
             (row->DadState != IpDadStateTentative && row->DadState != IpDadStatePreferred) ||
             row->PreferredLifetime > row->ValidLifetime) {
    rc = ERROR_INVALID_PARAMETER;
  } else if (!adapterOf(row->InterfaceLuid.Value, NULL)) {
    rc = ERROR_NOT_FOUND;
  } else {
    for (int i = 0; i < addressCount; ++i)
      if (addresses[i].InterfaceLuid.Value == row->InterfaceLuid.Value &&
          sameAddress(&addresses[i].Address, &row->Address))
        rc = ERROR_OBJECT_ALREADY_EXISTS;
    if (rc == NO_ERROR && addressCount < MAX_ROWS) addresses[addressCount++] = *row;
  }
  LeaveCriticalSection(&mu);
  note("CreateUnicastIpAddressEntry %s/%u dad=%d valid=%lu preferred=%lu -> %lu", a,
       row->OnLinkPrefixLength, (int)row->DadState, row->ValidLifetime, row->PreferredLifetime, rc);
  return rc;
}

/* Finds the row by LUID and address alone; the other fields of the caller's row play no part. */
__declspec(dllexport) DWORD WINAPI DeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW *row) {
  char a[64];
  DWORD rc = ERROR_NOT_FOUND;
  addrText(&row->Address, a, sizeof a);
  EnterCriticalSection(&mu);
  for (int i = 0; i < addressCount; ++i) {
    if (addresses[i].InterfaceLuid.Value != row->InterfaceLuid.Value ||
        !sameAddress(&addresses[i].Address, &row->Address))
      continue;
    /* The last row fills the gap: deleting A from A, B, C leaves C, B. If the match is itself the
       last row, it is copied onto itself and the count drops. */
    addresses[i] = addresses[--addressCount];
    rc = NO_ERROR;
    break;
  }
  LeaveCriticalSection(&mu);
  note("DeleteUnicastIpAddressEntry %s -> %lu", a, rc);
  return rc;
}

/* Wine's table for its own interfaces, and the stand-in adapter's addresses. */
__declspec(dllexport) DWORD WINAPI GetUnicastIpAddressTable(ADDRESS_FAMILY family,
                                                            MIB_UNICASTIPADDRESS_TABLE **out) {
  typedef DWORD(WINAPI * get_fn)(ADDRESS_FAMILY, MIB_UNICASTIPADDRESS_TABLE **);
  typedef void(WINAPI * free_fn)(void *);
  get_fn get = (get_fn)(void *)wine("GetUnicastIpAddressTable");
  free_fn freeTable = (free_fn)(void *)wine("FreeMibTable");
  MIB_UNICASTIPADDRESS_TABLE *theirs = NULL, *table;
  ULONG n = 0;
  DWORD rc;
  if (get == NULL || freeTable == NULL) return ERROR_NOT_SUPPORTED;
  rc = get(family, &theirs);
  if (rc != NO_ERROR && rc != ERROR_NOT_FOUND) return rc;
  EnterCriticalSection(&mu);
  /* Sized for every stored address whatever its family, so the filter below can only leave room
     over. The lock is already held, so addressCount can't change between sizing and copying. */
  table = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                    sizeof *table + sizeof(MIB_UNICASTIPADDRESS_ROW) *
                                        ((theirs ? theirs->NumEntries : 0) + addressCount));
  for (ULONG i = 0; theirs != NULL && i < theirs->NumEntries; ++i) table->Table[n++] = theirs->Table[i];
  for (int i = 0; i < addressCount; ++i)
    if (family == AF_UNSPEC || addresses[i].Address.si_family == family) table->Table[n++] = addresses[i];
  /* Counts the rows actually copied, which can be fewer than there is room for when a family was
     asked for. */
  table->NumEntries = n;
  LeaveCriticalSection(&mu);
  /* Wine's table goes back through Wine's own function; the merged copy is the caller's to release
     with the FreeMibTable below. */
  if (theirs != NULL) freeTable(theirs);
  *out = table;
  return NO_ERROR;
}

/* Must use the same heap as the HeapAlloc in GetUnicastIpAddressTable. */
__declspec(dllexport) void WINAPI FreeMibTable(void *table) { HeapFree(GetProcessHeap(), 0, table); }

/* ---- Routes ---------------------------------------------------------------------------- */

__declspec(dllexport) void WINAPI InitializeIpForwardEntry(MIB_IPFORWARD_ROW2 *row) {
  /* SitePrefixLength is not set below and so stays 165, longer than any valid destination prefix;
     CreateIpForwardEntry2 refuses the row until the caller sets it. */
  memset(row, UNSET_PATTERN, sizeof *row);
  memset(&row->DestinationPrefix, 0, sizeof row->DestinationPrefix);
  memset(&row->NextHop, 0, sizeof row->NextHop);
  row->InterfaceLuid.Value = 0;
  row->InterfaceIndex = 0;
  row->ValidLifetime = INFINITE;
  row->PreferredLifetime = INFINITE;
  row->Metric = 0;
  row->Loopback = TRUE;
  row->AutoconfigureAddress = TRUE;
  row->Publish = FALSE;
  row->Immortal = FALSE;
  row->Age = 0;
  row->Origin = NlroManual;
  row->Protocol = (NL_ROUTE_PROTOCOL)MIB_IPPROTO_NETMGMT;
}

/* A route is identified by LUID, destination, prefix length and next hop. The metric doesn't
   count, so the same route with a new metric is a duplicate, while another next hop makes a
   separate route. Returns an index that is valid only while the lock is held, or -1. */
static int findRoute(const MIB_IPFORWARD_ROW2 *row) {
  for (int i = 0; i < routeCount; ++i) {
    if (routes[i].InterfaceLuid.Value == row->InterfaceLuid.Value &&
        routes[i].DestinationPrefix.PrefixLength == row->DestinationPrefix.PrefixLength &&
        sameAddress(&routes[i].DestinationPrefix.Prefix, &row->DestinationPrefix.Prefix) &&
        sameAddress(&routes[i].NextHop, &row->NextHop))
      return i;
  }
  return -1;
}

static void noteRoute(const char *call, const MIB_IPFORWARD_ROW2 *row, DWORD rc) {
  char dest[64], hop[64];
  addrText(&row->DestinationPrefix.Prefix, dest, sizeof dest);
  addrText(&row->NextHop, hop, sizeof hop);
  note("%s %s/%u via %s metric=%lu site=%u valid=%lu preferred=%lu -> %lu", call, dest,
       row->DestinationPrefix.PrefixLength, hop, row->Metric, row->SitePrefixLength,
       row->ValidLifetime, row->PreferredLifetime, rc);
}

__declspec(dllexport) DWORD WINAPI CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2 *row) {
  const ADDRESS_FAMILY f = row->DestinationPrefix.Prefix.si_family;
  DWORD rc = NO_ERROR;
  EnterCriticalSection(&mu);
  /* The checks run in order: the forced failure, then the row's own validity, then duplicates. An
     invalid row is therefore never reported as already existing. With both lifetimes INFINITE the
     lifetime test passes, since it asks only that preferred does not exceed valid. */
  if (failing("CreateIpForwardEntry2")) {
    rc = ERROR_GEN_FAILURE;
  } else if (!familyOk(f) || row->NextHop.si_family != f ||
             row->DestinationPrefix.PrefixLength > maxBits(f) ||
             row->SitePrefixLength > row->DestinationPrefix.PrefixLength ||
             row->PreferredLifetime > row->ValidLifetime || row->InterfaceLuid.Value == 0) {
    rc = ERROR_INVALID_PARAMETER;
  } else if (findRoute(row) >= 0) {
    rc = ERROR_OBJECT_ALREADY_EXISTS;
  } else if (routeCount < MAX_ROWS) {
    routes[routeCount++] = *row;
  }
  LeaveCriticalSection(&mu);
  noteRoute("CreateIpForwardEntry2", row, rc);
  if (rc == NO_ERROR) noteRoutes();
  return rc;
}

/* The row is both key and result: the caller fills in LUID, destination and next hop, and a match
   overwrites the whole row. Without a match it stays as it was. */
__declspec(dllexport) DWORD WINAPI GetIpForwardEntry2(MIB_IPFORWARD_ROW2 *row) {
  DWORD rc = ERROR_NOT_FOUND;
  EnterCriticalSection(&mu);
  const int i = findRoute(row);
  if (i >= 0) {
    *row = routes[i];
    rc = NO_ERROR;
  }
  LeaveCriticalSection(&mu);
  noteRoute("GetIpForwardEntry2", row, rc);
  return rc;
}

__declspec(dllexport) DWORD WINAPI DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2 *row) {
  DWORD rc = ERROR_NOT_FOUND;
  EnterCriticalSection(&mu);
  const int i = findRoute(row);
  if (i >= 0) {
    /* As with addresses, the last route moves into the gap, so the order in the "routes:" line can
       change after a deletion. */
    routes[i] = routes[--routeCount];
    rc = NO_ERROR;
  }
  LeaveCriticalSection(&mu);
  noteRoute("DeleteIpForwardEntry2", row, rc);
  if (rc == NO_ERROR) noteRoutes();
  return rc;
}

/* ---- Interface rows and DNS ------------------------------------------------------------ */

__declspec(dllexport) DWORD WINAPI ConvertInterfaceLuidToGuid(const NET_LUID *luid, GUID *guid) {
  typedef DWORD(WINAPI * fn)(const NET_LUID *, GUID *);
  fn theirs = (fn)(void *)wine("ConvertInterfaceLuidToGuid");
  if (adapterOf(luid->Value, guid)) return NO_ERROR;
  return theirs == NULL ? ERROR_NOT_SUPPORTED : theirs(luid, guid);
}

__declspec(dllexport) void WINAPI InitializeIpInterfaceEntry(MIB_IPINTERFACE_ROW *row) {
  /* Only family, LUID and index are cleared, as these select the row; the rest is meant to be
     filled by GetIpInterfaceEntry before the row is set. */
  memset(row, UNSET_PATTERN, sizeof *row);
  row->Family = AF_UNSPEC;
  row->InterfaceLuid.Value = 0;
  row->InterfaceIndex = 0;
}

/* Returns a pointer into the shared array, so the caller must keep the lock until it has finished
   copying. NULL means another adapter or a family other than the two. */
static MIB_IPINTERFACE_ROW *interfaceOf(const MIB_IPINTERFACE_ROW *row) {
  if (!adapterOf(row->InterfaceLuid.Value, NULL)) return NULL;
  /* Both rows are made on first use, because the adapter's LUID is not known until a caller names
     it. Later calls keep what SetIpInterfaceEntry stored. */
  if (!interfacesMade) {
    for (int i = 0; i < 2; ++i) {
      MIB_IPINTERFACE_ROW *r = &interfaces[i];
      memset(r, 0, sizeof *r);
      r->Family = i == 0 ? AF_INET : AF_INET6;
      r->InterfaceLuid = row->InterfaceLuid;
      r->UseAutomaticMetric = TRUE;
      r->Metric = 25;
      r->NlMtu = 1500;
      r->SitePrefixLength = 64; /* as Windows reads it back, IPv4 rows included */
      r->RouterDiscoveryBehavior = RouterDiscoveryDhcp;
      r->DadTransmits = 1;
    }
    interfacesMade = 1;
  }
  if (row->Family == AF_INET) return &interfaces[0];
  if (row->Family == AF_INET6) return &interfaces[1];
  return NULL;
}

__declspec(dllexport) DWORD WINAPI GetIpInterfaceEntry(MIB_IPINTERFACE_ROW *row) {
  DWORD rc = ERROR_NOT_FOUND;
  EnterCriticalSection(&mu);
  MIB_IPINTERFACE_ROW *r = interfaceOf(row);
  if (r != NULL) {
    *row = *r;
    rc = NO_ERROR;
  }
  LeaveCriticalSection(&mu);
  note("GetIpInterfaceEntry family=%u -> %lu", row->Family, rc);
  return rc;
}

/* Replaces the whole stored row, so a caller should read the row, change it and write it back. An
   IPv4 row first reads back with SitePrefixLength 64 and is refused here unless the caller sets
   that to 0; once stored, it reads back as 0. */
__declspec(dllexport) DWORD WINAPI SetIpInterfaceEntry(MIB_IPINTERFACE_ROW *row) {
  DWORD rc = NO_ERROR;
  EnterCriticalSection(&mu);
  MIB_IPINTERFACE_ROW *r = interfaceOf(row);
  if (failing("SetIpInterfaceEntry")) {
    rc = ERROR_GEN_FAILURE;
  } else if (!familyOk(row->Family) || (row->Family == AF_INET && row->SitePrefixLength != 0)) {
    /* An unsupported family ends here, though interfaceOf also returned NULL for it;
       ERROR_NOT_FOUND is left for a valid family on an unknown adapter. */
    rc = ERROR_INVALID_PARAMETER;
  } else if (r == NULL) {
    rc = ERROR_NOT_FOUND;
  } else {
    *r = *row;
  }
  LeaveCriticalSection(&mu);
  note("SetIpInterfaceEntry family=%u autoMetric=%d metric=%lu mtu=%lu routerDiscovery=%d dad=%lu "
       "site=%u -> %lu",
       row->Family, (int)row->UseAutomaticMetric, row->Metric, row->NlMtu,
       (int)row->RouterDiscoveryBehavior, row->DadTransmits, row->SitePrefixLength, rc);
  return rc;
}

#ifndef KESTRUNE_STANDIN_1909
/* DNS_INTERFACE_SETTINGS, version 1, as documented. */
typedef struct {
  /* The caller passes its own structure by pointer, so order and types must match it exactly.
     Flags is 8 bytes wide and starts at offset 8, after padding. */
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
} dns_settings;

/* Nothing is stored and the GUID is not checked against the adapter; the log line is the only
   trace of the settings. */
__declspec(dllexport) DWORD WINAPI SetInterfaceDnsSettings(GUID guid, const dns_settings *s) {
  DWORD rc = s->Version == 1 ? NO_ERROR : ERROR_INVALID_PARAMETER;
  /* Comes after the version check so that the forced failure wins over it. */
  if (failing("SetInterfaceDnsSettings")) rc = ERROR_GEN_FAILURE;
  /* Null strings are logged as empty ones, so an unset name server and an empty one look the same
     in the log. */
  note("SetInterfaceDnsSettings guid=%08lX flags=%#llx nameServer=\"%ls\" searchList=\"%ls\" -> %lu",
       guid.Data1, (unsigned long long)s->Flags, s->NameServer ? s->NameServer : L"",
       s->SearchList ? s->SearchList : L"", rc);
  return rc;
}
#endif
