// Message catalogue: turns "ID|default" literals into the text to show
// (translation through gettext, else the default), with "${ProductName}"
// replaced. Returned texts live as long as the process; callers never free.
#pragma once

const char* getstring(const char* literal);
