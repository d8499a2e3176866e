// The calls of the page library libvemoraphp that the web interface makes,
// and the log callback the program exports for it.
#pragma once

#include "config/ServerConfig.h"

extern "C" {
int tolvaapi_init(int reserved, const char* ini_path);
const char* tolvaapi_exec2(const char* path, ScriptReadFn read, void* read_ctx, ScriptWriteFn write, void* write_ctx,
                           ScriptHeaderFn header, void* header_ctx, char** envp, int* status, _header_mode mode);
void tolvaapi_fini();
void log_tolvaapi(const char* text);
}
