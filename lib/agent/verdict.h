// Verdict vocabulary shared by every agent: what to do with an object
// (hop_action), why (hop_reason), the antivirus and antispam results, and the
// one syslog summary line per object in the four layouts the agents use.
// The name functions accept only values inside their tables: the response
// parser maps anything else from the daemon to a default first.
#pragma once

#include <string>

enum hop_action : int {
  HOP_ACTION_ACCEPTED = 0,
  HOP_ACTION_DEFERRED = 1,
  HOP_ACTION_DISCARDED = 2,
  HOP_ACTION_REJECTED = 3,
};

enum hop_reason : int {
  HOP_REASON_UNKNOWN = 0,
  HOP_REASON_IO_ERROR = 1,
  HOP_REASON_DAEMON_ERROR = 2,
  HOP_REASON_FORCED = 3,
  HOP_REASON_DELETED = 4,
  HOP_REASON_INFECTED = 5,
  HOP_REASON_AV_NOT_SCANNED = 6,
  HOP_REASON_FORCED2 = 7,
  HOP_REASON_SPAM = 8,
  HOP_REASON_AS_NOT_SCANNED = 9,
};

enum scan_av_code : int {
  SCAN_AV_CLEAN_UNUSED = 100,
  SCAN_AV_CLEAN = 200,
  SCAN_AV_CLEANED = 201,
  SCAN_AV_DELETED = 202,
  SCAN_AV_EXCLUDED = 203,
  SCAN_AV_INFECTED = 300,
  SCAN_AV_NOT_SCANNED = 400,
  SCAN_AV_DAEMON_ERROR = 500,
};

enum scan_as_code : int {
  SCAN_AS_OK_UNUSED = 100,
  SCAN_AS_OK = 200,
  SCAN_AS_HOLD = 201,
  SCAN_AS_SPAM = 300,
  SCAN_AS_TIMEOUT = 400,
  SCAN_AS_ERROR = 500,
};

// File-access event kinds; also the HOP object flags of the on-access agent.
enum hop_event : int {
  HOP_EVENT_OPEN = 32,
  HOP_EVENT_CREATE = 64,
  HOP_EVENT_EXEC = 128,
};

// Table membership, for parsers that map daemon values before naming them.
bool hop_action_valid(int value);
bool scan_av_code_valid(int value);
bool scan_as_code_valid(int value);

const char* hop_action_name(hop_action action);
const char* get_reason(hop_reason reason);
const char* get_scan_av_code_name(scan_av_code code);
const char* get_scan_as_code_name(scan_as_code code);
const char* hop_event_name(int event);

hop_action hop_action_from_string(const char* text);
scan_av_code get_scan_av_code(int result, int clean_kind);
scan_as_code get_scan_as_code(int score_class);

// A value as an action line writes it between double quotes: '"' and '\\'
// get a backslash, control bytes become \xHH.
std::string action_line_escape(const char* s);

// Action lines: syslog only, class 0x4 when not accepted, 0x8 when accepted.
void log_mail_scan_action(hop_action action);
void log_inet_transfer_scan_action(hop_action action, const char* method, const char* object, const char* status);
void log_file_access_scan_action(hop_action action, const char* name, int event, const char* uid);
void log_http_transfer_scan_action(hop_action action, const char* method, const char* direction, const char* object,
                                   const char* dst_addr, const char* peer_addr, const char* xff, const char* status);
