// The daemon's administrative commands: status and statistics, configuration
// reading and writing, the daemon's logs, update and scheduler control,
// sessions, pop-up window texts, mounted media, settings export and import,
// the support form, version and system information, quarantine statistics and
// the path-exclusion query; and the daemon's side of SET_CURRENT_MOUNT.
// Request functions queue a request on an open connection and never block;
// `_response` readers free the response, `_parse` readers leave it to their
// caller. Readers trust no word of a response: every offset and length is
// checked against the message before a byte is read, and a response of
// another code or too short gives the empty result. Readers never log, except
// the SESSIONBEGIN reader for a refused session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct buffer;
struct struct_list;
struct DaemonRespRaw;
struct DaemonReqRaw;
class LoopSocket;
class SLoopSocket;

// Request codes (word 1 of a request).
enum admin_request_code : uint32_t {
  DAEMON_CMD_NULL = 1,
  DAEMON_CMD_UPD = 6,
  DAEMON_CMD_UPDA = 7,
  DAEMON_CMD_STATUS = 8,
  DAEMON_CMD_GETCFG = 9,
  DAEMON_CMD_SETCFG = 10,
  DAEMON_CMD_LISTQVNLOGS = 11,
  DAEMON_CMD_FORMATQVNLOG = 12,
  DAEMON_CMD_FORMATEVENTLOG = 13,
  DAEMON_CMD_FORMATTHREATLOG = 14,
  DAEMON_CMD_DELETEQVNLOG = 15,
  DAEMON_CMD_DELETEDISKLOGRECORDS = 16,
  DAEMON_CMD_SESSIONBEGIN = 17,
  DAEMON_CMD_SESSIONEND = 18,
  DAEMON_CMD_STATS = 19,
  DAEMON_CMD_ALERTWIN = 20,
  DAEMON_CMD_ACTIONWIN = 21,
  DAEMON_CMD_SCHEDLASTRUN = 22,
  DAEMON_CMD_UPDSTAT = 23,
  DAEMON_CMD_RUNTASKNOW = 24,
  DAEMON_CMD_REMOVENUPCACHE = 25,
  DAEMON_CMD_EXPORTSETTINGS = 26,
  DAEMON_CMD_IMPORTSETTINGS = 27,
  DAEMON_CMD_RESTORE_UPDATE_TASKS = 29,
  DAEMON_CMD_ENABLE_ONACCESS_SCANNER = 30,
  DAEMON_CMD_ENABLE_ALL_SCANNERS = 31,
  DAEMON_CMD_MODIFYCFGSECTIONS = 32,
  DAEMON_CMD_SET_CURRENT_MOUNT = 34,
  DAEMON_CMD_GET_CURRENT_MOUNT = 35,
  DAEMON_CMD_SYSTEMINFO = 36,
  DAEMON_CMD_SUPPFORM = 37,
  DAEMON_CMD_VERSIONCHECK = 38,
  DAEMON_CMD_QUARSTATS = 40,
  DAEMON_CMD_IS_PATH_EXCLUDED = 41,
};

// Answer codes (word 1 of a response); most differ from their request's code.
enum admin_response_code : uint32_t {
  DAEMON_RESP_STATUS = 7,
  DAEMON_RESP_GETCFG = 8,
  DAEMON_RESP_LISTQVNLOGS = 10,
  DAEMON_RESP_FORMATQVNLOG = 11,
  DAEMON_RESP_FORMATEVENTLOG = 12,
  DAEMON_RESP_FORMATTHREATLOG = 13,
  DAEMON_RESP_DELETEDISKLOGRECORDS = 15,
  DAEMON_RESP_SESSIONBEGIN = 16,
  DAEMON_RESP_SESSIONEND = 17,
  DAEMON_RESP_STATS = 18,
  DAEMON_RESP_ALERTWIN = 19,
  DAEMON_RESP_ACTIONWIN = 20,
  DAEMON_RESP_RVB = 21,
  DAEMON_RESP_SCHEDLASTRUN = 23,
  DAEMON_RESP_FORMATTHREATLOG2 = 24,
  DAEMON_RESP_FORMATEVENTLOG2 = 25,
  DAEMON_RESP_REMOVENUPCACHE = 27,
  DAEMON_RESP_EXPORTSETTINGS = 28,
  DAEMON_RESP_IMPORTSETTINGS = 29,
  DAEMON_RESP_GET_CURRENT_MOUNT = 35,
  DAEMON_RESP_SYSTEMINFO = 36,
  DAEMON_RESP_SUPPFORM = 37,
  DAEMON_RESP_VERSIONCHECK = 38,
  DAEMON_RESP_QUARSTATS = 39,
  DAEMON_RESP_IS_PATH_EXCLUDED = 41,
};

// ---- records handed to the callers' functions ----------------------------
// Strings point into the message and live as long as it; the numbers are the
// daemon's and carry whatever meaning it gives them.

// A listed log or session entry: 8 fixed bytes, then 7 strings.
struct qvnlog_entry {
  uint32_t words[2];
  const char* strings[7];
};
// A line of a formatted log: 4 fixed bytes, then 1 string.
struct qvnlog_record {
  uint32_t word;
  const char* text;
};
// An event-log record: 16 fixed bytes, then 4 strings.
struct eventlog_record {
  uint32_t words[4];
  const char* strings[4];
};
// A threat-log record: 16 fixed bytes, then 7 strings.
struct threatlog_record {
  uint32_t words[4];
  const char* strings[7];
};
// One scanner of the STATUS answer, 288 bytes as the daemon sends them.
struct s_tolva_scanner_info {
  unsigned char bytes[288];
};
static_assert(sizeof(s_tolva_scanner_info) == 288);

// A mounted medium. On the wire a record of nine u32 follows its strings:
// the offsets of the three strings, the values at record offsets 12, 16 and
// 20, the device's major and minor number and the offset of the record added
// before it (0 for none).
struct media_info {
  dev_t device;
  const char* strings[3];  // null: absent
  uint32_t value20;        // the value at record offset 20
  uint32_t value12;        // the value at record offset 12
  uint32_t value16;        // the value at record offset 16
};
constexpr size_t MEDIA_WIRE_RECORD_SIZE = 36;

// Heap copies owned by the caller (SystemInfoFree); null when the daemon sent
// none or an unterminated one.
struct SystemInfo {
  char* strings[6];
};
struct VersionInfo {
  uint32_t number1;
  char* string1;
  uint32_t number2;
  char* string2;
  char* string3;
  char* string4;
};
// The support form: ten strings, two numbers, an eleventh string and a last
// number, in the order they travel.
struct SuppFormSheet {
  const char* strings[10];
  uint32_t number1;
  uint32_t number2;
  const char* string11;
  uint32_t number3;
};

// A section of the daemon's statistics.
typedef uint32_t stats_section;

// What the STATUS reader fills, in the order of the answer.
struct daemon_status {
  uint32_t word12;
  uint64_t word16;
  const char* string24;
  uint32_t word28;
  uint64_t word32;
  uint32_t word40;
  uint32_t word44;
  const char* strings48[4];  // at 48, 52, 56, 60
  uint32_t words68[3];       // at 68, 72, 76
  const char* strings80[2];  // at 80, 84
};

typedef void (*qvnlog_entry_fn)(void* data, const qvnlog_entry* entry);
typedef void (*qvnlog_record_fn)(void* data, const qvnlog_record* record);
typedef void (*eventlog_record_fn)(void* data, const eventlog_record* record);
typedef void (*threatlog_record_fn)(void* data, const threatlog_record* record);
typedef void (*scanner_info_fn)(void* data, unsigned index, const s_tolva_scanner_info* info);
typedef void (*sched_entry_fn)(void* data, uint32_t task_id, int64_t time);
typedef void (*media_info_fn)(void* data, const media_info* medium);

void SystemInfoFree(SystemInfo* info);
void VersionInfoFree(VersionInfo* info);

// ---- plain requests, answers not read --------------------------------------
void AgentCommandNULL_request(LoopSocket* s, const char* client);
void AgentCommandUPD_request(LoopSocket* s, const char* client);
void AgentCommandUPDA_request(LoopSocket* s, const char* client);
void AgentCommandUPDSTAT_request(LoopSocket* s, const char* client);
void AgentCommandRESTORE_UPDATE_TASKS_request(LoopSocket* s, const char* client);
void AgentCommandENABLE_ONACCESS_SCANNER_request(LoopSocket* s, const char* client, bool enable);
void AgentCommandENABLE_ALL_SCANNERS_request(LoopSocket* s, const char* client, bool enable);

// ---- status and configuration ----------------------------------------------
void AgentCommandSTATUS_request(LoopSocket* s, const char* client);
// The record (all zeros for another code or fewer than 88 bytes); fn (may be
// null) gets each 288-byte scanner record of the block at 64, from index 0.
daemon_status AgentCommandSTATUS_parse(const DaemonRespRaw* resp, scanner_info_fn fn, void* data);

void AgentCommandGETCFG_request(LoopSocket* s, const char* client);
// Both configuration texts through ConfigParseMem; a text whose declared
// length does not fit in the message is not parsed. Returns the first list,
// stores the second and the word at 12 (each null / 0 when absent). Frees resp.
struct_list* AgentCommandGETCFG_response(DaemonRespRaw* resp, struct_list** second, uint32_t* word);

// sections: a list of sections, each a list of variables named by its section.
void AgentCommandSETCFG_request(LoopSocket* s, const char* client, const struct_list* sections, uint32_t word);
void AgentCommandSETCFG_response(DaemonRespRaw* resp);
void AgentCommandMODIFYCFGSECTIONS_request(LoopSocket* s, const char* client, const buffer* sections);
void AgentCommandMODIFYCFGSECTIONS_response(DaemonRespRaw* resp);

void AgentCommandSTATS_request(LoopSocket* s, const char* client, stats_section section, bool flag);
// The statistics block inside resp (at least 104 bytes), or null; the text at
// 20 and the section at 12 through the given pointers.
const void* AgentCommandSTATS_parse(const DaemonRespRaw* resp, const char** text, stats_section* section);

// ---- logs -------------------------------------------------------------------
// The record readers return the number of records handed to fn, stopping at
// the first incomplete record; -1 for another code or a short answer.
void AgentCommandLISTQVNLOGS_request(LoopSocket* s, const char* client);
int AgentCommandLISTQVNLOGS_parse(const DaemonRespRaw* resp, qvnlog_entry_fn fn, void* data);

void AgentCommandFORMATQVNLOG_request(LoopSocket* s, const char* client, const char* name);
int AgentCommandFORMATQVNLOG_parse(const DaemonRespRaw* resp, const char** text, qvnlog_record_fn fn, void* data);

void AgentCommandFORMATEVENTLOG_request(LoopSocket* s, const char* client);
int AgentCommandFORMATEVENTLOG_parse(const DaemonRespRaw* resp, eventlog_record_fn fn, void* data);
int AgentCommandFORMATEVENTLOG(SLoopSocket* s, const char* client, eventlog_record_fn fn, void* data);

void AgentCommandFORMATTHREATLOG_request(LoopSocket* s, const char* client);
int AgentCommandFORMATTHREATLOG_parse(const DaemonRespRaw* resp, threatlog_record_fn fn, void* data);

// A null buffer travels as an absent blob.
void AgentCommandDELETEQVNLOG_request(LoopSocket* s, const char* client, const buffer* names);
void AgentCommandDELETEQVNLOG_response(DaemonRespRaw* resp);

void AgentCommandDELETEDISKLOGRECORDS_request(LoopSocket* s, const char* client, uint32_t word,
                                              const uint32_t* ids, uint32_t count);
// The word at 12, else 0. Frees resp.
uint32_t AgentCommandDELETEDISKLOGRECORDS_response(DaemonRespRaw* resp);

// ---- sessions ---------------------------------------------------------------
void AgentCommandSESSIONBEGIN_request(LoopSocket* s, const char* client, uint32_t word8, uint32_t word16,
                                      const char* string1, const char* string2, uint32_t word28,
                                      uint32_t word32, const char* string3);
// The session handle; 0 (logged) when the daemon refused. Frees resp.
uint64_t AgentCommandSESSIONBEGIN_response(DaemonRespRaw* resp);
uint64_t AgentCommandSESSIONBEGIN(SLoopSocket* s, const char* client, uint32_t word8, uint32_t word16,
                                  const char* string1, const char* string2, uint32_t word28, uint32_t word32,
                                  const char* string3);

void AgentCommandSESSIONEND_request(LoopSocket* s, const char* client, uint32_t value, uint64_t handle,
                                    uint32_t word);
int AgentCommandSESSIONEND_parse(const DaemonRespRaw* resp, qvnlog_entry_fn fn, void* data);
int AgentCommandSESSIONEND(SLoopSocket* s, const char* client, uint32_t value, uint64_t handle, uint32_t word,
                           qvnlog_entry_fn fn, void* data);

// ---- pop-up windows -----------------------------------------------------------
// 0 and the words (and the inline text or bytes, null when missing) for the
// answer's code with at least 16 bytes, else -1 with everything cleared.
void AgentCommandALERTWIN_request(LoopSocket* s, const char* client, uint32_t word, const void* blob,
                                  size_t len);
int AgentCommandALERTWIN_parse(const DaemonRespRaw* resp, uint32_t* word8, uint32_t* word12, const char** text);
void AgentCommandACTIONWIN_request(LoopSocket* s, const char* client, uint32_t word, const void* blob,
                                   size_t len);
int AgentCommandACTIONWIN_parse(const DaemonRespRaw* resp, uint32_t* word8, uint32_t* word12, const void** bytes,
                                size_t* len);
int AgentCommandRVB_parse(const DaemonRespRaw* resp, uint32_t* word12, const char** text);

// ---- scheduler and update ---------------------------------------------------------
void AgentCommandSCHEDLASTRUN_request(LoopSocket* s, const char* client);
int AgentCommandSCHEDLASTRUN_parse(const DaemonRespRaw* resp, sched_entry_fn fn, void* data);
void AgentCommandRUNTASKNOW_request(LoopSocket* s, const char* client, uint32_t task_id);
void AgentCommandRUNTASKNOW_response(DaemonRespRaw* resp);
void AgentCommandREMOVENUPCACHE_request(LoopSocket* s, const char* client);
// The inline text, or null.
const char* AgentCommandREMOVENUPCACHE_parse(const DaemonRespRaw* resp);

// ---- settings export and import ------------------------------------------------------
// Both travel with a descriptor; without one (fd -1) nothing is sent.
void AgentCommandEXPORTSETTINGS_request(LoopSocket* s, const char* client, const char* name, const void* blob,
                                        size_t len, int fd);
const char* AgentCommandEXPORTSETTINGS_parse(const DaemonRespRaw* resp);
void AgentCommandIMPORTSETTINGS_request(LoopSocket* s, const char* client, const char* name, int fd);
// 0 with the result text (null when absent) and, when the word at 16 is not
// 0 and the blob fits, the blob; -1 for another code or a short answer.
int AgentCommandIMPORTSETTINGS_parse(const DaemonRespRaw* resp, const char** result, uint32_t* word16,
                                     const void** blob, size_t* len);

// ---- mounted media ---------------------------------------------------------------------
// A walk that meets a previous-record offset not below the record's own
// offset stops there with this result: such a list would never end.
constexpr int64_t MOUNT_LIST_INVALID = -1;

// media: a list of media_info pointers, sent in list order (walked newest first).
void AgentCommandSET_CURRENT_MOUNT_request(LoopSocket* s, const char* client, uint32_t value,
                                           const struct_list* media);
void AgentCommandGET_CURRENT_MOUNT_request(LoopSocket* s, const char* client);
// The word at 12 (answers) or 16 (requests), after handing every medium to
// fn newest first; 0 when the code or length does not fit; MOUNT_LIST_INVALID
// for a list whose links do not strictly go backwards.
int64_t AgentCommandGET_CURRENT_MOUNT_parse(const DaemonRespRaw* resp, media_info_fn fn, void* data);
int64_t DaemonCommandSET_CURRENT_MOUNT_parse(const DaemonReqRaw* req, media_info_fn fn, void* data);

// ---- information ---------------------------------------------------------------------
void AgentCommandSYSTEMINFO_request(LoopSocket* s, const char* client);
// 0 with the six strings copied, else -1 (all null). Frees resp.
int AgentCommandSYSTEMINFO_response(DaemonRespRaw* resp, SystemInfo* out);
void AgentCommandVERSIONCHECK_request(LoopSocket* s, const char* client);
int AgentCommandVERSIONCHECK_response(DaemonRespRaw* resp, VersionInfo* out);

// sub_command 0 or 1: no form; 2: the whole form and an optional descriptor
// (-1 for none); 3 or 4: its first and eleventh strings. Other values send
// nothing.
void AgentCommandSUPPFORM_request(LoopSocket* s, const char* client, uint32_t sub_command,
                                  const SuppFormSheet* form, int fd);
// 0 with the word at 12 and a copy of the bytes from 16 (null when none),
// else -1. Frees resp.
int AgentCommandSUPPFORM_response(DaemonRespRaw* resp, uint32_t* word, buffer** data);

void AgentCommandQUARSTATS_request(LoopSocket* s, const char* client);
int AgentCommandQUARSTATS_response(DaemonRespRaw* resp, uint32_t* word);

void AgentCommandIS_PATH_EXCLUDED_request(LoopSocket* s, const char* client, uint32_t word, const char* path);
// 0 and the flag for an answer of code 41 with at least 16 bytes, else -1.
// Frees resp.
int AgentCommandIS_PATH_EXCLUDED_response(DaemonRespRaw* resp, bool* excluded);
int AgentCommandIS_PATH_EXCLUDED_F(SLoopSocket* s, const char* client, const char* path, bool* excluded);

// ---- the linked record list, both sides -----------------------------------------------
struct DaemonReqSetCurrentMount {
  uint32_t length;  // the header's size until the request is queued
  uint32_t code;
  uint32_t word8;
  uint32_t client;
  uint32_t value;
  uint32_t count;
  uint32_t newest;  // offset of the newest record, 0 for none
};
struct DaemonRespGetCurrentMount {
  uint32_t length;
  uint32_t code;
  uint32_t word8;
  uint32_t value;
  uint32_t count;
  uint32_t newest;
};
static_assert(sizeof(DaemonReqSetCurrentMount) == 28 && sizeof(DaemonRespGetCurrentMount) == 24);

// Appends the medium's strings (absent when null) and then its wire record
// to payload, which follows the header in the message; the record links to
// the header's newest record, becomes the newest and is counted.
void AddCurrentMount(DaemonReqSetCurrentMount* header, buffer* payload, const media_info* medium);
void AddCurrentMount(DaemonRespGetCurrentMount* header, buffer* payload, const media_info* medium);
