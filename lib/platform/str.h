// The string library: bounded copy, append and format into fixed buffers,
// heap strings, conversions between the three string widths (narrow in the
// locale's encoding, wide wchar_t, 16-bit UTF-16LE char16_t), entity and
// percent escaping, ASCII case-insensitive comparison and search, in-place
// edits and two small tokenisers.
//
// Owns nothing beyond its arguments; every function is thread-safe (the
// locale-dependent ones read the process locale). A bounded function never
// writes outside its capacity, which counts characters of the destination's
// width with the terminator; capacity 0 writes nothing. Heap results belong
// to the caller (free()). Nothing here ends the program on exhausted memory;
// only a conversion that cannot be set up and _tcsclen on an invalid
// multibyte sequence abort().
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cwchar>

// ---- bounded copy and append -------------------------------------------
char* strcpy_m(char* dst, size_t size, const char* src);
wchar_t* wcscpy_m(wchar_t* dst, size_t size, const wchar_t* src);
char16_t* wcscpy_m(char16_t* dst, size_t size, const char16_t* src);

char* strcat_m(char* dst, size_t size, const char* src);
wchar_t* wcscat_m(wchar_t* dst, size_t size, const wchar_t* src);
char16_t* wcscat_m(char16_t* dst, size_t size, const char16_t* src);

char* strncpy_m(char* dst, size_t size, const char* src, size_t count);
wchar_t* wcsncpy_m(wchar_t* dst, size_t size, const wchar_t* src, size_t count);

char* strncat_m(char* dst, size_t size, const char* src, size_t count);
wchar_t* wcsncat_m(wchar_t* dst, size_t size, const wchar_t* src, size_t count);

// Copies src to pos, a position inside the buffer that starts at buf and
// holds size characters.
char* strcatspec_m(char* buf, size_t size, char* pos, const char* src);
wchar_t* wcscatspec_m(wchar_t* buf, size_t size, wchar_t* pos, const wchar_t* src);

char* strcpymax(char* dst, const char* src, size_t size);
wchar_t* wcscpymax(wchar_t* dst, const wchar_t* src, size_t size);
char* strcatmax(char* dst, const char* src, size_t size);
wchar_t* wcscatmax(wchar_t* dst, const wchar_t* src, size_t size);

// ---- heap strings (NULL when memory is exhausted) ------------------------
char* strcopy(const char* s);
wchar_t* wcscopy(const wchar_t* s);
char* strjoin(const char* a, const char* b);
wchar_t* wcsjoin(const wchar_t* a, const wchar_t* b);

// ---- bounded formatting ----------------------------------------------------
// Result: the formatted length, or size-1 when the text was cut (or the
// formatter failed), 0 for capacity 0.
int sprintf_m(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsprintf_m(char* buf, size_t size, const char* format, va_list ap) __attribute__((format(printf, 3, 0)));
int swprintf_m(wchar_t* buf, size_t size, const wchar_t* format, ...);
int vswprintf_m(wchar_t* buf, size_t size, const wchar_t* format, va_list ap);

// ---- search and comparison ---------------------------------------------
char* strrstr(const char* text, const char* pattern);
wchar_t* wcsrstr(const wchar_t* text, const wchar_t* pattern);
char* strnrchr(const char* text, size_t count, int c);
wchar_t* wcsnrchr(const wchar_t* text, size_t count, wchar_t c);
char* memstr(const void* block, size_t length, const char* text);
char* memstri(const void* block, size_t length, const char* text);
char* strcasestr_ascii(const char* text, const char* pattern);
wchar_t* wcscasestr_ascii(const wchar_t* text, const wchar_t* pattern);
int tolower_ascii(int c);
wint_t towlower_ascii(wint_t c);
int _stricmp_ascii(const char* a, const char* b);
int _wcsicmp_ascii(const wchar_t* a, const wchar_t* b);
int _strnicmp_ascii(const char* a, const char* b, size_t count);
int _wcsnicmp_ascii(const wchar_t* a, const wchar_t* b, size_t count);
// 16-bit strings, folded with the locale's towlower.
int wcsncasecmp(const char16_t* a, const char16_t* b, size_t count);

// ---- case change and replacement in place --------------------------------
char* _strlwr(char* s);
char* _strupr(char* s);
wchar_t* _wcslwr(wchar_t* s);
// Upper-cases every %keyword% (a run between two '%' without blank, tab,
// ';' or ',').
char* struprkeywords(char* s);
wchar_t* wcsuprkeywords(wchar_t* s);
char* strreplacechr(char* text, char old_c, char new_c);
wchar_t* wcsreplacechr(wchar_t* text, wchar_t old_c, wchar_t new_c);
// Number of replacements; 0 when one did not fit (those made before stay).
int strreplacestr(char* text, size_t size, const char* pattern, const char* replacement);
int wcsreplacestr(wchar_t* text, size_t size, const wchar_t* pattern, const wchar_t* replacement);
// Macros: "name=value|name=value..."; true when every value went in whole.
bool ExpandMacroA(char* text, size_t size, const char* macros);
bool ExpandMacroW(wchar_t* text, size_t size, const wchar_t* macros);

// ---- tags, entities, literal numbers, percent escapes -------------------
void MakeTagStringFromUnicode(const wchar_t* src, char* out, size_t size);
void MakeTagStringFromAnsi(const char* src, char* out, size_t size);
void MakeUnicodeStringFromTag(const char* src, wchar_t* out, size_t size);
void MakeAnsiStringFromTag(const char* src, char* out, size_t size);
void RemoveTagA(const char* src, char* out, size_t size);
void RemoveTagW(const wchar_t* src, wchar_t* out, size_t size);
bool GetTagAttribTextA(const char* tag, const char* name, char* out, size_t size);
bool GetTagAttribTextW(const wchar_t* tag, const wchar_t* name, wchar_t* out, size_t size);
bool GetTagAttribValueA(const char* tag, const char* name, uint32_t* value);
// forms: "one|two to four|other", each a format that receives the number
// with one integer conversion. Result: the length written.
int MakeLiteralNumberA(const char* forms, int number, char* out, size_t size);
// Results: characters written before the terminator.
size_t EncodeEscapedStringA(const wchar_t* src, char* out, size_t size);
size_t EncodeEscapedStringW(const wchar_t* src, wchar_t* out, size_t size);
// length (size_t)-1: the whole source up to its terminator.
size_t DecodeEscapedStringA(const char* src, size_t length, wchar_t* out, size_t size);
size_t DecodeEscapedStringW(const wchar_t* src, size_t length, wchar_t* out, size_t size);
size_t DecodeEscapedStringA2A(const char* src, size_t length, char* out, size_t size);

// ---- conversions between widths ----------------------------------------
// The one converter behind the 16-bit conversions. Empty names stand for the
// locale's code set (the target with transliteration). Returns the output
// position after the last byte written; the caller terminates there.
// Aborts when no converter can be opened or closed.
char* iconv2(const char* from, const char* to, const char* in, size_t in_bytes, char* out, size_t out_room,
             size_t skip);
void MakeAnsiStringFromUnicode(const char16_t* src, char* out, size_t size);
void MakeUnicodeStringFromAnsi(const char* src, char16_t* out, size_t size);
void MakeUnicodeStringFromUnicode16(const char16_t* src, wchar_t* out, size_t size);
void MakeUnicode16StringFromUnicode(const wchar_t* src, char16_t* out, size_t size);
void MakeAnsiStringFromUnicode(const wchar_t* src, char* out, size_t size);
void MakeUnicodeStringFromAnsi(const char* src, wchar_t* out, size_t size);
void MakeAnsiStringFromUnicode_CharsetNumeric(const wchar_t* src, char* out, size_t size);
bool MakeUTF8StringFromUnicode(const wchar_t* src, char* out, size_t size);
size_t str27bit(const char* src, char* out, size_t size);
size_t wcs27bit(const wchar_t* src, char* out, size_t size);

// ---- lengths ------------------------------------------------------------
size_t wcslen(const char16_t* s);
size_t GetAnsiLenA(const char* s);
size_t GetAnsiLenW(const wchar_t* s);
size_t GetAnsiLenW_CharsetNumeric(const wchar_t* s);
size_t _tcsclen(const char* s);
size_t UTF8Len(uint32_t c);
size_t GetUTF8LenW(const wchar_t* s);

// ---- parsing --------------------------------------------------------------
// 0 when the text was not empty and consumed to its end, else 1; the low 32
// bits of the conversion are stored in every case.
int _tcsintparse_base(const char* text, uint32_t* value, int base);
char* strtok_m(char* text, const char* delims, char** cursor);
wchar_t* wcstok_m(wchar_t* text, const wchar_t* delims, wchar_t** cursor);
// Splits text in place into at most count fields, each stored through the
// next char** argument; delims NULL means ";, ". Result: fields stored.
int ParseSubstrings(char* text, const char* delims, int count, ...);
int ParseSubstringsV(char* text, const char* delims, int count, va_list ap);

// ---- other ------------------------------------------------------------------
// On equal values both return b.
template <class T> inline T& min_s(T& a, T& b) { return a < b ? a : b; }
template <class T> inline const T& min_s(const T& a, const T& b) { return a < b ? a : b; }
template <class T> inline T& max_s(T& a, T& b) { return b < a ? a : b; }
template <class T> inline const T& max_s(const T& a, const T& b) { return b < a ? a : b; }
