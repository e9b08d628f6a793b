#pragma once

#include <memory>
#include <string>
#include <vector>

class wxDirDialog;
class wxFileDialog;
class wxMessageDialog;
class wxWebView;
class wxWindow;

// Runs the program: the window on the page until the user closes it.
int run_program(int argc, char** argv);

// The pieces of the window as the toolkit makes them, for the program and for
// tests that look at them. All on the window thread, after the toolkit started.

// Each speaks `language`, the page's (page_language.h), whatever the toolkit's locale.

// The question that closing the window asks; with `keep_by_default`, Enter
// keeps the window.
std::unique_ptr<wxMessageDialog> make_close_prompt(wxWindow* parent, const std::string& language,
                                                   bool keep_by_default);
// The dialog that openFile shows, or with `several_files` the one openFiles shows.
std::unique_ptr<wxFileDialog> make_open_dialog(wxWindow* parent, const std::string& language,
                                               bool several_files = false);
// The dialog that saves a result, in `folder` under `name`, filtered to its extension.
std::unique_ptr<wxFileDialog> make_save_dialog(wxWindow* parent, const std::string& language,
                                               const std::string& folder, const std::string& name);
// The question before a save replaces the file `file_name`; Enter keeps the file.
std::unique_ptr<wxMessageDialog> make_replace_prompt(wxWindow* parent, const std::string& language,
                                                     const std::string& file_name);
// The question before an export replaces the files `names` in its folder; Enter keeps them.
std::unique_ptr<wxMessageDialog> make_replace_files_prompt(wxWindow* parent,
                                                           const std::string& language,
                                                           const std::vector<std::string>& names);
// The dialog that chooses the folder an export writes into.
std::unique_ptr<wxDirDialog> make_folder_dialog(wxWindow* parent, const std::string& language);
// The view that hosts the page, owned by `parent`, before it loads anything.
// Throws std::runtime_error when the toolkit offers no such view.
wxWebView* make_page_view(wxWindow* parent);
