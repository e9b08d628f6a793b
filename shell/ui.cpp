// The program: the window on the page and everything that touches the toolkit.
#include "api.h"
#include "bridge_script.h"
#include "message_router.h"
#include "page_location.h"
#include "workers.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stdpaths.h>
#include <wx/webview.h>
#include <wx/wx.h>

namespace {

constexpr int window_width = 890;
constexpr int window_height = 620;
constexpr const char* window_title = "Ruvasto";
constexpr const char* close_prompt = "确定要关闭吗?";
constexpr const char* audio_wildcard =
    "音频文件(*.mp3;*.wav;*.flac;*.m4a;*.opus)|*.mp3;*.wav;*.flac;*.m4a;*.opus|全部文件 (*.*)|*.*";

// The way from any thread to the page. Only the window thread touches the
// view, so a statement from a late worker finds it gone and does nothing.
class PageLink {
  public:
    void attach(wxWindow* window, wxWebView* view) {
        window_ = window;
        view_ = view;
    }
    void detach() {
        window_ = nullptr;
        view_ = nullptr;
    }

    void run(const std::string& statement) {
        const wxString script = wxString::FromUTF8(statement);
        wxTheApp->CallAfter([this, script] {
            if (view_)
                view_->RunScriptAsync(script);
        });
    }

    std::optional<std::string> choose_file() {
        return on_window_thread([this] { return show_open_dialog(); });
    }

    std::optional<std::string> choose_save_path(const std::string& folder,
                                                const std::string& name) {
        return on_window_thread([=] { return show_save_dialog(folder, name); });
    }

  private:
    // Dialogs belong to the window thread; the calling worker waits for the answer.
    template <typename Dialog> std::optional<std::string> on_window_thread(Dialog dialog) {
        auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
        std::future<std::optional<std::string>> answer = chosen->get_future();
        wxTheApp->CallAfter([chosen, dialog] { chosen->set_value(dialog()); });
        return answer.get();
    }

    std::optional<std::string> show_save_dialog(const std::string& folder,
                                                const std::string& name) {
        const wxString pattern = "*." + wxFileName(wxString::FromUTF8(name)).GetExt();
        wxFileDialog dialog(window_, wxFileSelectorPromptStr, wxString::FromUTF8(folder),
                            wxString::FromUTF8(name), pattern + "|" + pattern,
                            wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
        if (dialog.ShowModal() != wxID_OK)
            return std::nullopt;
        return dialog.GetPath().utf8_string();
    }

    std::optional<std::string> show_open_dialog() {
        wxFileDialog dialog(window_, wxFileSelectorPromptStr, wxEmptyString, wxEmptyString,
                            wxString::FromUTF8(audio_wildcard), wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (dialog.ShowModal() != wxID_OK)
            return std::nullopt;
        return dialog.GetPath().utf8_string();
    }

    wxWindow* window_ = nullptr;
    wxWebView* view_ = nullptr;
};

wxString page_url() {
    const wxFileName program(wxStandardPaths::Get().GetExecutablePath());
    const std::filesystem::path page = find_page(program.GetPath().utf8_string());
    return wxFileName::FileNameToURL(wxFileName(wxString::FromUTF8(page.u8string())));
}

class MainFrame : public wxFrame {
  public:
    MainFrame(PageLink& link, const MessageRouter& router, API& api)
        : wxFrame(nullptr, wxID_ANY, window_title, wxDefaultPosition, wxDefaultSize,
                  wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
          link_(link), router_(router), api_(api) {
        view_ = wxWebView::New();
        if (!view_)
            throw std::runtime_error("no web view backend");
        view_->Create(this, wxID_ANY, wxWebViewDefaultURLStr);
        view_->EnableAccessToDevTools(true);
        view_->EnableContextMenu(true);
        if (!view_->AddScriptMessageHandler(bridge_channel))
            throw std::runtime_error("the web view offers no script messages");
        view_->AddUserScript(wxString::FromUTF8(bridge_script), wxWEBVIEW_INJECT_AT_DOCUMENT_START);
        view_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, &MainFrame::on_message, this);
        Bind(wxEVT_CLOSE_WINDOW, &MainFrame::on_close, this);

        const wxSize client(window_width, window_height);
        SetClientSize(client);
        SetMinClientSize(client);
        SetMaxClientSize(client);
        link_.attach(this, view_);
        view_->LoadURL(page_url());
    }

  private:
    void on_message(wxWebViewEvent& event) { router_.route(event.GetString().utf8_string()); }

    void on_close(wxCloseEvent& event) {
        if (event.CanVeto()) {
            // While a job runs, Enter keeps the window and the job.
            const long keep_default = api_.transfer_running() ? wxNO_DEFAULT : 0;
            wxMessageDialog ask(this, wxString::FromUTF8(close_prompt), wxMessageBoxCaptionStr,
                                wxYES_NO | wxICON_QUESTION | keep_default);
            if (ask.ShowModal() != wxID_YES) {
                event.Veto();
                return;
            }
        }
        link_.detach();
        Destroy();
    }

    PageLink& link_;
    const MessageRouter& router_;
    API& api_;
    wxWebView* view_ = nullptr;
};

class RuvastoApp : public wxApp {
  public:
    bool OnInit() override {
        {
            // Stock buttons and the file dialogs speak the desktop's language; a
            // desktop language without a catalog keeps the toolkit's own texts quietly.
            const wxLogNull quiet;
            locale_.Init(wxLANGUAGE_DEFAULT);
        }
        api_ = std::make_unique<API>(
            credential_file_name, [this](const std::string& statement) { link_.run(statement); },
            [this] { return link_.choose_file(); }, make_service_request_api,
            [this](const std::string& folder, const std::string& name) {
                return link_.choose_save_path(folder, name);
            });
        router_ = std::make_unique<MessageRouter>(
            *api_, [this](const std::string& statement) { link_.run(statement); },
            [this](std::function<void()> task) { workers_.spawn(std::move(task)); });
        auto* frame = new MainFrame(link_, *router_, *api_);
        frame->Show();
        return true;
    }

    int OnRun() override {
        const int status = wxApp::OnRun();
        if (workers_.busy()) {
            // An abandoned job still holds the bridge; end before anything is torn down.
            std::fflush(stdout);
            std::_Exit(status);
        }
        return status;
    }

  private:
    wxLocale locale_;
    PageLink link_;
    Workers workers_;
    std::unique_ptr<API> api_;
    std::unique_ptr<MessageRouter> router_;
};

} // namespace

wxIMPLEMENT_APP(RuvastoApp);
