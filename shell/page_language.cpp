/*
 * Maps the desktop's language name to the page's "en" or "zh".
 */
#include "page_language.h"

std::string page_language_for(const std::string& desktop_language) {
    const std::string english = "en";
    // "en" must be the whole name or end at "_", "-" or ".", so "eng" and "" give Chinese.
    const bool is_english =
        desktop_language.compare(0, english.size(), english) == 0 &&
        (desktop_language.size() == english.size() || desktop_language[english.size()] == '_' ||
         desktop_language[english.size()] == '-' || desktop_language[english.size()] == '.');
    return is_english ? page_english : page_chinese;
}
