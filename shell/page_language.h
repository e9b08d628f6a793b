#pragma once

#include <string>

// The page speaks Chinese or English.
inline constexpr const char* page_chinese = "zh";
inline constexpr const char* page_english = "en";

// The page's language for the desktop's, given as the toolkit names it
// ("en_US", "zh_CN", "en"): English for any English name, Chinese, the
// page's first language, for every other name and for none.
std::string page_language_for(const std::string& desktop_language);
