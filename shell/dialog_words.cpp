/*
 * Holds the dialog texts in two languages and builds the save dialog's filter; any page language
 * other than English picks the Chinese set, and an extension found in the format table gets its
 * own description while any other gets an upper-cased generic one.
 */
#include "dialog_words.h"

#include "page_language.h"
#include "result_formats.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace {

constexpr DialogWords chinese{
    "确定要关闭吗?",
    "关闭窗口",
    "是(&Y)",
    "否(&N)",
    "选择音频文件",
    "音频文件(*.mp3;*.wav;*.flac;*.m4a;*.opus)|*.mp3;*.wav;*.flac;*.m4a;*.opus|全部文件 (*.*)|*.*",
    "另存为",
    "打开(&O)",
    "保存(&S)",
    "取消(&C)",
    "“%s”已存在，要替换它吗?",
    "替换(&R)",
    "选择导出的文件夹",
    "文件夹中已有以下文件，是否替换？",
};

constexpr DialogWords english{
    "Are you sure you want to close?",
    "Close window",
    "&Yes",
    "&No",
    "Choose an audio file",
    "Audio files (*.mp3;*.wav;*.flac;*.m4a;*.opus)|*.mp3;*.wav;*.flac;*.m4a;*.opus|"
    "All files (*.*)|*.*",
    "Save as",
    "&Open",
    "&Save",
    "&Cancel",
    "“%s” already exists. Replace it?",
    "&Replace",
    "Choose a folder to export into",
    "These files are already in the folder. Replace them?",
};

struct FormatName {
    const char* extension;
    const char* chinese;
    const char* english;
};

// One row per export format, looked up by lower-case extension without the dot.
constexpr std::array<FormatName, 6> format_names{{
    {"txt", "纯文本", "Plain text"},
    {"srt", "SRT 字幕", "SRT subtitles"},
    {"vtt", "WebVTT 字幕", "WebVTT subtitles"},
    {"json", "JSON 数据", "JSON data"},
    {"docx", "DOCX 文档", "DOCX document"},
    {"md", "Markdown 文档", "Markdown document"},
}};
// A format the program saves without a name here would be offered as "EXT files".
static_assert(format_names.size() == std::size(export_formats));

// Only an exact match counts; an empty or unknown language reads as Chinese.
bool is_english(const std::string& page_language) {
    return page_language == page_english;
}

} // namespace

const DialogWords& dialog_words(const std::string& page_language) {
    return is_english(page_language) ? english : chinese;
}

std::string save_wildcard(const std::string& page_language, const std::string& file_name) {
    // The extension is what follows the last dot, lower-cased, so "Notes.SRT" gives "srt".
    const std::size_t dot = file_name.rfind('.');
    std::string extension = dot == std::string::npos ? "" : file_name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The pattern keeps the lower-cased extension while an unknown name is upper-cased: "clip.Ogg"
    // on an English page gives "OGG files (*.ogg)|*.ogg".
    const std::string pattern = "*." + extension;
    const auto known = std::find_if(format_names.begin(), format_names.end(),
                                    [&](const FormatName& f) { return extension == f.extension; });
    std::string name;
    if (known != format_names.end()) {
        name = is_english(page_language) ? known->english : known->chinese;
    } else {
        std::string upper = extension;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        name = upper + (is_english(page_language) ? " files" : " 文件");
    }
    // For "a.srt" on an English page the result is "SRT subtitles (*.srt)|*.srt".
    return name + " (" + pattern + ")|" + pattern;
}
