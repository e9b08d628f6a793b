#pragma once

// The script-message channel the page posts its calls on.
inline constexpr const char* bridge_channel = "ruvasto";

// The text of bridge.js, run in the page before any page script.
extern const char* const bridge_script;
