/*
 * Turns a finished transcript into a Markdown or a Word document. document_turns groups the
 * sentences into paragraphs, by speaker where any sentence names one and otherwise by pauses. Both
 * formats then write the title, the date line and each turn with its speaker and start time. The
 * Word document is built as five XML parts, which zipped packs into a zip archive in memory
 * through libzip and reads back into a string.
 */
#include "documents.h"

#include "utf8.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <zip.h>

namespace {

std::string title_of(const ExportSource& source) {
    return one_line(std::filesystem::path(source.file).filename().string());
}

// Any ASCII byte but a blank or tab, punctuation included; bytes of multi-byte UTF-8 are 0x80 or
// above, so two CJK lines join with no blank.
bool is_ascii_word(char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != ' ' && c != '\t';
}

} // namespace

std::vector<Turn> document_turns(const std::vector<SentenceView>& sentences) {
    // Decided over all sentences: if one names a speaker, turns split on speaker changes alone and
    // pauses are ignored.
    const bool speakers = std::any_of(sentences.begin(), sentences.end(),
                                      [](const SentenceView& s) { return !s.speaker.empty(); });
    std::vector<Turn> turns;
    std::int64_t last_end = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const SentenceView& sentence = sentences[i];
        // Blank sentences join no turn and leave last_end as it was, so a pause is measured across
        // them.
        if (one_line(sentence.text).empty())
            continue;
        // Compared with the turn's last sentence, which is never blank. Without speakers, a
        // sentence ending at 5000 followed by one at 6500 stays in the turn (1500 < 2000); one at
        // 7000 opens a new turn.
        const bool same = !turns.empty() &&
                          (speakers ? sentences[turns.back().end - 1].speaker == sentence.speaker
                                    : sentence.bg_ms - last_end < paragraph_pause_ms);
        if (same)
            turns.back().end = i + 1;
        else
            turns.push_back({i, i + 1, sentence.bg_ms});
        // max guards against a sentence whose ed_ms lies before its bg_ms.
        last_end = std::max(sentence.bg_ms, sentence.ed_ms);
    }
    return turns;
}

std::string turn_text(const std::vector<SentenceView>& sentences, const Turn& turn) {
    std::string out;
    for (std::size_t i = turn.first; i < turn.end; ++i) {
        const std::string line = one_line(sentences[i].text);
        if (line.empty())
            continue;
        if (!out.empty() && is_ascii_word(out.back()) && is_ascii_word(line.front()))
            out += ' ';
        out += line;
    }
    return out;
}

std::string turn_speaker(const ExportSource& source, const Turn& turn) {
    // first is always the non-blank sentence that opened the turn.
    const std::string_view speaker = source.sentences[turn.first].speaker;
    return speaker.empty() ? std::string() : speaker_label(speaker, source.speakers);
}

std::string document_dateline(const ExportSource& source) {
    // A created_ms of zero or less is taken as unknown, and the current time is used.
    const std::time_t when = source.created_ms > 0
                                 ? static_cast<std::time_t>(source.created_ms / 1000)
                                 : std::time(nullptr);
    std::tm local{};
    localtime_r(&when, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::int64_t length = 0;
    // The recording's length is the latest end of any sentence, not the last sentence's end.
    for (const SentenceView& sentence : source.sentences)
        length = std::max(length, sentence.ed_ms);
    return source.sentences.empty() ? std::string(date)
                                    : std::string(date) + " · " + clock_text(length);
}

namespace {

// Backslashes what Markdown reads as markup anywhere in a line.
void append_markdown(std::string& out, std::string_view text) {
    for (const char c : text) {
        // Going byte by byte works on UTF-8 because each marked character is ASCII and never
        // occurs inside a multi-byte sequence; a*b becomes a\*b.
        if (std::string_view("\\`*_[]<>~&|#").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
}

// The same, and what it would read as a heading, a quote, a list or a rule
// where the text opens a line.
void append_markdown_line(std::string& out, std::string_view text) {
    // Leading digits followed by a dot or parenthesis, as in 12. or 3), would read as a numbered
    // list, so the backslash goes before that mark, giving 12\.; digits alone, as in 2024, are
    // left. A leading dash, plus, equals, quote or colon is escaped outright.
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (!text.empty() && std::string_view("-+=>:").find(text.front()) != std::string_view::npos)
        out += '\\';
    else if (digits > 0 && digits < text.size() && (text[digits] == '.' || text[digits] == ')')) {
        out.append(text.substr(0, digits));
        out += '\\';
        text.remove_prefix(digits);
    }
    append_markdown(out, text);
}

} // namespace

std::string to_markdown(const ExportSource& source) {
    std::string out = "# ";
    append_markdown(out, title_of(source));
    out += "\n\n";
    append_markdown_line(out, document_dateline(source));
    out += "\n\n";
    // Without sentences the plain text stands as one paragraph, joined to one line.
    if (source.sentences.empty()) {
        const std::string text = one_line(source.text);
        if (!text.empty()) {
            append_markdown_line(out, text);
            out += "\n\n";
        }
        return out;
    }
    for (const Turn& turn : document_turns(source.sentences)) {
        const std::string speaker = turn_speaker(source, turn);
        // The speaker and the turn's start go in bold; the turn text follows the closing marks, so
        // it never opens a line and needs only append_markdown.
        out += "**";
        if (!speaker.empty()) {
            append_markdown(out, speaker);
            out += ' ';
        }
        out += clock_text(turn.bg_ms) + "** ";
        append_markdown(out, turn_text(source.sentences, turn));
        out += "\n\n";
    }
    return out;
}

std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = valid_utf8_length(text, at);
        // A byte that starts no valid character is dropped alone, and the scan resumes at the next
        // byte.
        if (length == 0) {
            ++at;
            continue;
        }
        // Only the first byte is compared for the escapes, since every lead byte of a multi-byte
        // character is 0x80 or above; byte(2) >= 0xBE takes both EF BF BE and EF BF BF.
        const char c = text[at];
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
        // U+FFFE and U+FFFF are no characters to XML; below U+0020 only tab and line ends are.
        const bool forbidden =
            (length == 1 && static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' &&
             c != '\r') ||
            (length == 3 && byte(0) == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE);
        if (!forbidden) {
            if (c == '&')
                out += "&amp;";
            else if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else if (c == '"')
                out += "&quot;";
            else
                out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

namespace {

constexpr const char* xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* wordml = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* relationships =
    "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* office_relationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Declares the content types of the two overridden parts, under the same names that to_docx adds
// them by.
std::string content_types_part() {
    return std::string(xml_head) +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
           "<Override PartName=\"/word/styles.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
           "</Types>";
}

// A single relationship, rId1, of the given type under the office relationships namespace; it
// serves both the package's link to the document and the document's link to its styles.
std::string relationship_part(const char* type, const char* target) {
    return std::string(xml_head) + "<Relationships xmlns=\"" + relationships +
           "\"><Relationship Id=\"rId1\" Type=\"" + office_relationships + "/" + type +
           "\" Target=\"" + target + "\"/></Relationships>";
}

// Sizes are in half-points, so 22 is 11 pt and 40 is 20 pt; spacing is in twentieths of a point,
// and a line of 276 with rule auto is 1.15 lines. The style ids are the ones document_part names.
std::string styles_part() {
    return std::string(xml_head) + "<w:styles xmlns:w=\"" + wordml +
           "\">"
           "<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"22\"/></w:rPr></w:rPrDefault>"
           "<w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"276\" "
           "w:lineRule=\"auto\"/></w:pPr></w:pPrDefault></w:docDefaults>"
           "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">"
           "<w:name w:val=\"Normal\"/><w:qFormat/></w:style>"
           "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/>"
           "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/>"
           "<w:pPr><w:spacing w:after=\"120\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"40\"/></w:rPr>"
           "</w:style>"
           "<w:style w:type=\"paragraph\" w:styleId=\"Subtitle\"><w:name w:val=\"Subtitle\"/>"
           "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/>"
           "<w:pPr><w:spacing w:after=\"360\"/></w:pPr><w:rPr><w:color w:val=\"595959\"/></w:rPr>"
           "</w:style>"
           "<w:style w:type=\"character\" w:styleId=\"SpeakerName\"><w:name w:val=\"Speaker "
           "Name\"/><w:qFormat/><w:rPr><w:b/><w:color w:val=\"1F3864\"/></w:rPr></w:style>"
           "<w:style w:type=\"character\" w:styleId=\"TurnTime\"><w:name w:val=\"Turn Time\"/>"
           "<w:rPr><w:color w:val=\"767676\"/></w:rPr></w:style>"
           "</w:styles>";
}

void append_paragraph(std::string& out, const char* style, std::string_view text) {
    out += "<w:p>";
    // A null style leaves the paragraph in the default Normal style.
    if (style)
        out += std::string("<w:pPr><w:pStyle w:val=\"") + style + "\"/></w:pPr>";
    out += "<w:r><w:t xml:space=\"preserve\">" + xml_text(text) + "</w:t></w:r></w:p>";
}

void append_run(std::string& out, const char* style, std::string_view text) {
    out += "<w:r>";
    if (style)
        out += std::string("<w:rPr><w:rStyle w:val=\"") + style + "\"/></w:rPr>";
    // preserve keeps the trailing blank that document_part appends to the speaker and time runs.
    out += "<w:t xml:space=\"preserve\">";
    out += xml_text(text);
    out += "</w:t></w:r>";
}

std::string document_part(const ExportSource& source) {
    std::string out;
    // A rough estimate only, to save reallocations; the output may outgrow it.
    out.reserve(source.text.size() + source.sentences.size() * 16 + 4096);
    out += xml_head;
    out += std::string("<w:document xmlns:w=\"") + wordml + "\"><w:body>";
    append_paragraph(out, "Title", title_of(source));
    append_paragraph(out, "Subtitle", document_dateline(source));
    if (source.sentences.empty()) {
        const std::string text = one_line(source.text);
        if (!text.empty())
            append_paragraph(out, nullptr, text);
    }
    // With no sentences, document_turns returns no turns and this loop adds nothing.
    for (const Turn& turn : document_turns(source.sentences)) {
        const std::string speaker = turn_speaker(source, turn);
        // Each turn is one paragraph of up to three runs, with the speaker and the time each
        // followed by a blank.
        out += "<w:p>";
        if (!speaker.empty())
            append_run(out, "SpeakerName", speaker + " ");
        append_run(out, "TurnTime", clock_text(turn.bg_ms) + " ");
        append_run(out, nullptr, turn_text(source.sentences, turn));
        out += "</w:p>";
    }
    // A4 in twentieths of a point, 11906 by 16838, with margins of 1440, one inch.
    out += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" "
           "w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"708\" "
           "w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
    return out;
}

struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ErrorFini {
    void operator()(zip_error_t* error) const { zip_error_fini(error); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceFree>;
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveDiscard>;

[[noreturn]] void zip_failed(const char* what, zip_error_t* error) {
    throw std::runtime_error(std::string("cannot make the document: ") + what + ": " +
                             zip_error_strerror(error));
}

// The parts put in a zip archive in memory; they must outlive it.
std::string zipped(const std::vector<std::pair<const char*, const std::string*>>& parts) {
    zip_error_t error;
    zip_error_init(&error);
    // Owns only the zip_error_fini call, so the error is released on every exit, a throw from
    // zip_failed included.
    const std::unique_ptr<zip_error_t, ErrorFini> error_kept(&error);
    SourceHandle buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer)
        zip_failed("buffer", &error);
    ArchiveHandle archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
    if (!archive)
        zip_failed("archive", &error);
    // The archive takes the buffer over; kept, it outlives the archive's close.
    zip_source_keep(buffer.get());
    for (const auto& [name, data] : parts) {
        // With freep 0, libzip neither copies nor frees the data, so each part's string must live
        // until zip_close has written it.
        SourceHandle part(zip_source_buffer(archive.get(), data->data(), data->size(), 0));
        if (!part)
            zip_failed(name, zip_get_error(archive.get()));
        // On failure part still owns its source and frees it; on success the archive does, hence
        // the release below.
        if (zip_file_add(archive.get(), name, part.get(), ZIP_FL_ENC_UTF_8) < 0)
            zip_failed(name, zip_get_error(archive.get()));
        (void)part.release(); // the archive's now
    }
    // zip_close writes the archive into buffer and frees the archive; if it fails, the handle
    // discards the archive instead.
    if (zip_close(archive.get()) < 0)
        zip_failed("close", zip_get_error(archive.get()));
    (void)archive.release();
    // Reads back from the kept buffer: a seek to the end gives the size, then a seek back to the
    // start and a single read.
    if (zip_source_open(buffer.get()) < 0)
        zip_failed("reading", zip_source_error(buffer.get()));
    std::string out;
    if (zip_source_seek(buffer.get(), 0, SEEK_END) == 0) {
        const zip_int64_t size = zip_source_tell(buffer.get());
        if (size > 0 && zip_source_seek(buffer.get(), 0, SEEK_SET) == 0) {
            out.resize(static_cast<std::size_t>(size));
            const zip_int64_t read =
                zip_source_read(buffer.get(), out.data(), static_cast<zip_uint64_t>(size));
            out.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
        }
    }
    zip_source_close(buffer.get());
    // A failed seek or read leaves out empty, as does an archive of no bytes, and each ends in an
    // error.
    if (out.empty())
        zip_failed("reading", zip_source_error(buffer.get()));
    return out;
}

} // namespace

std::string to_docx(const ExportSource& source) {
    // Each part stays a named local because zipped keeps pointers to it, not copies.
    const std::string types = content_types_part();
    const std::string package_rels = relationship_part("officeDocument", "word/document.xml");
    const std::string document_rels = relationship_part("styles", "styles.xml");
    const std::string styles = styles_part();
    const std::string document = document_part(source);
    return zipped({{"[Content_Types].xml", &types},
                   {"_rels/.rels", &package_rels},
                   {"word/_rels/document.xml.rels", &document_rels},
                   {"word/styles.xml", &styles},
                   {"word/document.xml", &document}});
}
