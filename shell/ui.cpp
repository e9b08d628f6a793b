// The program: the window on the page and everything that touches the toolkit.
#include "ui.h"

#include "api.h"
#include "console_log.h"
#include "credential_file.h"
#include "detached_calls.h"
#include "dialog_words.h"
#include "dropped_file.h"
#include "message_router.h"
#include "navigation_rule.h"
#include "page_language.h"
#include "page_location.h"
#include "page_statements.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>
#include <webkit2/webkit2.h>
#include <wx/dirdlg.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stdpaths.h>
#include <wx/uilocale.h>
#include <wx/webview.h>
#include <wx/wx.h>

namespace {

constexpr int window_width = 890;
constexpr int window_height = 620;
constexpr const char* window_title = "Ruvasto";

// ---- One page: what the web engine may load, run and accept for it ----
// wxWebView leaves these to the engine, so they talk to WebKitGTK directly.

WebKitWebView* native_view(wxWebView* view) {
    return WEBKIT_WEB_VIEW(view->GetNativeBackend());
}

// wxWebView's own runner wraps a statement in eval(), which the page's
// content policy forbids; the engine runs it as given.
void evaluate(WebKitWebView* view, const std::string& statement) {
    webkit_web_view_evaluate_javascript(view, statement.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void run_in_page(wxWebView* view, const std::string& statement) {
    evaluate(native_view(view), statement);
}

// Calls `body` with the arguments id and text: the text reaches the page as a
// string value, with no script around it to parse. GLib reads the text where
// it lies, and lets go of it when the call is sent.
void call_in_page(wxWebView* view, const std::string& body, long long id,
                  std::shared_ptr<const std::string> text) {
    auto* held = new std::shared_ptr<const std::string>(std::move(text));
    GVariant* value = g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, (*held)->c_str(), (*held)->size() + 1, TRUE,
        [](gpointer kept) { delete static_cast<std::shared_ptr<const std::string>*>(kept); }, held);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
    g_variant_builder_add(&arguments, "{sv}", "text", value);
    // Sunk and let go here: handed over floating, the engine never drops it,
    // and the program kept a copy of the whole text for each call.
    const std::unique_ptr<GVariant, decltype(&g_variant_unref)> all(
        g_variant_ref_sink(g_variant_builder_end(&arguments)), g_variant_unref);
    webkit_web_view_call_async_javascript_function(native_view(view), body.c_str(), -1, all.get(),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The way from any thread to the page. Only the window thread touches the
// view, so a statement from a late call finds it gone and does nothing.
class PageLink {
  public:
    // The dialogs speak it; set before the first dialog.
    void use_language(std::string language) { language_ = std::move(language); }
    void attach(wxWindow* window, wxWebView* view) {
        window_ = window;
        view_ = view;
    }
    void detach() {
        window_ = nullptr;
        view_ = nullptr;
    }

    // A statement may carry a whole transcript: it is moved, and shared with
    // the call the toolkit copies, never copied itself.
    void run(std::string statement) {
        auto shared = std::make_shared<const std::string>(std::move(statement));
        wxTheApp->CallAfter([this, shared] {
            if (view_)
                run_in_page(view_, *shared);
        });
    }

    // A large answer, as a value: see SettleWithText.
    void settle_with_text(long long id, std::string text) {
        auto shared = std::make_shared<const std::string>(std::move(text));
        wxTheApp->CallAfter([this, id, shared] {
            if (view_)
                call_in_page(view_, settle_text_body(), id, shared);
        });
    }

    std::optional<std::string> choose_file() {
        return on_window_thread([this] { return show_open_dialog(); });
    }

    std::optional<std::vector<std::string>> choose_files() {
        return on_window_thread([this] { return show_open_files_dialog(); });
    }

    std::optional<std::string> choose_save_path(const std::string& folder,
                                                const std::string& name) {
        return on_window_thread([=] { return show_save_dialog(folder, name); });
    }

    std::optional<std::string> choose_folder() {
        return on_window_thread([this]() -> std::optional<std::string> {
            const std::unique_ptr<wxDirDialog> dialog = make_folder_dialog(window_, language_);
            if (dialog->ShowModal() != wxID_OK)
                return std::nullopt;
            return dialog->GetPath().utf8_string();
        });
    }

    bool confirm_replace(const std::vector<std::string>& names) {
        return on_window_thread([this, names] {
            return make_replace_files_prompt(window_, language_, names)->ShowModal() == wxID_YES;
        });
    }

  private:
    // Dialogs belong to the window thread; the calling thread waits for the answer.
    template <typename Dialog> std::invoke_result_t<Dialog> on_window_thread(Dialog dialog) {
        using Chosen = std::invoke_result_t<Dialog>;
        auto chosen = std::make_shared<std::promise<Chosen>>();
        std::future<Chosen> answer = chosen->get_future();
        wxTheApp->CallAfter([chosen, dialog] { chosen->set_value(dialog()); });
        return answer.get();
    }

    // Asks before replacing a file in the page's language, and on No shows
    // the dialog again where the user was.
    std::optional<std::string> show_save_dialog(std::string folder, std::string name) {
        for (;;) {
            const std::unique_ptr<wxFileDialog> dialog =
                make_save_dialog(window_, language_, folder, name);
            if (dialog->ShowModal() != wxID_OK)
                return std::nullopt;
            const wxFileName chosen(dialog->GetPath());
            if (!chosen.Exists() ||
                make_replace_prompt(window_, language_, chosen.GetFullName().utf8_string())
                        ->ShowModal() == wxID_YES)
                return chosen.GetFullPath().utf8_string();
            folder = chosen.GetPath().utf8_string();
            name = chosen.GetFullName().utf8_string();
        }
    }

    std::optional<std::string> show_open_dialog() {
        const std::unique_ptr<wxFileDialog> dialog = make_open_dialog(window_, language_);
        if (dialog->ShowModal() != wxID_OK)
            return std::nullopt;
        return dialog->GetPath().utf8_string();
    }

    std::optional<std::vector<std::string>> show_open_files_dialog() {
        const std::unique_ptr<wxFileDialog> dialog = make_open_dialog(window_, language_, true);
        if (dialog->ShowModal() != wxID_OK)
            return std::nullopt;
        wxArrayString paths;
        dialog->GetPaths(paths);
        std::vector<std::string> chosen;
        for (const wxString& path : paths)
            chosen.push_back(path.utf8_string());
        return chosen;
    }

    std::string language_ = page_chinese;
    wxWindow* window_ = nullptr;
    wxWebView* view_ = nullptr;
};

// ---- One page: the guard ----

// Context-menu entries that would leave the page or save what it links to.
constexpr WebKitContextMenuAction navigating_menu_actions[] = {
    WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
    WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
    WEBKIT_CONTEXT_MENU_ACTION_STOP,
    WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
};

bool is_navigating(WebKitContextMenuItem* item) {
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    for (const WebKitContextMenuAction navigating : navigating_menu_actions) {
        if (action == navigating)
            return true;
    }
    return false;
}

// The address a policy decision is about.
std::string decision_address(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    WebKitURIRequest* request =
        type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE
            ? webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision))
            : webkit_navigation_action_get_request(
                  webkit_navigation_policy_decision_get_navigation_action(
                      WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    const char* uri = webkit_uri_request_get_uri(request);
    return uri ? uri : "";
}

std::string local_path_of(const std::string& uri) {
    std::unique_ptr<gchar, decltype(&g_free)> path(
        g_filename_from_uri(uri.c_str(), nullptr, nullptr), g_free);
    if (!path || !g_utf8_validate(path.get(), -1, nullptr))
        return {};
    return path.get();
}

// Keeps the view on the page: refuses every other navigation and every new
// window before it starts, injects the bridge into the page's top frame only,
// tells which messages come from the page, and hands a dropped file to it.
// Lives no longer than the view; it disconnects itself when it goes.
class PageGuard {
  public:
    PageGuard(wxWebView* view, std::string page_url)
        : view_(native_view(view)), page_url_(std::move(page_url)) {
        allow_module_scripts();
        add_bridge_script();
        take_over("decide-policy", G_CALLBACK(on_decide_policy));
        take_over("create", G_CALLBACK(on_create));
        g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
        g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    }
    PageGuard(const PageGuard&) = delete;
    PageGuard& operator=(const PageGuard&) = delete;
    ~PageGuard() { g_signal_handlers_disconnect_by_data(view_, this); }

    const std::string& page_url() const { return page_url_; }
    // WebKitGTK names no frame for a script message; the view's own address is all there is.
    bool from_page(const wxString& sender) const {
        return is_page_address(page_url_, sender.utf8_string());
    }

  private:
    // The page's parts are modules, and the engine fetches a module for a
    // file page only when file pages may read other files. This view's
    // settings alone change; the page's content policy still lets its
    // scripts fetch nothing, so the setting grants them no reading.
    void allow_module_scripts() {
        webkit_settings_set_allow_file_access_from_file_urls(webkit_web_view_get_settings(view_),
                                                             TRUE);
    }

    void add_bridge_script() {
        const char* const only_the_page[] = {page_url_.c_str(), nullptr};
        const std::string bridge = bridge_page_script();
        WebKitUserScript* script = webkit_user_script_new(
            bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, only_the_page, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_),
                                               script);
        webkit_user_script_unref(script);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
        const std::string address = decision_address(decision, type);
        const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        if (!new_window && is_page_address(static_cast<PageGuard*>(self)->page_url_, address))
            return FALSE;
        log_line(refusal_line(address));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // wxWebView answers these itself before anyone else: it consumes a new
    // window's decision, and for a new view hands back this very one, which
    // the engine cannot take. The guard is their only answer.
    void take_over(const char* signal, GCallback handler) {
        g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_ID,
                                             g_signal_lookup(signal, WEBKIT_TYPE_WEB_VIEW), 0,
                                             nullptr, nullptr, nullptr);
        g_signal_connect(view_, signal, handler, this);
    }

    // A view a script asks for without a policy decision first.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        log_line(refusal_line(uri ? uri : ""));
        return nullptr;
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) {
        std::vector<WebKitContextMenuItem*> leaving;
        for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
            auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
            if (is_navigating(entry))
                leaving.push_back(entry);
        }
        for (WebKitContextMenuItem* entry : leaving)
            webkit_context_menu_remove(menu, entry);
        return FALSE;
    }

    // The engine fetches what is dragged while it moves over the view, long
    // before the drop; the URIs it fetched are what a drop would choose.
    static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint,
                             GtkSelectionData* data, guint, guint, gpointer self) {
        std::unique_ptr<gchar*, decltype(&g_strfreev)> uris(gtk_selection_data_get_uris(data),
                                                            g_strfreev);
        if (!uris)
            return;
        auto* guard = static_cast<PageGuard*>(self);
        guard->drag_ = context;
        guard->drag_uris_.clear();
        for (gchar** uri = uris.get(); *uri; ++uri)
            guard->drag_uris_.emplace_back(*uri);
    }

    // The page hears of the chosen file, or files, right away, before the engine goes on
    // to hand it the drop: a drop that chose nothing is one it refuses.
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint,
                                 gpointer self) {
        auto* guard = static_cast<PageGuard*>(self);
        const std::vector<std::string> uris =
            context == guard->drag_ ? std::move(guard->drag_uris_) : std::vector<std::string>{};
        guard->drag_ = nullptr;
        guard->drag_uris_.clear();
        if (const std::optional<std::string> file = dropped_file(uris, local_path_of))
            evaluate(guard->view_, file_dropped_statement(*file));
        else if (const std::vector<std::string> files = dropped_files(uris, local_path_of);
                 !files.empty())
            evaluate(guard->view_, files_dropped_statement(files));
        return FALSE;
    }

    WebKitWebView* const view_;
    const std::string page_url_;
    GdkDragContext* drag_ = nullptr; // only compared, never used
    std::vector<std::string> drag_uris_;
};

// ---- end of one page ----

// The desktop's language as the toolkit reads it, such as "en_US", even where
// that locale is not installed; none under the C locale, which names no
// language although the toolkit takes it for English.
std::string desktop_language() {
    const wxString locale = wxUILocale::GetSystemLocaleId().GetName().Lower();
    if (locale == "c" || locale.StartsWith("c.") || locale == "posix")
        return {};
    return wxUILocale::GetLanguageCanonicalName(wxUILocale::GetSystemLanguage()).utf8_string();
}

std::string page_url() {
    const wxFileName program(wxStandardPaths::Get().GetExecutablePath());
    return page_file_url(find_page(program.GetPath().utf8_string()));
}

class MainFrame : public wxFrame {
  public:
    MainFrame(PageLink& link, const MessageRouter& router, API& api)
        : wxFrame(nullptr, wxID_ANY, window_title, wxDefaultPosition, wxDefaultSize,
                  wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
          link_(link), router_(router), api_(api) {
        view_ = make_page_view(this);
        guard_ = std::make_unique<PageGuard>(view_, page_url());
        view_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, &MainFrame::on_message, this);
        Bind(wxEVT_CLOSE_WINDOW, &MainFrame::on_close, this);

        const wxSize client(window_width, window_height);
        SetClientSize(client);
        SetMinClientSize(client);
        SetMaxClientSize(client);
        link_.attach(this, view_);
        view_->LoadURL(wxString::FromUTF8(guard_->page_url()));
    }

  private:
    void on_message(wxWebViewEvent& event) {
        if (guard_->from_page(event.GetURL()))
            router_.route(event.GetString().utf8_string());
    }

    void on_close(wxCloseEvent& event) {
        if (event.CanVeto()) {
            // While a job runs, Enter keeps the window and the job.
            if (make_close_prompt(this, api_.page_language(), api_.transfer_running())
                    ->ShowModal() != wxID_YES) {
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
    std::unique_ptr<PageGuard> guard_;
};

class RuvastoApp : public wxApp {
  public:
    bool OnInit() override {
        {
            // What the toolkit's dialogs say beyond the words we give them follows
            // the desktop; a language without a catalog keeps its own texts quietly.
            const wxLogNull quiet;
            locale_.Init(wxLANGUAGE_DEFAULT);
        }
        // One language for the page and every dialog, chosen once.
        const std::string language = page_language_for(desktop_language());
        link_.use_language(language);
        api_ = std::make_unique<API>(
            credential_file_name,
            [this](std::string statement) { link_.run(std::move(statement)); },
            [this] { return link_.choose_file(); }, make_service_request_api,
            [this](const std::string& folder, const std::string& name) {
                return link_.choose_save_path(folder, name);
            },
            [this] { return link_.choose_files(); }, language,
            ExportDialogs{[this] { return link_.choose_folder(); },
                          [this](const std::vector<std::string>& names) {
                              return link_.confirm_replace(names);
                          }},
            [this](long long id) {
                link_.run(id == 0 ? std::string(library_changed_statement)
                                  : job_changed_statement(id));
            });
        router_ = std::make_unique<MessageRouter>(
            *api_, [this](std::string statement) { link_.run(std::move(statement)); },
            [this](std::function<void()> task) { calls_.spawn(std::move(task)); },
            [this](long long id, std::string text) {
                link_.settle_with_text(id, std::move(text));
            });
        // In the background, on the same detached threads as the page's calls.
        api_->pick_up_interrupted(
            [this](std::function<void()> task) { calls_.spawn(std::move(task)); });
        auto* frame = new MainFrame(link_, *router_, *api_);
        frame->Show();
        return true;
    }

    int OnRun() override {
        const int status = wxApp::OnRun();
        if (calls_.busy()) {
            // An abandoned job still holds the bridge; end before anything is torn down.
            std::fflush(stdout);
            std::_Exit(status);
        }
        // The library's watch runs on a thread of its own and talks to the
        // toolkit: it stops here, while the toolkit is still whole.
        router_.reset();
        api_.reset();
        return status;
    }

  private:
    wxLocale locale_;
    PageLink link_;
    DetachedCalls calls_;
    std::unique_ptr<API> api_;
    std::unique_ptr<MessageRouter> router_;
};

} // namespace

wxIMPLEMENT_APP_NO_MAIN(RuvastoApp);

int run_program(int argc, char** argv) {
    // The page is small and mostly still, and paints cheaply by itself; the
    // engine's compositing mode, where no graphics card does the work, costs
    // a busy core for every frame. The toolkit offers the choice only before
    // its first view starts, and a user's own choice stands.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    return wxEntry(argc, argv);
}

namespace {

wxString text(const char* utf8) {
    return wxString::FromUTF8(utf8);
}

// A Yes/No question whose words are all ours: the toolkit's stock buttons
// speak its own locale, which may not be the page's.
std::unique_ptr<wxMessageDialog> make_question(wxWindow* parent, const wxString& question,
                                               const char* caption, const char* yes, const char* no,
                                               bool no_by_default) {
    auto dialog = std::make_unique<wxMessageDialog>(parent, question, text(caption),
                                                    wxYES_NO | wxICON_QUESTION |
                                                        (no_by_default ? wxNO_DEFAULT : 0));
    dialog->SetYesNoLabels(text(yes), text(no));
    return dialog;
}

// wxFileDialog names its buttons from the toolkit's stock labels; GTK lets
// them be named again once the dialog exists.
void name_file_buttons(wxFileDialog& dialog, const char* accept, const char* cancel) {
    GtkDialog* chooser = GTK_DIALOG(dialog.GetHandle());
    const auto name = [chooser](int response, const char* label) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(chooser, response);
        if (!button || !GTK_IS_BUTTON(button))
            return;
        wxString mnemonic = text(label);
        mnemonic.Replace("&", "_");
        gtk_button_set_label(GTK_BUTTON(button), mnemonic.utf8_str());
        gtk_button_set_use_underline(GTK_BUTTON(button), TRUE);
    };
    name(GTK_RESPONSE_ACCEPT, accept);
    name(GTK_RESPONSE_CANCEL, cancel);
}

} // namespace

std::unique_ptr<wxMessageDialog> make_close_prompt(wxWindow* parent, const std::string& language,
                                                   bool keep_by_default) {
    const DialogWords& words = dialog_words(language);
    return make_question(parent, text(words.close_question), words.close_caption, words.close_yes,
                         words.close_no, keep_by_default);
}

std::unique_ptr<wxMessageDialog> make_replace_prompt(wxWindow* parent, const std::string& language,
                                                     const std::string& file_name) {
    const DialogWords& words = dialog_words(language);
    wxString question = text(words.replace_question);
    question.Replace("%s", wxString::FromUTF8(file_name));
    return make_question(parent, question, words.save_title, words.replace_yes, words.cancel_button,
                         true);
}

std::unique_ptr<wxMessageDialog> make_replace_files_prompt(wxWindow* parent,
                                                           const std::string& language,
                                                           const std::vector<std::string>& names) {
    // Beyond these the question says how many more there are.
    constexpr std::size_t most_named_files = 10;
    const DialogWords& words = dialog_words(language);
    std::string listed = words.replace_many_question;
    for (std::size_t i = 0; i < names.size() && i < most_named_files; ++i)
        listed += "\n" + names[i];
    if (names.size() > most_named_files)
        listed += "\n… (+" + std::to_string(names.size() - most_named_files) + ")";
    return make_question(parent, wxString::FromUTF8(listed), words.folder_title, words.replace_yes,
                         words.cancel_button, true);
}

std::unique_ptr<wxDirDialog> make_folder_dialog(wxWindow* parent, const std::string& language) {
    return std::make_unique<wxDirDialog>(parent, text(dialog_words(language).folder_title),
                                         wxEmptyString, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
}

std::unique_ptr<wxFileDialog> make_open_dialog(wxWindow* parent, const std::string& language,
                                               bool several_files) {
    const DialogWords& words = dialog_words(language);
    auto dialog = std::make_unique<wxFileDialog>(
        parent, text(words.open_title), wxEmptyString, wxEmptyString, text(words.audio_wildcard),
        wxFD_OPEN | wxFD_FILE_MUST_EXIST | (several_files ? wxFD_MULTIPLE : 0));
    name_file_buttons(*dialog, words.open_button, words.cancel_button);
    return dialog;
}

std::unique_ptr<wxFileDialog> make_save_dialog(wxWindow* parent, const std::string& language,
                                               const std::string& folder, const std::string& name) {
    const DialogWords& words = dialog_words(language);
    // No toolkit question before replacing a file: make_replace_prompt asks in our words.
    auto dialog = std::make_unique<wxFileDialog>(
        parent, text(words.save_title), wxString::FromUTF8(folder), wxString::FromUTF8(name),
        wxString::FromUTF8(save_wildcard(language, name)), wxFD_SAVE);
    name_file_buttons(*dialog, words.save_button, words.cancel_button);
    return dialog;
}

wxWebView* make_page_view(wxWindow* parent) {
    wxWebView* view = wxWebView::New();
    if (!view)
        throw std::runtime_error("no web view backend");
    view->Create(parent, wxID_ANY, wxWebViewDefaultURLStr);
    // The toolkit's debugging mode: the page's developer tools stay at hand.
    view->EnableAccessToDevTools(true);
    view->EnableContextMenu(true);
    if (!view->AddScriptMessageHandler(bridge_channel))
        throw std::runtime_error("the web view offers no script messages");
    return view;
}
