#pragma once

#include "json_out.h"
#include "result_formats.h"

#include <string_view>
#include <vector>

// Sentences for the page as parallel arrays:
// {"bg": [MS...], "ed": [MS...], "text": [T...]}, with "speaker": [ID or ""...]
// only when some sentence has one. A long result in a fraction of the bytes
// of an object per sentence, and quicker for the page to read.
void write_sentence_columns(JsonOut& out, const std::vector<SentenceView>& sentences);

// True when the sentences' texts joined, in order, are `text` exactly.
bool sentences_make_up(std::string_view text, const std::vector<SentenceView>& sentences);
