#pragma once

// The text of bridge.js: a function expression that takes the bridge the
// program serves; bridge_page_script() (message_router.h) calls it.
extern const char* const bridge_script;
