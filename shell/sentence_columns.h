#pragma once

#include "held_result.h"
#include "json_out.h"

// A result for the page: "text": T, "sentences": COLUMNS, as members of an
// object the caller has opened. COLUMNS are parallel arrays,
// {"bg": [MS...], "ed": [MS...], "length": [N...]}, when the sentences'
// texts joined make up T: each N is the sentence's length in UTF-16 code
// units, so the page slices T and the text travels once. Otherwise
// "text": [T...] stands in place of "length". "speaker": [ID or ""...]
// comes only when some sentence has one.
void write_result_members(JsonOut& out, const HeldResult& result);
