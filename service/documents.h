#pragma once

#include "result_formats.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One paragraph of a document: consecutive sentences of one speaker or,
// where no sentence names a speaker, those between pauses of at least
// paragraph_pause_ms.
struct Turn {
    std::size_t first = 0; // sentences [first, end) of the source
    std::size_t end = 0;
    std::int64_t bg_ms = 0;
};
inline constexpr std::int64_t paragraph_pause_ms = 2000;

std::vector<Turn> document_turns(const std::vector<SentenceView>& sentences);

// A turn's sentences as the page's paragraph view joins them, as one line;
// a blank goes between two Latin words that would otherwise touch.
std::string turn_text(const std::vector<SentenceView>& sentences, const Turn& turn);

// What heads a turn: the speaker's name as the page words it ("" when the turn has no speaker).
std::string turn_speaker(const ExportSource& source, const Turn& turn);

// "2026-12-18 · 01:02:03": the job's date (today's when not known) and the
// recording's length as far as its sentences go.
std::string document_dateline(const ExportSource& source);

// Markdown: the file name as title, the date line, then a paragraph a turn
// opening with the speaker in bold and the turn's start; whatever Markdown
// would read as markup is escaped.
std::string to_markdown(const ExportSource& source);

// A WordprocessingML package with the same paragraphs: the title and the
// names in styles of their own. Characters XML 1.0 forbids are left out.
// Throws std::runtime_error when the package cannot be put together.
std::string to_docx(const ExportSource& source);

// Text as XML character data: escaped, forbidden characters and bytes that
// are not UTF-8 left out.
std::string xml_text(std::string_view text);
