// The window's pieces as the toolkit really made them, read back from GTK and
// WebKitGTK, in a display of the test's own.
#include "ui.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/webview.h>
#include <wx/wx.h>

namespace {

// The toolkit, started once for the whole binary with a plain application.
class Toolkit : public testing::Environment {
  public:
    // SetUp installs a bare wxApp before wxEntryStart, so the toolkit starts with no application
    // class of the program's own. The argv array is static so that its strings outlive this call.
    void SetUp() override {
        wxApp::SetInstance(new wxApp);
        static char name[] = "window_parts_test";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        ASSERT_TRUE(wxEntryStart(argc, argv));
        ASSERT_TRUE(wxTheApp->CallOnInit());
    }
    // TearDown runs once, after every test, and pairs wxEntryCleanup with the wxEntryStart above.
    void TearDown() override { wxEntryCleanup(); }
};

// The registration runs during static initialisation, so googletest has the environment before any
// test starts; googletest owns and deletes it, and the variable exists only to run the call.
const testing::Environment* const toolkit = testing::AddGlobalTestEnvironment(new Toolkit);

// A top-level window to parent the pieces, gone with the test.
struct Frame {
    // The frame is never shown and only parents the dialogs and views. Destroy hands it to wx's
    // own deletion. Each test declares its Frame before the dialogs it parents, so the dialogs are
    // released first.
    Frame() : window(new wxFrame(nullptr, wxID_ANY, "parts")) {}
    ~Frame() { window->Destroy(); }
    wxFrame* window;
};

// Holds what shown_prompt read from the live GTK message dialog. answer is ShowModal's return
// value, and no_is_default records whether the No button held the window's default.
struct Prompt {
    std::string text;
    std::string secondary;
    std::string title;
    std::string yes;
    std::string no;
    bool no_is_default = false;
    int answer = 0;
};

// Returns the label as set on the button for a GTK response id, mnemonic underscore included (so
// "_No", not "No"). It returns an empty string when there is no such button or the widget is not a
// GtkButton.
std::string button_label(GtkWidget* dialog, int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    const char* label =
        button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    return label ? label : "";
}

// Maps an untitled window to an empty string, so comparisons never meet a null pointer.
std::string title_of(GtkWidget* dialog) {
    const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
    return title ? title : "";
}

// Shows the prompt, reads it while it is up, and answers No.
Prompt shown_prompt(wxMessageDialog& dialog) {
    Prompt seen;
    // A one-shot wx timer is how the test acts while ShowModal blocks. It is started before
    // ShowModal, so its handler runs from inside the dialog's modal loop, after 200 ms.
    wxTimer look;
    look.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        GtkWidget* widget = dialog.GetHandle();
        gchar* text = nullptr;
        gchar* secondary = nullptr;
        // g_object_get hands back newly allocated copies of string properties, so they are copied
        // into seen and then freed.
        g_object_get(widget, "text", &text, "secondary-text", &secondary, nullptr);
        seen.text = text ? text : "";
        seen.secondary = secondary ? secondary : "";
        g_free(text);
        g_free(secondary);
        seen.title = title_of(widget);
        seen.yes = button_label(widget, GTK_RESPONSE_YES);
        seen.no = button_label(widget, GTK_RESPONSE_NO);
        GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), GTK_RESPONSE_NO);
        // gtk_widget_has_default tells whether No is the widget that Enter activates in this
        // window.
        seen.no_is_default = no && gtk_widget_has_default(no);
        // The GTK response ends the modal loop; wx reports GTK_RESPONSE_NO as wxID_NO, which the
        // tests expect as the answer.
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_NO);
    });
    look.StartOnce(200);
    // The handler captures seen and dialog by reference; both live until ShowModal has returned.
    seen.answer = dialog.ShowModal();
    return seen;
}

std::string filter_name(GtkFileFilter* filter) {
    const char* name = gtk_file_filter_get_name(filter);
    return name ? name : "";
}

// Builds a GtkFileFilterInfo that claims both the display name and the file name are known, with
// both set to file_name, so name patterns have something to match. The pointers are valid only
// during this call.
bool passes(GtkFileFilter* filter, const std::string& file_name) {
    GtkFileFilterInfo info{};
    info.contains =
        static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
    info.display_name = file_name.c_str();
    info.filename = file_name.c_str();
    return gtk_file_filter_filter(filter, &info) != FALSE;
}

// The list returned by gtk_file_chooser_list_filters is freed here, but the filters in it stay
// owned by the chooser. The returned pointers are good only while the dialog lives.
std::vector<GtkFileFilter*> filters_of(GtkFileChooser* chooser) {
    std::vector<GtkFileFilter*> filters;
    GSList* listed = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = listed; item; item = item->next)
        filters.push_back(GTK_FILE_FILTER(item->data));
    g_slist_free(listed);
    return filters;
}

// What each dialog says in each of the page's languages; the Chinese words
// of the question and of the audio filters are the program's fixed ones.
struct Words {
    const char* language;
    const char* close_question;
    const char* close_title;
    const char* yes;
    const char* no;
    const char* open_title;
    const char* audio_filter;
    const char* any_filter;
    const char* open_button;
    const char* cancel_button;
    const char* save_title;
    const char* save_button;
    const char* text_filter;
    const char* subtitle_filter;
    const char* replace_question;
    const char* replace_button;
};

// Each string is compared exactly against what GTK reports, mnemonic underscores and the patterns
// in filter names included. The first field is the page language passed to the ui functions.
const Words languages[] = {
    {"zh", "确定要关闭吗?", "关闭窗口", "是(_Y)", "否(_N)", "选择音频文件",
     "音频文件(*.mp3;*.wav;*.flac;*.m4a;*.opus)", "全部文件 (*.*)", "打开(_O)", "取消(_C)",
     "另存为", "保存(_S)", "纯文本 (*.txt)", "SRT 字幕 (*.srt)", "“会议.txt”已存在，要替换它吗?",
     "替换(_R)"},
    {"en", "Are you sure you want to close?", "Close window", "_Yes", "_No", "Choose an audio file",
     "Audio files (*.mp3;*.wav;*.flac;*.m4a;*.opus)", "All files (*.*)", "_Open", "_Cancel",
     "Save as", "_Save", "Plain text (*.txt)", "SRT subtitles (*.srt)",
     "“会议.txt” already exists. Replace it?", "_Replace"},
};

} // namespace

// For each language and both job states, the test builds the close prompt, shows it, and reads it
// back. No becomes the default only while a job runs. The answer is always wxID_NO, because
// shown_prompt answers No.
TEST(Window, ClosePromptAsksTheFixedQuestionInThePagesLanguageAndNothingElse) {
    Frame frame;
    for (const Words& words : languages) {
        for (const bool job_running : {false, true}) {
            // Labels each failure with its case, for example "en running".
            SCOPED_TRACE(std::string(words.language) + (job_running ? " running" : " idle"));
            std::unique_ptr<wxMessageDialog> prompt =
                make_close_prompt(frame.window, words.language, job_running);
            const Prompt seen = shown_prompt(*prompt);
            EXPECT_EQ(seen.text, words.close_question);
            EXPECT_EQ(seen.secondary, "");
            EXPECT_EQ(seen.title, words.close_title);
            EXPECT_EQ(seen.yes, words.yes);
            EXPECT_EQ(seen.no, words.no);
            EXPECT_EQ(seen.answer, wxID_NO);
            EXPECT_EQ(seen.no_is_default, job_running);
        }
    }
}

namespace {

// Reads the GtkFileChooser behind the wxFileDialog without showing it. An ASSERT failure here
// returns from this helper only, and the caller's loop goes on with the next case.
void expect_open_dialog(const Words& words, bool several) {
    SCOPED_TRACE(std::string(words.language) + (several ? " several files" : " one file"));
    Frame frame;
    std::unique_ptr<wxFileDialog> dialog = make_open_dialog(frame.window, words.language, several);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog->GetHandle());
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_EQ(gtk_file_chooser_get_select_multiple(chooser), several ? TRUE : FALSE);
    EXPECT_EQ(title_of(dialog->GetHandle()), words.open_title);
    EXPECT_EQ(button_label(dialog->GetHandle(), GTK_RESPONSE_ACCEPT), words.open_button);
    EXPECT_EQ(button_label(dialog->GetHandle(), GTK_RESPONSE_CANCEL), words.cancel_button);

    const std::vector<GtkFileFilter*> filters = filters_of(chooser);
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filter_name(filters[0]), words.audio_filter);
    EXPECT_EQ(filter_name(filters[1]), words.any_filter);
    // The audio filter, listed first, must be the one selected when the dialog opens.
    EXPECT_EQ(gtk_file_chooser_get_filter(chooser), filters[0]);

    struct Shown {
        std::string name;
        bool as_audio;
        bool as_any;
    };
    // Each name is listed with whether the audio filter and the any-file filter should accept it.
    // For example, "talk.mp3.txt" fails the audio filter because "*.mp3" must match at the end of
    // the name, while ".mp3" passes both filters.
    const std::vector<Shown> cases{
        {"talk.mp3", true, true},
        {"talk.wav", true, true},
        {"talk.flac", true, true},
        {"talk.m4a", true, true},
        {"talk.opus", true, true},
        {"会议 1.mp3", true, true},
        {"talk.ogg", false, true},
        {"talk.mp3.txt", false, true},
        {".mp3", true, true},
        // "*.*" wants a dot in the name.
        {"mp3", false, false},
    };
    for (const Shown& c : cases) {
        EXPECT_EQ(passes(filters[0], c.name), c.as_audio) << c.name;
        // Streaming c.name attaches the file name to any failure.
        EXPECT_EQ(passes(filters[1], c.name), c.as_any) << c.name;
    }
}

} // namespace

// openFile's dialog takes one file, openFiles' several; both filter alike.
TEST(Window, OpenDialogsChooseThroughAudioThenAllFilesInThePagesLanguage) {
    for (const Words& words : languages) {
        for (const bool several : {false, true})
            expect_open_dialog(words, several);
    }
}

TEST(Window, SaveDialogIsTitledAsSavingAndNamesItsFormat) {
    for (const Words& words : languages) {
        SCOPED_TRACE(words.language);
        Frame frame;
        // Each suggested name must bring exactly one filter, the one for its extension: ".txt"
        // gets the plain-text filter and ".srt" gets the subtitle filter.
        for (const auto& [name, filter] : {std::pair{"会议.txt", words.text_filter},
                                           std::pair{"会议.srt", words.subtitle_filter}}) {
            std::unique_ptr<wxFileDialog> dialog =
                make_save_dialog(frame.window, words.language, "/tmp", name);
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog->GetHandle());
            EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
            EXPECT_EQ(title_of(dialog->GetHandle()), words.save_title);
            // Guards against the save dialog carrying the open dialog's title.
            EXPECT_NE(title_of(dialog->GetHandle()), words.open_title);
            EXPECT_EQ(button_label(dialog->GetHandle(), GTK_RESPONSE_ACCEPT), words.save_button);
            EXPECT_EQ(button_label(dialog->GetHandle(), GTK_RESPONSE_CANCEL), words.cancel_button);
            // The question before replacing is ours, in the page's language.
            EXPECT_FALSE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
            // Exactly one filter is expected, so the user cannot switch the save dialog to another
            // format.
            const std::vector<GtkFileFilter*> filters = filters_of(chooser);
            ASSERT_EQ(filters.size(), 1u);
            EXPECT_EQ(filter_name(filters[0]), filter);
        }
        // The replace prompt reuses the cancel label for its No button. No must be the default, so
        // that pressing Enter does not replace the file.
        std::unique_ptr<wxMessageDialog> replace =
            make_replace_prompt(frame.window, words.language, "会议.txt");
        const Prompt seen = shown_prompt(*replace);
        EXPECT_EQ(seen.text, words.replace_question);
        EXPECT_EQ(seen.yes, words.replace_button);
        EXPECT_EQ(seen.no, words.cancel_button);
        EXPECT_TRUE(seen.no_is_default);
    }
}

TEST(Window, PageViewHasItsDeveloperToolsAtHand) {
    Frame frame;
    wxWebView* view = make_page_view(frame.window);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->IsAccessToDevToolsEnabled());
    // WebKit's own setting is read from the WebKitWebView that GetNativeBackend returns, in
    // addition to the flag that wx reports.
    WebKitSettings* settings =
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view->GetNativeBackend()));
    EXPECT_TRUE(webkit_settings_get_enable_developer_extras(settings));
}
