#pragma once

#include <string>

// The words of the window's own dialogs, in the page's language: one language
// on screen whatever the toolkit's locale. Labels mark their mnemonic with '&'.
struct DialogWords {
    const char* close_question;
    const char* close_caption;
    const char* close_yes;
    const char* close_no;
    const char* open_title;
    // The open dialogs' filters: description, then patterns, each pair split by '|'.
    const char* audio_wildcard;
    const char* save_title;
    const char* open_button;
    const char* save_button;
    const char* cancel_button;
    const char* replace_question; // "%s": the file's name
    const char* replace_yes;
    const char* folder_title;
    // The names of the files an export would replace follow it, a line each.
    const char* replace_many_question;
};

// For page_chinese or page_english (page_language.h); Chinese for any other.
const DialogWords& dialog_words(const std::string& page_language);

// The save dialog's one filter, as description and pattern split by '|', for
// a file name ending in a format's extension.
std::string save_wildcard(const std::string& page_language, const std::string& file_name);
