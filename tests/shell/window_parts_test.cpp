// The window's pieces as the toolkit really made them, read back from GTK and
// WebKitGTK, in a display of the test's own.
#include "ui.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <memory>
#include <string>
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
    void SetUp() override {
        wxApp::SetInstance(new wxApp);
        static char name[] = "window_parts_test";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        ASSERT_TRUE(wxEntryStart(argc, argv));
        ASSERT_TRUE(wxTheApp->CallOnInit());
    }
    void TearDown() override { wxEntryCleanup(); }
};

const testing::Environment* const toolkit = testing::AddGlobalTestEnvironment(new Toolkit);

// A top-level window to parent the pieces, gone with the test.
struct Frame {
    Frame() : window(new wxFrame(nullptr, wxID_ANY, "parts")) {}
    ~Frame() { window->Destroy(); }
    wxFrame* window;
};

struct Prompt {
    std::string text;
    std::string secondary;
    bool no_is_default = false;
    int answer = 0;
};

// Shows the prompt, reads it while it is up, and answers No.
Prompt shown_prompt(wxMessageDialog& dialog) {
    Prompt seen;
    wxTimer look;
    look.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        GtkWidget* widget = dialog.GetHandle();
        gchar* text = nullptr;
        gchar* secondary = nullptr;
        g_object_get(widget, "text", &text, "secondary-text", &secondary, nullptr);
        seen.text = text ? text : "";
        seen.secondary = secondary ? secondary : "";
        g_free(text);
        g_free(secondary);
        GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), GTK_RESPONSE_NO);
        seen.no_is_default = no && gtk_widget_has_default(no);
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_NO);
    });
    look.StartOnce(200);
    seen.answer = dialog.ShowModal();
    return seen;
}

std::string filter_name(GtkFileFilter* filter) {
    const char* name = gtk_file_filter_get_name(filter);
    return name ? name : "";
}

bool passes(GtkFileFilter* filter, const std::string& file_name) {
    GtkFileFilterInfo info{};
    info.contains =
        static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
    info.display_name = file_name.c_str();
    info.filename = file_name.c_str();
    return gtk_file_filter_filter(filter, &info) != FALSE;
}

} // namespace

TEST(Window, ClosePromptAsksTheFixedQuestionAndNothingElse) {
    Frame frame;
    for (const bool job_running : {false, true}) {
        std::unique_ptr<wxMessageDialog> prompt = make_close_prompt(frame.window, job_running);
        const Prompt seen = shown_prompt(*prompt);
        EXPECT_EQ(seen.text, "确定要关闭吗?");
        EXPECT_EQ(seen.secondary, "");
        EXPECT_EQ(seen.answer, wxID_NO);
        EXPECT_EQ(seen.no_is_default, job_running);
    }
}

namespace {

void expect_open_dialog(bool several) {
    SCOPED_TRACE(several ? "several files" : "one file");
    Frame frame;
    std::unique_ptr<wxFileDialog> dialog = make_open_dialog(frame.window, several);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog->GetHandle());
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_EQ(gtk_file_chooser_get_select_multiple(chooser), several ? TRUE : FALSE);

    std::vector<GtkFileFilter*> filters;
    GSList* listed = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = listed; item; item = item->next)
        filters.push_back(GTK_FILE_FILTER(item->data));
    g_slist_free(listed);
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filter_name(filters[0]), "音频文件(*.mp3;*.wav;*.flac;*.m4a;*.opus)");
    EXPECT_EQ(filter_name(filters[1]), "全部文件 (*.*)");
    EXPECT_EQ(gtk_file_chooser_get_filter(chooser), filters[0]);

    struct Shown {
        std::string name;
        bool as_audio;
        bool as_any;
    };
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
        EXPECT_EQ(passes(filters[1], c.name), c.as_any) << c.name;
    }
}

} // namespace

// openFile's dialog takes one file, openFiles' several; both filter alike.
TEST(Window, OpenDialogsChooseThroughAudioThenAllFiles) {
    for (const bool several : {false, true})
        expect_open_dialog(several);
}

TEST(Window, PageViewHasItsDeveloperToolsAtHand) {
    Frame frame;
    wxWebView* view = make_page_view(frame.window);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->IsAccessToDevToolsEnabled());
    WebKitSettings* settings =
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view->GetNativeBackend()));
    EXPECT_TRUE(webkit_settings_get_enable_developer_extras(settings));
}
